#include "input/video.h"

#include "report/errors.h"

#include <opencv2/imgproc.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace parvex::cli {

namespace {

std::string size_text(int w, int h) { return std::to_string(w) + " x " + std::to_string(h); }

} // namespace

struct VideoSource::File {
    std::string name;
    cv::VideoCapture capture;
    int width = 0, height = 0;
    size_t count = 0; // announced by the container, 0 when unknown
    size_t read = 0;
    double fps = 0;

    explicit File(const std::string &path) : name(path) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) throw Error(Exit::unreadable, path + ": cannot open: " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) throw Error(Exit::unreadable, path + ": not a video file");
        if (access(path.c_str(), R_OK) != 0)
            throw Error(Exit::unreadable, path + ": cannot open: " + std::strerror(errno));
        quiet_video_library();
        bool opened = false;
        try {
            opened = capture.open(path, cv::CAP_FFMPEG);
        } catch (const cv::Exception &) {
            opened = false;
        }
        if (!opened) throw Error(Exit::unreadable, path + ": cannot open as a video");
        width = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH));
        height = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
        if (width < 1 || height < 1 || width > 65535 || height > 65535 ||
            uint64_t(width) * uint64_t(height) > kMaxFramePixels)
            throw Error(Exit::bad_image, path + ": video frames of " + size_text(width, height) +
                                             " pixels are outside 1 .. 65535 on a side or above 2^30 pixels");
        const double n = capture.get(cv::CAP_PROP_FRAME_COUNT);
        count = std::isfinite(n) && n >= 1 && n < 1e12 ? static_cast<size_t>(n) : 0;
        const double f = capture.get(cv::CAP_PROP_FPS);
        fps = std::isfinite(f) && f > 0 && f < 1000 ? f : 0;
    }

    // The next frame, or false at the end.
    bool next(cv::Mat &frame) {
        bool ok = false;
        try {
            ok = capture.read(frame) && !frame.empty();
        } catch (const cv::Exception &) {
            ok = false;
        }
        if (!ok) {
            if (count != 0 && read < count)
                throw Error(Exit::bad_image, name + ": the video ends after frame " + std::to_string(read) + " of the " +
                                                 std::to_string(count) +
                                                 " its container announces (a cut or damaged file)");
            return false;
        }
        ++read;
        if (frame.depth() != CV_8U || (frame.channels() != 1 && frame.channels() != 3 && frame.channels() != 4))
            throw Error(Exit::bad_image, name + ": frame " + std::to_string(read) + " does not decode to 8-bit samples");
        if (frame.cols != width || frame.rows != height)
            throw Error(Exit::size_mismatch, name + ": frame " + std::to_string(read) + " is " +
                                                 size_text(frame.cols, frame.rows) + ", the video's frames are " +
                                                 size_text(width, height));
        return true;
    }
};

Gray luma_of(const cv::Mat &frame) {
    Gray out(static_cast<uint32_t>(frame.cols), static_cast<uint32_t>(frame.rows));
    const int ch = frame.channels();
    for (int y = 0; y < frame.rows; ++y) {
        const uint8_t *p = frame.ptr<uint8_t>(y);
        uint8_t *o = out.pixels.data() + static_cast<size_t>(y) * out.width;
        if (ch == 1) {
            std::memcpy(o, p, out.width);
        } else {
            for (int x = 0; x < frame.cols; ++x, p += ch) o[x] = luma601(p[2], p[1], p[0]);
        }
    }
    return out;
}

VideoSource::VideoSource(const std::string &path, Layout layout, bool colour)
    : left_(std::make_unique<File>(path)), layout_(layout), colour_(colour) {
    if (layout == Layout::separate) throw Error(Exit::usage, path + ": one video holds both views: give its --layout");
    count_ = left_->count;
    fps_ = left_->fps;
}

VideoSource::VideoSource(const std::string &left, const std::string &right, bool colour)
    : left_(std::make_unique<File>(left)), right_(std::make_unique<File>(right)), layout_(Layout::separate),
      colour_(colour) {
    const File &l = *left_, &r = *right_;
    if (l.width != r.width || l.height != r.height)
        throw Error(Exit::size_mismatch, l.name + " is " + size_text(l.width, l.height) + " but " + r.name + " is " +
                                             size_text(r.width, r.height));
    if (l.count != 0 && r.count != 0 && l.count != r.count)
        throw Error(Exit::size_mismatch, l.name + " has " + std::to_string(l.count) + " frames but " + r.name +
                                             " has " + std::to_string(r.count));
    count_ = l.count != 0 ? l.count : r.count;
    fps_ = l.fps != 0 ? l.fps : r.fps;
}

VideoSource::~VideoSource() = default;

uint32_t VideoSource::width() const { return static_cast<uint32_t>(left_->width); }
uint32_t VideoSource::height() const { return static_cast<uint32_t>(left_->height); }

bool VideoSource::next_frames(cv::Mat &first, cv::Mat &second) {
    if (!right_) {
        second.release();
        if (!left_->next(first)) return false;
        ++read_;
        return true;
    }
    const bool has_left = left_->next(first);
    const bool has_right = right_->next(second);
    if (has_left != has_right) {
        const File &ended = has_left ? *right_ : *left_;
        const File &going = has_left ? *left_ : *right_;
        throw Error(Exit::size_mismatch, ended.name + " ends after " + std::to_string(ended.read) + " frames but " +
                                             going.name + " goes on");
    }
    if (!has_left) return false;
    ++read_;
    return true;
}

bool VideoSource::next(StereoPair &pair) {
    if (!next_frames(a_, b_)) return false;
    pair.index = read_;
    pair.time_s = fps_ > 0 ? static_cast<double>(read_ - 1) / fps_ : -1;
    if (right_) {
        pair.left = luma_of(a_);
        pair.right = luma_of(b_);
        pair.left_name = left_->name;
        pair.right_name = right_->name;
        if (colour_) {
            pair.left_colour = bgr_of(a_);
            pair.right_colour = bgr_of(b_);
        }
    } else {
        const std::string name = left_->name + " frame " + std::to_string(read_);
        split_views(luma_of(a_), layout_, pair.left, pair.right, name);
        if (colour_) split_views(bgr_of(a_), layout_, pair.left_colour, pair.right_colour, name);
        pair.left_name = pair.right_name = left_->name;
    }
    return true;
}

cv::Mat bgr_of(const cv::Mat &frame) {
    if (frame.channels() == 3) return frame.clone();
    cv::Mat out;
    cv::cvtColor(frame, out, frame.channels() == 4 ? cv::COLOR_BGRA2BGR : cv::COLOR_GRAY2BGR);
    return out;
}

void quiet_video_library() {
    // Read once, when OpenCV first starts ffmpeg: -8 is ffmpeg's "quiet".
    setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);
}

bool is_folder(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace parvex::cli
