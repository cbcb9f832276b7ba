/*
 * Turns command-line options into an InputSpec, and an InputSpec into a StereoSource that yields
 * pairs. InputOptions::add_to comes first, because it registers the options and records the use by
 * which parse later picks its rules. Parsing settles the kind of input, its layout and its paths,
 * and refuses combinations that contradict each other. open_source then chooses the reader: still
 * images are decoded at once, videos go to VideoSource, and folders and raw streams give luma that
 * is wrapped when colour is wanted. Layout::separate does double duty throughout, for two separate
 * views and for no layout given.
 */
#include "input/source.h"

#include "input/image.h"
#include "input/stereo_photo.h"
#include "input/video.h"
#include "report/errors.h"

#include <CLI/CLI.hpp>
#include <opencv2/imgproc.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace parvex::cli {

namespace {

std::string size_text(uint32_t w, uint32_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// Shown in the help as the value's placeholder; it does not check what the user types.
const char *kLayoutType = "sbs|sbs-half|tb|tb-half";

// An empty text means the option was not given and becomes Layout::separate, which callers test to
// see whether a layout was asked for.
Layout layout_of(const std::string &text) { return text.empty() ? Layout::separate : parse_layout(text); }

// The picture's colours, by the decoder that read its luma; grey files come
// out as three equal channels. The file is read again: one that changed in
// between is refused.
cv::Mat read_colour(const std::string &path, const Gray *luma) {
    // luma is null when the file holds both views: the whole frame has no luma record to compare
    // with, so the callers compare sizes after splitting it.
    const cv::Mat m = decode_colour_image(read_image_bytes(path), path);
    if (luma && (static_cast<uint32_t>(m.cols) != luma->width || static_cast<uint32_t>(m.rows) != luma->height))
        throw Error(Exit::bad_image, path + ": decodes to " + size_text(static_cast<uint32_t>(m.cols),
                                                                          static_cast<uint32_t>(m.rows)) +
                                         " in colour but " + size_text(luma->width, luma->height) + " in luma");
    return m;
}

// The views of a stereo photo in colour, where its markers put them: a
// JPS's halves in its order, an MPO's two images decoded one by one.
void read_photo_colour(const std::string &path, StereoPair &p) {
    // p must already hold the luma views, since the sizes are compared with them at the end.
    const std::vector<uint8_t> bytes = read_image_bytes(path);
    const StereoPhoto photo = parse_stereo_photo(bytes, path);
    if (photo.kind == StereoPhotoKind::jps) {
        cv::Mat first, second;
        split_views(read_colour(path, nullptr), photo.layout, first, second, path);
        // split_views gives the halves in the order of the layout; when the photo stores the right
        // view first, they are exchanged here so that left_colour matches the left luma.
        p.left_colour = photo.right_first ? second : first;
        p.right_colour = photo.right_first ? first : second;
    } else {
        auto decode = [&](const StereoPhoto::Image &image) {
            // Copies the image's own byte range out of the file, so that the decoder sees one
            // picture starting at its first byte. The entry number goes into the name to tell the
            // two images apart in messages.
            const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(image.offset);
            return decode_colour_image(std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(image.size)),
                                       path + " (image " + std::to_string(image.entry) + ")");
        };
        p.left_colour = decode(photo.left);
        p.right_colour = decode(photo.right);
    }
    // Luma and colour come from separate reads and decodes of the file. Code that uses both relies
    // on them having the same size, so a mismatch is refused here.
    for (const auto &[colour, luma] : {std::pair{&p.left_colour, &p.left}, {&p.right_colour, &p.right}})
        if (static_cast<uint32_t>(colour->cols) != luma->width || static_cast<uint32_t>(colour->rows) != luma->height)
            throw Error(Exit::bad_image, path + ": decodes to another size in colour than in luma");
}

// The pair of one or two image files, read once when opened.
class StillPair final : public StereoSource {
public:
    // All reading and decoding happens here, so a bad file is reported when the source is opened
    // and not at the first next(). The three branches are a stereo photo, one image split by a
    // layout, and two images.
    StillPair(const InputSpec &in, bool colour) {
        StereoPair &p = pair_;
        p.index = 1;
        if (in.kind == InputKind::one_image && in.layout == Layout::separate) {
            // A stereo photo, whose own markers say where its views are.
            read_stereo_photo(in.paths[0], p);
            if (colour) read_photo_colour(in.paths[0], p);
            return;
        }
        if (in.kind == InputKind::one_image) {
            const std::string &path = in.paths[0];
            // The luma frame is split by the same layout as the colour frame below, so the views
            // of both cover the same parts of the image.
            split_views(read_layout_frame(path, in.layout), in.layout, p.left, p.right, path);
            const auto names = view_names(in.layout);
            p.left_name = path + " (" + names.first + ")";
            p.right_name = path + " (" + names.second + ")";
            if (colour) {
                split_views(read_colour(path, nullptr), in.layout, p.left_colour, p.right_colour, path);
                if (static_cast<uint32_t>(p.left_colour.cols) != p.left.width ||
                    static_cast<uint32_t>(p.left_colour.rows) != p.left.height)
                    throw Error(Exit::bad_image, path + ": decodes to another size in colour than in luma");
            }
            return;
        }
        p.left = read_layout_frame(in.paths[0], Layout::separate);
        p.right = read_layout_frame(in.paths[1], Layout::separate);
        p.left_name = in.paths[0];
        p.right_name = in.paths[1];
        // Checked before any colour is decoded, so two views of different size are refused without
        // that work.
        check_same_size(p);
        if (colour) {
            p.left_colour = read_colour(in.paths[0], &p.left);
            p.right_colour = read_colour(in.paths[1], &p.right);
        }
    }
    bool next(StereoPair &pair) override {
        if (done_) return false;
        // pair_ is moved out below, so a second call must stop at the flag and not hand out an
        // emptied pair.
        done_ = true;
        pair = std::move(pair_);
        return true;
    }
    size_t size_hint() const override { return 1; }

private:
    StereoPair pair_;
    bool done_ = false;
};

// Raw frames from a file of their own (closed with the source) or from
// standard input.
class RawStream final : public StereoSource {
public:
    explicit RawStream(const InputSpec &in) {
        const std::string &path = in.paths[0];
        // A path of "-" stands for standard input; sequence_input also puts it in when --raw comes
        // without a source.
        const bool standard_input = path == "-";
        if (standard_input) {
            stream_ = stdin;
        } else {
            stream_ = std::fopen(path.c_str(), "rb");
            if (!stream_) throw Error(Exit::unreadable, path + ": cannot open: " + std::strerror(errno));
        }
        try {
            frames_ = raw_source(stream_, in.name(), in.raw_width, in.raw_height, in.layout);
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so the file has
            // to be closed here before the error goes on.
            close();
            throw;
        }
    }
    ~RawStream() override { close(); }
    // The object owns its FILE; a copy would close the same stream a second time.
    RawStream(const RawStream &) = delete;
    RawStream &operator=(const RawStream &) = delete;
    bool next(StereoPair &pair) override { return frames_->next(pair); }

private:
    void close() {
        // Standard input belongs to the process and stays open. Clearing the pointer makes a
        // repeated call do nothing.
        if (stream_ && stream_ != stdin) std::fclose(stream_);
        stream_ = nullptr;
    }
    std::FILE *stream_ = nullptr;
    std::unique_ptr<StereoSource> frames_;
};

// Colour for a source of luma frames only: the luma as three equal channels.
class GreyAsColour final : public StereoSource {
public:
    explicit GreyAsColour(std::unique_ptr<StereoSource> inner) : inner_(std::move(inner)) {}
    bool next(StereoPair &pair) override {
        if (!inner_->next(pair)) return false;
        for (auto [grey, colour] : {std::pair{&pair.left, &pair.left_colour}, {&pair.right, &pair.right_colour}}) {
            // A header over the luma bytes, with no copy; it is valid while grey->pixels is not
            // resized. cvtColor writes to the pair's own colour matrix and keeps its buffer when
            // the size already fits, so a pair that is passed in again saves the allocation.
            const cv::Mat view(static_cast<int>(grey->height), static_cast<int>(grey->width), CV_8UC1,
                               grey->pixels.data());
            cv::cvtColor(view, *colour, cv::COLOR_GRAY2BGR);
        }
        return true;
    }
    size_t size_hint() const override { return inner_->size_hint(); }

private:
    std::unique_ptr<StereoSource> inner_;
};

// LEFT RIGHT, one file holding both views (`--layout L FILE`, or `--sbs
// FILE`, which is `--layout sbs FILE`), or one stereo photo (MPO, JPS).
InputSpec picture_input(const InputOptions &o, const std::string &command) {
    InputSpec in;
    in.command = command;
    in.layout = layout_of(o.layout);
    if (!o.sbs_file.empty()) {
        if (!o.positional.empty()) throw Error(Exit::usage, "give either LEFT RIGHT or --sbs IMAGE, not both");
        // --layout sbs beside --sbs says the same thing twice and is accepted; --layout tb beside
        // it contradicts it and is refused.
        if (in.layout != Layout::separate && in.layout != Layout::sbs)
            throw Error(Exit::usage, "--sbs IMAGE is --layout sbs IMAGE: give --layout " +
                                         std::string(layout_name(in.layout)) + " IMAGE instead");
        in.kind = InputKind::one_image;
        in.layout = Layout::sbs;
        in.paths = {o.sbs_file};
    } else if (in.layout != Layout::separate) {
        if (o.positional.size() != 1)
            throw Error(Exit::usage,
                        command + " --layout " + layout_name(in.layout) + " needs one IMAGE holding both views");
        in.kind = InputKind::one_image;
        in.paths = o.positional;
    } else if (o.positional.size() == 1 && looks_like_stereo_photo(o.positional[0])) {
        in.kind = InputKind::one_image;
        in.paths = o.positional;
    } else {
        if (o.positional.size() != 2)
            throw Error(Exit::usage, command + " needs LEFT and RIGHT images, one stereo photo (MPO or JPS), or "
                                               "--layout with one IMAGE holding both views");
        in.kind = InputKind::two_images;
        in.paths = o.positional;
    }
    return in;
}

// --left VIDEO --right VIDEO, alone.
InputSpec two_videos(const InputOptions &o, const std::string &command, bool other_input) {
    if (o.left.empty() || o.right.empty())
        throw Error(Exit::usage, std::string("--left and --right come together, one video each: ") +
                                     (o.left.empty() ? "--left" : "--right") + " is missing");
    if (other_input)
        throw Error(Exit::usage, o.use == InputUse::sequence
                                     ? "--left and --right take one video each, with no other SOURCE"
                                     : "--left and --right take one video each, with no other input");
    if (!o.layout.empty()) throw Error(Exit::usage, "--left and --right hold one view each: no --layout");
    InputSpec in;
    in.command = command;
    in.kind = InputKind::two_videos;
    in.paths = {o.left, o.right};
    return in;
}

InputSpec sequence_input(const InputOptions &o, const std::string &command) {
    Layout layout = layout_of(o.layout);
    // --sbs with --layout sbs passes, while --sbs with --layout tb is refused. Past this check the
    // flag can set the layout without overriding a different choice.
    if (o.sbs_flag && layout != Layout::separate && layout != Layout::sbs)
        throw Error(Exit::usage, "--sbs is --layout sbs: give one of them");
    if (o.sbs_flag) layout = Layout::sbs;
    const std::string source = o.positional.empty() ? std::string() : o.positional[0];
    InputSpec in;
    in.command = command;
    in.layout = layout;
    if (!o.raw.empty()) {
        parse_size(o.raw, in.raw_width, in.raw_height);
        in.kind = InputKind::raw;
        // "-" is what RawStream and InputSpec::name compare with, so a missing source is stored in
        // that form.
        in.paths = {source.empty() ? "-" : source};
        return in;
    }
    if (!o.left.empty() || !o.right.empty()) {
        InputOptions plain = o;
        // two_videos looks at the layout text and not at the flag, so the flag is written into a
        // copy as text and is refused by the same check as --layout.
        if (o.sbs_flag) plain.layout = "sbs";
        return two_videos(plain, command, !source.empty());
    }
    // Raw frames have returned above, so "-" is an error here: without --raw nothing gives the
    // size of the frames on standard input.
    if (source.empty() || source == "-")
        throw Error(Exit::usage, command + " needs a FOLDER, a VIDEO, or --raw WxH for frames on standard input");
    in.paths = {source};
    if (is_folder(source)) {
        in.kind = InputKind::folder;
    } else if (in.layout == Layout::separate && looks_like_stereo_photo(source)) {
        in.kind = InputKind::one_image; // a take of one pair
    } else {
        // Without --layout (separate here): as the file declares, else side by side.
        in.kind = InputKind::video;
    }
    return in;
}

InputSpec pair_or_video_input(const InputOptions &o, const std::string &command) {
    if (!o.left.empty() || !o.right.empty())
        return two_videos(o, command, !o.positional.empty() || !o.sbs_file.empty());
    // One file holding both views: a video unless it reads as an image.
    const std::string single = o.positional.size() == 1 && o.sbs_file.empty() ? o.positional[0]
                               : o.positional.empty()                        ? o.sbs_file
                                                                             : std::string();
    // The test goes by the first bytes, and MPO and JPS files begin as JPEG does, so they take the
    // picture route too. A file that cannot be opened does not count as an image and goes on as a
    // video.
    if (single.empty() || looks_like_image(single)) return picture_input(o, command);
    if (!o.sbs_file.empty() && !o.layout.empty() && o.layout != "sbs")
        throw Error(Exit::usage, "--sbs VIDEO is --layout sbs VIDEO: give one of them");
    InputSpec in;
    in.command = command;
    in.kind = InputKind::video;
    // Without --layout or --sbs (separate here): as the file declares, else side by side.
    in.layout = !o.sbs_file.empty() ? Layout::sbs : o.layout.empty() ? Layout::separate : parse_layout(o.layout);
    in.paths = {single};
    return in;
}

} // namespace

std::string InputSpec::name() const {
    // Both kinds with two files need two paths here. The result, such as "a.png + b.png", is text
    // for messages and not a path to open.
    if (kind == InputKind::two_images || kind == InputKind::two_videos) return paths[0] + " + " + paths[1];
    if (kind == InputKind::raw && paths[0] == "-") return "standard input";
    return paths.empty() ? std::string() : paths[0];
}

void InputOptions::add_to(CLI::App &app, InputUse how) {
    // parse() chooses its rules by this value, so it has to be recorded along with the options.
    use = how;
    const std::string layout_text = layout_help();
    switch (how) {
    case InputUse::pair:
        // CLI11 keeps references to these members and fills them while the command line is parsed,
        // so this object must outlive that and stay in place. Options that a use does not register
        // keep their initial values, which the parsing functions see as not given.
        app.add_option("images", positional, "LEFT RIGHT images (PNG, JPEG or PGM/PPM), one stereo photo (MPO, or JPS: "
                                          "cross-eyed unless its marker says otherwise), or with --layout one IMAGE")
            ->expected(0, 2)
            ->type_name("LEFT RIGHT");
        app.add_option("--sbs", sbs_file, "one side-by-side image instead of LEFT RIGHT (--layout sbs IMAGE)")
            ->type_name("IMAGE");
        app.add_option("--layout", layout, "one IMAGE holds both views: " + layout_text)->type_name(kLayoutType);
        break;
    case InputUse::sequence:
        app.add_option("source", positional,
                       "a folder of numbered left/right images (e.g. left_0001.png and right_0001.png) or stereo "
                       "photos (photo_0001.mpo, .jps), a video file "
                       "(any format ffmpeg decodes; both views in each frame, side by side unless --layout says "
                       "otherwise), or with --raw a file of raw frames, '-' or nothing for standard input")
            ->expected(0, 1)
            ->type_name("[FOLDER|VIDEO|FILE|-]");
        app.add_option("--left", left, "the left view's video (with --right, instead of SOURCE)")->type_name("VIDEO");
        app.add_option("--right", right, "the right view's video, as long and as large as the left")
            ->type_name("VIDEO");
        app.add_option("--raw", raw,
                       "raw 8-bit frames of WIDTHxHEIGHT samples: left then right, or with --layout one frame of "
                       "that size holding both views")
            ->type_name("WxH");
        app.add_option("--layout", layout,
                       "every frame (folder image, raw frame or video frame) holds both views: " + layout_text +
                           "; a single video is sbs unless this says otherwise")
            ->type_name(kLayoutType);
        // A flag in this use, since the source is named separately; in the other two uses --sbs
        // takes the file itself and fills sbs_file.
        app.add_flag("--sbs", sbs_flag, "frames are side by side (--layout sbs)");
        break;
    case InputUse::pair_or_video:
        app.add_option("inputs", positional,
                       "LEFT RIGHT images, one stereo photo (MPO, JPS), or one IMAGE or VIDEO holding both views (a "
                       "video: side by side unless --layout says otherwise)")
            ->expected(0, 2)
            ->type_name("LEFT RIGHT|VIDEO");
        app.add_option("--sbs", sbs_file, "one side-by-side image or video (--layout sbs)")->type_name("FILE");
        app.add_option("--layout", layout, "one file holds both views: " + layout_text)->type_name(kLayoutType);
        app.add_option("--left", left, "the left view's video (with --right)")->type_name("VIDEO");
        app.add_option("--right", right, "the right view's video")->type_name("VIDEO");
        break;
    }
}

InputSpec InputOptions::parse(const std::string &command) const {
    switch (use) {
    case InputUse::pair: return picture_input(*this, command);
    case InputUse::sequence: return sequence_input(*this, command);
    case InputUse::pair_or_video: return pair_or_video_input(*this, command);
    }
    // Reached when use holds none of the enumerators; the cases above all return.
    throw Error(Exit::internal, "no such input use");
}

std::unique_ptr<StereoSource> open_source(const InputSpec &in, const SourceOptions &options) {
    std::unique_ptr<StereoSource> source;
    switch (in.kind) {
    case InputKind::two_images:
    // Stills and videos are told about colour and return directly. Folders and raw streams are
    // opened without that option, so they break out of the switch to reach the wrapper below.
    case InputKind::one_image: return std::make_unique<StillPair>(in, options.colour);
    case InputKind::video:
    case InputKind::two_videos: return open_video(in, options);
    case InputKind::folder: source = folder_source(in.paths[0], in.layout); break;
    case InputKind::raw: source = std::make_unique<RawStream>(in); break;
    }
    // The inner source moves into the wrapper, which then owns it and fills the colour views from
    // the luma on each next().
    if (options.colour) source = std::make_unique<GreyAsColour>(std::move(source));
    return source;
}

std::unique_ptr<VideoSource> open_video(const InputSpec &in, const SourceOptions &options) {
    if (in.kind == InputKind::two_videos)
        return std::make_unique<VideoSource>(in.paths[0], in.paths[1], options.colour);
    if (in.kind != InputKind::video) throw Error(Exit::internal, in.name() + ": not a video input");
    // Separate means that no layout was given and is passed on as nullopt, leaving the choice to
    // VideoSource; a layout such as tb is passed on as it is.
    return std::make_unique<VideoSource>(
        in.paths[0], in.layout == Layout::separate ? std::nullopt : std::optional<Layout>(in.layout), options.colour);
}

bool looks_like_image(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char b[8] = {};
    const size_t n = std::fread(b, 1, sizeof b, f);
    std::fclose(f);
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // n guards against short files: a PNG needs all 8 bytes of its signature, while JPEG and
    // binary PGM or PPM (P5, P6) are decided within the first 3. An empty file matches none of
    // them.
    return (n == 8 && std::memcmp(b, png, 8) == 0) || (n >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) ||
           (n >= 3 && b[0] == 'P' && (b[1] == '5' || b[1] == '6'));
}

} // namespace parvex::cli
