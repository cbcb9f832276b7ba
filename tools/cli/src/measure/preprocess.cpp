#include "measure/preprocess.h"
#include "input/gray_mat.h"

#include <opencv2/imgproc.hpp>

namespace parvex::cli {

Gray equalize_contrast(const Gray &image) {
    Gray out(image.width, image.height);
    if (image.width == 0 || image.height == 0) return out;
    const cv::Mat in = mat_view(image);
    cv::Mat result = mat_view(out);
    cv::createCLAHE(2.0, cv::Size(8, 8))->apply(in, result);
    if (result.data != out.pixels.data()) result.copyTo(mat_view(out));
    return out;
}

} // namespace parvex::cli
