#include "measure/undistort.h"

#include "input/gray_mat.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace parvex::cli {

namespace {

bool nonzero(const std::vector<double> &d) {
    return std::any_of(d.begin(), d.end(), [](double v) { return v != 0; });
}

cv::Mat as_mat(const Mat3 &m) { return cv::Mat(3, 3, CV_64F, const_cast<double *>(m.data())).clone(); }

} // namespace

bool has_lens_distortion(const Calibration &cal) {
    return cal.cameras && (nonzero(cal.cameras->D1) || nonzero(cal.cameras->D2));
}

void note_uncorrected_distortion(Calibration &cal) {
    if (!cal.cameras) return;
    for (int view = 0; view < 2; ++view)
        if (nonzero(view == 0 ? cal.cameras->D1 : cal.cameras->D2))
            cal.notes.push_back(cal.source + ": distortion \"" + (view == 0 ? "D1" : "D2") +
                                "\" is not corrected (--no-undistort); only the homography of the calibration "
                                "is applied");
}

LensCorrection::LensCorrection(const Calibration *cal, bool enabled) {
    active_ = enabled && cal && has_lens_distortion(*cal);
    if (active_) cameras_ = *cal->cameras;
}

void LensCorrection::prepare(uint32_t width, uint32_t height) {
    if (width == width_ && height == height_) return;
    const cv::Size size(static_cast<int>(width), static_cast<int>(height));
    for (int view = 0; view < 2; ++view) {
        const cv::Mat K = as_mat(view == 0 ? cameras_.K1 : cameras_.K2);
        const std::vector<double> &d = view == 0 ? cameras_.D1 : cameras_.D2;
        const cv::Mat D = d.empty() ? cv::Mat() : cv::Mat(d, true).reshape(1, 1);
        // Fixed-point maps (1/32 pixel): remap's fast path, accurate enough
        // for matching that works in 1/8 pixel.
        cv::initUndistortRectifyMap(K, D, cv::Mat(), K, size, CV_16SC2, map1_[view], map2_[view]);
    }
    width_ = width;
    height_ = height;
}

void LensCorrection::apply(cv::Mat &image, int view) {
    if (!active_) return;
    prepare(static_cast<uint32_t>(image.cols), static_cast<uint32_t>(image.rows));
    // Pixels that come from outside the frame repeat its edge: a constant
    // border would draw an edge that the key-point detector takes for one.
    cv::remap(image, scratch_, map1_[view], map2_[view], cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::swap(image, scratch_);
}

void LensCorrection::apply(cv::Mat &plane, int view, int shift_x, int shift_y) {
    if (!active_) return;
    if (shift_x == 0 && shift_y == 0) {
        apply(plane, view);
        return;
    }
    PlaneMaps *maps = nullptr;
    for (auto &p : planes_)
        if (p.view == view && p.shift_x == shift_x && p.shift_y == shift_y && p.width == plane.cols &&
            p.height == plane.rows)
            maps = &p;
    if (!maps) {
        // Plane sample u lies at full-resolution x = (u + 0.5) 2^s - 0.5.
        Mat3 k = view == 0 ? cameras_.K1 : cameras_.K2;
        const double sx = 1 << shift_x, sy = 1 << shift_y;
        k[0] /= sx;
        k[1] /= sx;
        k[2] = (k[2] + 0.5) / sx - 0.5;
        k[4] /= sy;
        k[5] = (k[5] + 0.5) / sy - 0.5;
        const cv::Mat K = as_mat(k);
        const std::vector<double> &d = view == 0 ? cameras_.D1 : cameras_.D2;
        const cv::Mat D = d.empty() ? cv::Mat() : cv::Mat(d, true).reshape(1, 1);
        planes_.push_back({view, shift_x, shift_y, plane.cols, plane.rows, {}, {}});
        maps = &planes_.back();
        cv::initUndistortRectifyMap(K, D, cv::Mat(), K, plane.size(), CV_16SC2, maps->map1, maps->map2);
    }
    cv::remap(plane, scratch_, maps->map1, maps->map2, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::swap(plane, scratch_);
}

void LensCorrection::apply(Gray &left, Gray &right) {
    if (!active_) return;
    for (int view = 0; view < 2; ++view) {
        Gray &g = view == 0 ? left : right;
        cv::Mat m = mat_view(g);
        prepare(g.width, g.height);
        cv::remap(m, scratch_, map1_[view], map2_[view], cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        scratch_.copyTo(m); // into the Gray's own buffer
    }
}

} // namespace parvex::cli
