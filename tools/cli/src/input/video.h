// Video files as stereo frame sources: one file holding both views in a
// layout, or one file per view, decoded by OpenCV's video reader (ffmpeg).
#pragma once

#include "input/frames.h"
#include "input/image.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <memory>
#include <string>

namespace parvex::cli {

// 8-bit luma of a decoded frame: BGR (as OpenCV decodes video) with the
// tool's BT.601 weights, the same conversion as for image files, so a frame
// gives the same plane as the same pixels saved as a PNG; grey frames are
// copied.
Gray luma_of(const cv::Mat &frame);

// 8-bit BGR of a decoded frame (grey and BGRA converted), a copy of its
// own: the decoder reuses its frames' memory.
cv::Mat bgr_of(const cv::Mat &frame);

// Frames of one or two video files. Bad input: a file that cannot be opened
// or is not a video is Error(unreadable); a file that ends before the number
// of frames its container announces (a cut or damaged file) is
// Error(bad_image) when the end is reached; two files of different frame
// sizes or lengths are Error(size_mismatch), at once when the containers tell
// the lengths, else when the first one ends.
class VideoSource final : public StereoSource {
public:
    // One file whose frames hold both views in `layout` (not `separate`).
    // With `colour`, every pair also carries the views in colour.
    VideoSource(const std::string &path, Layout layout, bool colour = false);
    // One file per view.
    VideoSource(const std::string &left, const std::string &right, bool colour = false);
    ~VideoSource() override;

    // Luma views of the next frame: the frame converted to luma and then
    // split, exactly as an image file of the same pixels is; with colour,
    // the frame's BGR split the same way.
    bool next(StereoPair &pair) override;
    // The number of frames the container announces, 0 when it does not.
    size_t size_hint() const override { return count_; }
    double fps() const override { return fps_; }
    // The decoded frames' size (of each file, when there are two).
    uint32_t width() const;
    uint32_t height() const;
    Layout layout() const { return layout_; }
    bool two_files() const { return right_ != nullptr; }

private:
    // The next decoded frame(s) as they are: both views in `first` (and
    // `second` empty) for one file, else one per file.
    bool next_frames(cv::Mat &first, cv::Mat &second);
    struct File;
    std::unique_ptr<File> left_, right_;
    Layout layout_;
    bool colour_ = false;
    size_t count_ = 0;
    double fps_ = 0;
    size_t read_ = 0;
    cv::Mat a_, b_;
};

// Silences ffmpeg's own messages (the tool says what went wrong in one
// line), unless OPENCV_FFMPEG_LOGLEVEL is set. Call before the first video
// is opened or created.
void quiet_video_library();

// True when `path` names a folder (of images, as opposed to a video file).
bool is_folder(const std::string &path);

} // namespace parvex::cli
