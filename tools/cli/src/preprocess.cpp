/*
 * Evens out the local contrast of a grey image with OpenCV's CLAHE, clip limit 2.0 on 8 x 8 tiles,
 * into a new image of the same size.
 */
#include "preprocess.h"

#include <opencv2/imgproc.hpp>

namespace parvex::cli {

Gray equalize_contrast(const Gray &image) {
    Gray out(image.width, image.height);
    if (image.width == 0 || image.height == 0) return out;
    const cv::Mat in(static_cast<int>(image.height), static_cast<int>(image.width), CV_8U,
                     const_cast<uint8_t *>(image.pixels.data()));
    cv::Mat result(static_cast<int>(image.height), static_cast<int>(image.width), CV_8U, out.pixels.data());
    cv::createCLAHE(2.0, cv::Size(8, 8))->apply(in, result);
    // Needed only if apply() gave result a buffer of its own instead of filling out's pixels.
    if (result.data != out.pixels.data()) result.copyTo(cv::Mat(in.rows, in.cols, CV_8U, out.pixels.data()));
    return out;
}

} // namespace parvex::cli
