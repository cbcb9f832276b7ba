// Pictures encoded for a file: PNG and JPEG by libpng and libjpeg.
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace parvex::cli {

// The file's bytes of an 8-bit picture of one (grey) or three (BGR)
// channels. Empty when the encoder failed (out of memory).
std::string encode_png(const cv::Mat &picture);
// quality 0 .. 100, as libjpeg takes it; 4:2:0 chroma for colour.
std::string encode_jpeg(const cv::Mat &picture, int quality);

} // namespace parvex::cli
