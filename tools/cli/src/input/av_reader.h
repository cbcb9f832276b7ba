// One video file decoded frame by frame with FFmpeg's libraries
// (libavformat, libavcodec, libswscale): the frames of its first video
// stream as 8-bit planes with their exact times, the stereo layout its
// container declares, and the packets of its other streams for a writer
// that copies them.
//
// Bad input: a file that cannot be opened, is not a regular file or holds
// no video stream that can be decoded is Error(unreadable); frames beyond
// 65535 on a side or 2^30 pixels are Error(bad_image) before any frame is
// decoded; a frame of another size than the first is Error(size_mismatch)
// naming both sizes; a file whose demuxer fails before its end, or whose
// last packet fails to decode (a cut or damaged file), is Error(bad_image)
// once the frames before are read. Frames the decoder reports damaged in
// the middle of the stream (errors it concealed, or frames it dropped) are
// counted and numbered (damaged(), lost()), and the frames it gave are
// kept. A frame count in the container is a
// hint (count_hint()), never a promise. A failed allocation anywhere is
// Error(no_memory).
#pragma once

#include "input/frames.h"
#include "input/picture.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVPacket;
extern "C" {
#include <libavutil/rational.h>
}

namespace parvex::cli {

class AvReader {
public:
    explicit AvReader(const std::string &path);
    ~AvReader();
    AvReader(const AvReader &) = delete;
    AvReader &operator=(const AvReader &) = delete;

    // Decodes the next frame; false at the end of the stream.
    bool next();
    // The current frame, valid until the next call of next(): its planes
    // are views of the decoder's buffers (or of a conversion of its own for
    // formats other than 8-bit planar YUV, RGB or grey).
    const Picture &picture() const { return picture_; }
    // The current frame's presentation time in seconds (from the stream's
    // time base; the first frame's time as the file gives it) and its
    // number, from 1.
    double time() const { return time_; }
    int64_t pts() const { return pts_; }
    uint64_t frame() const { return frame_; }

    const std::string &name() const { return name_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // Frames the container announces (0 when it does not): a hint.
    uint64_t count_hint() const { return count_hint_; }
    // The average frame rate the container gives, 0 when unknown.
    double fps() const { return fps_; }
    // The stereo layout declared by the container or the stream (Matroska
    // StereoMode, the MP4 stereo video box, a frame-packing message), when
    // it is one the tool reads; `right_first` when the declared order puts
    // the right view first.
    std::optional<Layout> declared_layout() const { return layout_; }
    bool declared_right_first() const { return right_first_; }
    // Known once the stream has ended: the frames decoded with errors (the
    // decoder concealed or dropped them), by their position in the stream,
    // and how many of them gave no picture at all.
    const std::vector<uint64_t> &damaged() const { return damaged_; }
    uint64_t lost() const { return lost_; }
    // Off: errors in the middle of the stream are not looked into (a second
    // pass over a file already checked).
    void set_check_damage(bool on) { check_damage_ = on; }
    // Decoder threads in use.
    int threads() const { return threads_; }

    // Packets of the other streams, as they are read, for a writer that
    // copies them; nothing is kept when no sink is set.
    void set_packet_sink(std::function<void(AVPacket *)> sink) { sink_ = std::move(sink); }
    AVFormatContext *format() const;
    int video_stream() const { return stream_; }
    // Reads the rest of the file's packets for the sink (the video stream's
    // are dropped undecoded): the other streams' tail after the last frame.
    void drain_packets();
    // The video stream's time base (of pts()) and frame rate, as fractions.
    AVRational time_base() const;
    AVRational frame_rate() const;
    // The form (kind and subsampling) the frames will have, from the
    // stream's parameters, before a frame is decoded.
    Picture expected_form() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string name_;
    Picture picture_;
    double time_ = 0;
    int64_t pts_ = 0;
    uint64_t frame_ = 0;
    uint32_t width_ = 0, height_ = 0;
    uint64_t count_hint_ = 0;
    double fps_ = 0;
    std::optional<Layout> layout_;
    bool right_first_ = false;
    std::vector<uint64_t> damaged_;
    uint64_t lost_ = 0;
    bool check_damage_ = true;
    int threads_ = 1;
    int stream_ = -1;
    std::function<void(AVPacket *)> sink_;
};

// The processor cores this process may run on (its affinity mask), at least 1.
int usable_cores();

// Routes FFmpeg's own messages: silent unless `verbose` (the tool says what
// went wrong in one line of its own).
void set_video_library_verbose(bool verbose);

} // namespace parvex::cli
