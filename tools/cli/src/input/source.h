// What a command reads its stereo pairs from, parsed once from the command
// line, and the one function that opens it as a source of frame pairs.
//
// Inputs: two images (LEFT RIGHT); one image holding both views in a layout
// (--layout L IMAGE, --sbs IMAGE), or one whose own format holds two views;
// a folder of numbered images; a video holding both views; two videos, one
// per view (--left, --right); raw frames from a file or standard input
// (--raw WxH). A new kind of input is a new InputKind, its parse rule in
// InputOptions::parse and its source in open_source.
#pragma once

#include "input/frames.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace parvex::cli {

enum class InputKind {
    two_images, // paths: left, right
    one_image,  // paths: the image; layout: as given (separate: a stereo photo, MPO or JPS, whose markers say)
    folder,     // paths: the folder; layout: separate (left/right files) or how each image holds both views
    video,      // paths: the video; layout: how each frame holds both views (separate: as the file declares, else sbs)
    two_videos, // paths: left, right
    raw,        // paths: the file, or "-" for standard input; layout as for a folder
};

struct InputSpec {
    InputKind kind = InputKind::two_images;
    Layout layout = Layout::separate;
    std::vector<std::string> paths;
    uint32_t raw_width = 0, raw_height = 0;
    std::string command; // for messages: "analyze", "sequence", ...

    bool is_video() const { return kind == InputKind::video || kind == InputKind::two_videos; }
    // The input as messages and outputs name it: "LEFT + RIGHT", the file,
    // or "standard input".
    std::string name() const;
};

// What a command accepts.
enum class InputUse {
    pair,          // analyze: LEFT RIGHT, or one IMAGE (--layout, --sbs IMAGE)
    sequence,      // sequence: FOLDER, VIDEO, --left/--right, --raw
    pair_or_video, // converge: LEFT RIGHT, one IMAGE or VIDEO (--layout, --sbs FILE), --left/--right
};

// The input options as typed, registered on a subcommand once for each use.
struct InputOptions {
    InputOptions() = default;
    explicit InputOptions(InputUse how) : use(how) {}

    InputUse use = InputUse::pair;
    std::vector<std::string> positional;
    std::string sbs_file;  // --sbs FILE (pair, pair_or_video)
    bool sbs_flag = false; // --sbs (sequence)
    std::string layout, left, right, raw;

    void add_to(CLI::App &app, InputUse use);
    // The input they describe; throws Error(usage) for a combination that
    // describes none (and Error(out_of_range) for a --raw size beyond the
    // tool's). A folder is told from a video by looking at the path.
    InputSpec parse(const std::string &command) const;
};

struct SourceOptions {
    bool colour = false; // every pair carries its views in colour too
};

// Opens the input as a source of frame pairs: images are read (and their
// views split) at once, a folder is listed, a stream or a video opened.
// Throws Error as the readers do.
std::unique_ptr<StereoSource> open_source(const InputSpec &input, const SourceOptions &options = {});

// The same for a video input (InputSpec::is_video), with what only a video
// tells: its frame rate and frame size before the first frame.
class VideoSource;
std::unique_ptr<VideoSource> open_video(const InputSpec &input, const SourceOptions &options = {});

// An image by its first bytes, as the tool's decoder recognises them.
bool looks_like_image(const std::string &path);

} // namespace parvex::cli
