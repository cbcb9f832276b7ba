// A video file written with FFmpeg's libraries: one encoded video stream of
// Pictures, and the other streams of a source file (audio, subtitles,
// attachments), its chapters and metadata copied packet for packet.
//
// Every write is checked: a muxer, encoder or file error (a full disk among
// them) at any frame, the encoder's flush, the trailer or the file's close
// is Error(cannot_write) naming the file and the reason; nothing reports a
// file written that is not whole. The file is written where it is given:
// write to a temporary name and rename it on success (PendingFile).
#pragma once

#include "input/frames.h"
#include "input/picture.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVPacket;

namespace parvex::cli {

class AvReader;

struct VideoOutputOptions {
    // An encoder ("libx264", "ffv1", "mjpeg") or a codec ("h264", "hevc")
    // by FFmpeg's names; empty: the container's default, as ffmpeg chooses
    // it, except FFV1 (lossless) for Matroska.
    std::string codec;
    // The encoder's constant rate factor and preset, as ffmpeg's -crf and
    // -preset; unset: the encoder's defaults.
    std::optional<double> crf;
    std::string preset;
    // JPEG quality 1 .. 100 for an MJPEG stream.
    int quality = 95;
    // The layout to declare in the container: side by side or top-bottom,
    // left view first (an anaglyph is one picture for both eyes: none).
    std::optional<Layout> layout;
};

// What the encoder is given: frame size, the planes' form, time base and
// frame rate (numerator / denominator).
struct VideoFormat {
    uint32_t width = 0, height = 0;
    Picture form; // kind and subsampling (the planes may be empty)
    int time_base_num = 1, time_base_den = 25;
    int rate_num = 25, rate_den = 1;
    // The pixels' shape, width : height (the sample aspect ratio).
    int aspect_num = 1, aspect_den = 1;
    // The colours' primaries, transfer, YUV matrix and chroma siting, by
    // FFmpeg's numbers (AVColorPrimaries ...; 2 and 0: unspecified).
    int primaries = 2, transfer = 2, matrix = 2, chroma_siting = 0;
};

class AvWriter {
public:
    // `path` is written, `name` names the output in messages; `source`, when
    // given, is the file whose other streams, chapters and metadata are
    // copied (its packets then come through copy()). Throws
    // Error(cannot_write) for a container or encoder that cannot be made,
    // Error(usage) for options the encoder does not take.
    AvWriter(const std::string &path, const std::string &name, const std::string &container_of,
             const VideoOutputOptions &options, const VideoFormat &format, const AvReader *source);
    ~AvWriter();
    AvWriter(const AvWriter &) = delete;
    AvWriter &operator=(const AvWriter &) = delete;

    // Encodes one frame of the format's size and form at `pts` (in the time
    // base).
    void write(const Picture &picture, int64_t pts);
    // A packet of the source's stream it came from (ignored for streams
    // that are not copied).
    void copy(AVPacket *packet);
    // Flushes the encoder, writes the trailer and closes the file.
    void finish();

    const std::string &encoder() const { return encoder_; }
    // Notes about streams of the source that the container cannot carry.
    const std::vector<std::string> &notes() const { return notes_; }

    // Checks, before any work, that the encoder for `container_of` and the
    // options opens for frames of the format (its size the largest the
    // output can have): throws as the constructor would, and for a size the
    // encoder refuses, Error(cannot_write) naming the largest width (or
    // height) it takes.
    static void probe(const std::string &name, const std::string &container_of, const VideoOutputOptions &options,
                      const VideoFormat &format);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string name_, encoder_;
    std::vector<std::string> notes_;
};

} // namespace parvex::cli
