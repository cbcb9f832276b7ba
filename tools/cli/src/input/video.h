// Video files as stereo frame sources: one file holding both views in a
// layout, or one file per view, decoded with FFmpeg's libraries (AvReader).
#pragma once

#include "input/av_reader.h"
#include "input/frames.h"
#include "input/image.h"
#include "input/picture.h"

#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <string>

namespace parvex::cli {

// 8-bit luma of an interleaved BGR, BGRA or grey matrix with the image
// files' BT.601 weights (grey copied).
Gray luma_of(const cv::Mat &frame);

// Splits a picture holding both views in `layout` into two pictures of the
// same form (planes of their own), stretching squeezed views back plane by
// plane as split_views does. A view whose chroma cannot be cut at the
// boundary (an odd chroma width or height) comes out with full-resolution
// chroma.
void split_views(const Picture &frame, Layout layout, Picture &left, Picture &right, const std::string &name);

// Frames of one or two video files. Bad input is AvReader's; in addition
// two files of different frame sizes are Error(size_mismatch) at once, and
// of different lengths when the first one ends. A frame count in a
// container is a hint for the progress line only. Each pair carries its
// frame's presentation time (of the left file, for two).
class VideoSource final : public StereoSource {
public:
    // One file whose frames hold both views: in `layout` when given, else
    // in the layout its container declares, else side by side. With
    // `colour`, every pair also carries the views in colour (BGR).
    VideoSource(const std::string &path, std::optional<Layout> layout, bool colour = false);
    // One file per view.
    VideoSource(const std::string &left, const std::string &right, bool colour = false);
    ~VideoSource() override;

    // Luma views of the next frame: the frame's luma (luma_of(Picture)),
    // then split, as an image file's luma is.
    bool next(StereoPair &pair) override;
    // The views of the next frame as the decoder gives their planes (no
    // luma, no BGR), with the pair's index, names and time.
    bool next_pictures(StereoPair &pair, Picture &left, Picture &right);
    // Both from one decode: the luma views as next() gives them and the
    // planes as next_pictures() does (views of the decoded frame, valid
    // until the next call).
    bool next_both(StereoPair &pair, Picture &left, Picture &right);
    size_t size_hint() const override { return static_cast<size_t>(count_); }
    double fps() const override { return first_->fps(); }
    // The frames' size (of each file, when there are two).
    uint32_t width() const { return first_->width(); }
    uint32_t height() const { return first_->height(); }
    // The layout the frames are read in (known once the first is read, for
    // a declared one; `separate` for two files).
    Layout layout() const { return layout_; }
    bool two_files() const { return second_ != nullptr; }
    // The frame's second view is the left one, as its container declares.
    bool right_first() const { return right_first_; }
    // The left (or only) file: its pts, time base, streams.
    AvReader &reader() { return *first_; }
    // Says, once the take has ended, which frames the decoder found damaged
    // (a warning); off for a second pass over the same files.
    void set_warn_damaged(bool on);

private:
    bool advance(StereoPair &pair);
    void pictures(Picture &left, Picture &right);
    std::unique_ptr<AvReader> first_, second_;
    std::optional<Layout> given_;
    Layout layout_ = Layout::sbs;
    bool right_first_ = false, resolved_ = false, warn_damaged_ = true, colour_ = false;
    uint64_t count_ = 0;
};

// Sets FFmpeg's messages off (the tool says what went wrong in one line),
// or on with --verbose.
void quiet_video_library(bool verbose = false);

// True when `path` names a folder (of images, as opposed to a video file).
bool is_folder(const std::string &path);

} // namespace parvex::cli
