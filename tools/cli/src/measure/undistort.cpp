#include "measure/undistort.h"

#include "input/gray_mat.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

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

std::array<double, 3> right_camera_centre(const Cameras &c) {
    return {-(c.R[0] * c.T[0] + c.R[3] * c.T[1] + c.R[6] * c.T[2]),
            -(c.R[1] * c.T[0] + c.R[4] * c.T[1] + c.R[7] * c.T[2]),
            -(c.R[2] * c.T[0] + c.R[5] * c.T[1] + c.R[8] * c.T[2])};
}

bool baseline_level(const Cameras &c) {
    const std::array<double, 3> C = right_camera_centre(c);
    const double length = std::sqrt(C[0] * C[0] + C[1] * C[1] + C[2] * C[2]);
    return !(length > 0) || std::fabs(C[1]) <= kLevelBaseline * length;
}

LensCorrection::LensCorrection(const Calibration *cal, bool enabled) {
    undistort_ = enabled;
    if (!cal || !cal->cameras) return;
    const std::array<double, 3> C = right_camera_centre(*cal->cameras);
    // A rig side by side (not one camera above the other) whose baseline is
    // not level: both views are rectified.
    // (with the right camera on the right: a reversed baseline is warned of
    // as views that may be swapped, and rectifying by it would mirror them).
    both_ = !baseline_level(*cal->cameras) && C[0] > std::fabs(C[1]);
    active_ = both_ || (enabled && has_lens_distortion(*cal));
    if (active_) cameras_ = *cal->cameras;
}

void LensCorrection::view_maps(int view, cv::Size size, double sx, double sy, cv::Mat &map1, cv::Mat &map2) const {
    // Plane sample u lies at full-resolution x = (u + 0.5) s - 0.5.
    auto scaled = [&](const cv::Mat &m) {
        cv::Mat k = m.colRange(0, 3).clone();
        k.at<double>(0, 0) /= sx;
        k.at<double>(0, 1) /= sx;
        k.at<double>(0, 2) = (k.at<double>(0, 2) + 0.5) / sx - 0.5;
        k.at<double>(1, 1) /= sy;
        k.at<double>(1, 2) = (k.at<double>(1, 2) + 0.5) / sy - 0.5;
        return k;
    };
    const cv::Mat K = scaled(as_mat(view == 0 ? cameras_.K1 : cameras_.K2));
    const std::vector<double> &d = view == 0 ? cameras_.D1 : cameras_.D2;
    const cv::Mat D = d.empty() || !undistort_ ? cv::Mat() : cv::Mat(d, true).reshape(1, 1);
    // Fixed-point maps (1/32 pixel): remap's fast path, accurate enough
    // for matching that works in 1/8 pixel.
    if (both_)
        cv::initUndistortRectifyMap(K, D, view == 0 ? R1_ : R2_, scaled(view == 0 ? P1_ : P2_), size, CV_16SC2, map1,
                                    map2);
    else
        cv::initUndistortRectifyMap(K, D, cv::Mat(), K, size, CV_16SC2, map1, map2);
}

void LensCorrection::prepare(uint32_t width, uint32_t height) {
    if (width == width_ && height == height_) return;
    const cv::Size size(static_cast<int>(width), static_cast<int>(height));
    if (both_) {
        // The rectifying rotations of both cameras and their new projections,
        // principal points alike (zero disparity at infinity) and every
        // pixel of the rectified views inside the frames (alpha 0).
        auto D = [&](const std::vector<double> &d) {
            return d.empty() || !undistort_ ? cv::Mat() : cv::Mat(d, true).reshape(1, 1);
        };
        const cv::Mat T(3, 1, CV_64F, const_cast<double *>(cameras_.T.data()));
        cv::Mat Q;
        cv::stereoRectify(as_mat(cameras_.K1), D(cameras_.D1), as_mat(cameras_.K2), D(cameras_.D2), size,
                          as_mat(cameras_.R), T.clone(), R1_, R2_, P1_, P2_, Q, cv::CALIB_ZERO_DISPARITY, 0, size);
    }
    for (int view = 0; view < 2; ++view) view_maps(view, size, 1, 1, map1_[view], map2_[view]);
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
        // The full planes' rectification first (the frame's own size).
        if (both_ && R1_.empty())
            prepare(static_cast<uint32_t>(plane.cols << shift_x), static_cast<uint32_t>(plane.rows << shift_y));
        planes_.push_back({view, shift_x, shift_y, plane.cols, plane.rows, {}, {}});
        maps = &planes_.back();
        view_maps(view, plane.size(), 1 << shift_x, 1 << shift_y, maps->map1, maps->map2);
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
