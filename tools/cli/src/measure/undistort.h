// Lens undistortion of both views before analysis. The calibration's
// homography K2 R K1^-1 holds for pinhole cameras: with lens distortion
// (D1/D2) it is right only near the image centre. Each view is resampled
// through OpenCV's undistortion map for its camera, keeping the camera matrix
// (K1 for the left view, K2 for the right), so that the undistorted views are
// exactly what pinhole cameras with those intrinsics would see. The maps are
// built once per frame size.
#pragma once

#include "calib/calibration.h"
#include "input/image.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace parvex::cli {

class LensCorrection {
public:
    // Inactive: frames pass unchanged.
    LensCorrection() = default;
    // Active when `enabled` and the calibration gives cameras with non-zero
    // distortion coefficients for either view.
    LensCorrection(const Calibration *calibration, bool enabled);

    bool active() const { return active_; }

    // Undistorts both views in place (frames of one size; the maps are
    // rebuilt when the size changes).
    void apply(Gray &left, Gray &right);
    // Undistorts one view of any OpenCV image type (for example colour
    // frames for a converged output): view 0 is the left, 1 the right.
    void apply(cv::Mat &image, int view);
    // Undistorts one plane of a video picture subsampled by 2^shift_x
    // across and 2^shift_y down (the camera matrix scaled to the plane,
    // sample centres aligned with the full-resolution plane's); the maps are
    // built once per plane size.
    void apply(cv::Mat &plane, int view, int shift_x, int shift_y);

private:
    void prepare(uint32_t width, uint32_t height);
    bool active_ = false;
    Cameras cameras_{};
    uint32_t width_ = 0, height_ = 0;
    cv::Mat map1_[2], map2_[2];
    cv::Mat scratch_;
    struct PlaneMaps {
        int view, shift_x, shift_y, width, height;
        cv::Mat map1, map2;
    };
    std::vector<PlaneMaps> planes_;
};

// True when the calibration gives non-zero distortion for either view.
bool has_lens_distortion(const Calibration &calibration);

// Adds the note that says the distortion is not corrected (for --no-undistort).
void note_uncorrected_distortion(Calibration &calibration);

} // namespace parvex::cli
