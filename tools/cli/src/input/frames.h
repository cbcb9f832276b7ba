// Stereo frame pairs and their sources: the pair record, the interface every
// source implements, the folder of numbered images and the raw frame stream;
// and the layouts in which one frame holds both views.
#pragma once

#include "input/image.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace parvex::cli {

// How the two views of a pair are stored. `separate`: two frames, left and
// right. The others hold both views in one frame: side by side (left view on
// the left) or top-bottom (left view on top), each view at full size or, in
// the half forms, squeezed to half the width (sbs_half) or half the height
// (tb_half). A squeezed view is stretched back to the frame's width or height
// by linear interpolation between the neighbouring samples, with pixel
// centres aligned (output sample 2i lies a quarter of a sample left of input
// sample i, 2i + 1 a quarter right of it; the edge samples are repeated):
// out[2i] = (3 in[i] + in[i-1] + 2) / 4 and out[2i+1] = (3 in[i] + in[i+1] + 2) / 4.
enum class Layout { separate, sbs, sbs_half, tb, tb_half };

// "sbs", "sbs-half", "tb", "tb-half"; throws Error(usage) for anything else.
Layout parse_layout(const std::string &text);
const char *layout_name(Layout layout);
// The names of the two views within a frame of this layout ("left half", ...).
std::pair<std::string, std::string> view_names(Layout layout);
// One line for --help.
const char *layout_help();

// Splits one frame holding both views (any layout but `separate`) into the
// two views, stretching squeezed ones back. Works on 8-bit frames of any
// number of channels; the views are new matrices. Throws Error(size_mismatch)
// when the frame cannot hold the layout (odd width for side by side, odd
// height for top-bottom).
void split_views(const cv::Mat &frame, Layout layout, cv::Mat &left, cv::Mat &right, const std::string &name);
void split_views(const Gray &frame, Layout layout, Gray &left, Gray &right, const std::string &name);

// A frame pair as a source delivers it.
struct StereoPair {
    Gray left, right;                  // 8-bit luma of each view
    cv::Mat left_colour, right_colour; // the views in colour (BGR), when the source was asked for it
    std::string left_name, right_name; // what messages call the views
    uint64_t index = 0;                // 1-based position in the source
    double time_s = -1;                // presentation time from the start, seconds; negative when unknown

    // --swap: the views (and their names) exchanged.
    void swap_views() {
        std::swap(left, right);
        std::swap(left_colour, right_colour);
        std::swap(left_name, right_name);
    }
};

// Throws Error(size_mismatch), naming both views, when they differ in size.
void check_same_size(const StereoPair &pair);

// Where stereo frame pairs come from: an image pair read once, a folder, a
// raw stream, a video or two. The sources themselves are made by
// open_source (input/source.h) from the parsed input.
class StereoSource {
public:
    virtual ~StereoSource() = default;
    // The next pair, or false at the end. Throws Error on bad input.
    virtual bool next(StereoPair &pair) = 0;
    // Number of pairs when known in advance, else 0.
    virtual size_t size_hint() const { return 0; }
    // Frames per second of a video (0: not a video, or the container does not say).
    virtual double fps() const { return 0; }
};

// Pairs of files in `dir`: every image whose name contains "left" (any case)
// with the same name with "right" in its place, and every numbered stereo
// photo (.mpo, .jps) read as its markers say; or, with any layout but
// `separate`, every image whose name holds a number, holding both views.
// Ordered by the last number in the name. Throws Error(unreadable) when the
// folder holds no such files or a partner is missing.
std::unique_ptr<StereoSource> folder_source(const std::string &dir, Layout layout);

// The ordered list of pairs that folder_source would read (both names the
// same when each file holds both views).
std::vector<std::pair<std::string, std::string>> folder_pairs(const std::string &dir, bool both_in_one);

// Raw 8-bit frames of width x height samples from `stream`: left then right,
// or with another layout one frame of that size holding both views. Throws
// Error(truncated_stream) when the stream ends inside a frame, and
// Error(unreadable) when it holds no frame at all ("standard input" as the
// name says "no frame on standard input"). Memory for a frame is taken as
// its bytes arrive. The stream stays the caller's.
std::unique_ptr<StereoSource> raw_source(std::FILE *stream, const std::string &name, uint32_t width,
                                         uint32_t height, Layout layout);

// Splits `text` at `separator` into unsigned decimal numbers of at most 9
// digits each (spaces around them allowed); false unless there are exactly
// `count` of them.
bool parse_numbers(const std::string &text, char separator, size_t count, std::vector<uint32_t> &out);

// Parses "WxH"; throws Error(usage) or Error(out_of_range).
void parse_size(const std::string &text, uint32_t &width, uint32_t &height, const char *option = "--raw");

} // namespace parvex::cli
