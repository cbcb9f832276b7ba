// Video files for the tool's tests, written frame by frame with FFmpeg's
// libraries (independently of the tool's own writer), and read back.
#pragma once

#include "input/picture.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace parvex::cli::testing {

struct VideoSpec {
    std::string encoder = "ffv1";  // FFmpeg's encoder name
    std::string pixel_format = "bgr0";
    // Presentation times in milliseconds, one per frame; empty: 25 frames a second.
    std::vector<int64_t> times_ms;
    // A second stream, a quiet tone (AAC, 48 kHz mono), as long as the
    // frames or `audio_seconds` when that is given.
    bool audio = false;
    double audio_seconds = 0;
    // Encoder options ("crf" "18", ...), in pairs.
    std::vector<std::string> options;
    // A stereo layout declared on the video stream: "sbs" or "tb".
    std::string stereo;
    // The pixels' shape (sample aspect ratio), width : height; 0 : 1 unknown.
    int aspect_num = 0, aspect_den = 1;
    // The colours declared: primaries, transfer, YUV matrix, chroma siting
    // (FFmpeg's numbers; 2 and 0 unspecified).
    int primaries = 2, transfer = 2, matrix = 2, siting = 0;
};

// Writes BGR frames (CV_8UC3, all of one size) as a video; the container
// follows the extension. Returns false (and leaves the reason in `error`) on
// failure.
bool write_video(const std::string &path, const std::vector<cv::Mat> &bgr, const VideoSpec &recipe = {},
                 std::string *error = nullptr);

// The frames of a file as decoded by the tool's reader: BGR for RGB-coded
// video (exact), else the pictures as they are.
std::vector<cv::Mat> decode_bgr(const std::string &path);
std::vector<Picture> decode_pictures(const std::string &path);

// Stream facts by ffprobe's names, read with libavformat: codec name,
// pixel format, width, height, frame count by decoding, streams by type.
struct VideoFacts {
    std::string codec, pixel_format;
    std::string encoder_tag; // the video stream's "encoder" tag, "" without one
    int width = 0, height = 0;
    int frames = 0;
    int audio_streams = 0;
    int audio_packets = 0;
    std::string stereo; // "sbs", "tb", or "" (side data of the video stream), or the stereo_mode tag
    std::string aspect; // the sample aspect ratio as ffprobe gives it, "4:3" ("0:1" unknown)
    std::string colours; // primaries, transfer, matrix, chroma siting by FFmpeg's names: "bt709 bt709 bt709 left"
    std::vector<double> times; // of the decoded frames, seconds
};
VideoFacts probe_video(const std::string &path);

// Where each packet of the video stream lies in the file: offset and size.
std::vector<std::pair<int64_t, int>> video_packets(const std::string &path);

// Luma PSNR of two pictures' first planes (dB; 99 when equal).
double luma_psnr(const cv::Mat &a, const cv::Mat &b);

} // namespace parvex::cli::testing
