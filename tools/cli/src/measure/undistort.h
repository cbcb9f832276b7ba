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

#include <array>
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
    // Both views are rectified from the calibration's cameras (OpenCV's
    // stereoRectify), because its baseline is not level: the library is then
    // to take the pair as rectified (its homography the identity).
    bool rectifies_both() const { return both_; }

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
    // The view's camera matrix, rotation and new camera matrix for its maps,
    // at a plane's scale.
    void view_maps(int view, cv::Size size, double sx, double sy, cv::Mat &map1, cv::Mat &map2) const;
    bool active_ = false;
    bool both_ = false;     // both views rectified
    bool undistort_ = true; // the lens distortion corrected as well
    cv::Mat R1_, R2_, P1_, P2_;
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

// A baseline whose vertical part is above this fraction of its length is not
// level.
constexpr double kLevelBaseline = 0.002;

// The right camera's centre in the left camera's coordinates (-R^T T), and
// whether it lies on the left camera's x axis (within kLevelBaseline of its
// length). Warping the right view alone rectifies only a level baseline:
// otherwise near points keep a vertical disparity of f Cy / Z.
std::array<double, 3> right_camera_centre(const Cameras &cameras);
bool baseline_level(const Cameras &cameras);

// True when the calibration gives non-zero distortion for either view.
bool has_lens_distortion(const Calibration &calibration);

// Adds the note that says the distortion is not corrected (for --no-undistort).
void note_uncorrected_distortion(Calibration &calibration);

} // namespace parvex::cli
