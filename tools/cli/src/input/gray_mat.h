// An OpenCV matrix header over a Gray image's own pixels, for the OpenCV
// routines the tool calls: no copy, valid as long as the image is.
#pragma once

#include "input/image.h"

#include <opencv2/core.hpp>

namespace parvex::cli {

inline cv::Mat mat_view(const Gray &g) {
    return cv::Mat(static_cast<int>(g.height), static_cast<int>(g.width), CV_8UC1,
                   const_cast<uint8_t *>(g.pixels.data()));
}

} // namespace parvex::cli
