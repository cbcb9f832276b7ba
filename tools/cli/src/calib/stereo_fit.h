// A stereo rig fitted to chessboard corners seen in both views: each camera's
// intrinsics (focal lengths, principal point, two radial distortion terms;
// no tangential distortion, no third radial term), the right camera's pose
// relative to the left one, and the board's pose in every pair.
//
// The fit minimises the reprojection error of every corner in both views by
// Levenberg-Marquardt. Its normal equations are solved through the Schur
// complement of the per-pair poses (a 6 x 6 block each, independent of the
// other pairs), so that an iteration costs time in proportion to the pairs,
// where a dense solve of every parameter at once costs their cube.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace parvex::cli {

struct CameraFit {
    cv::Matx33d K;             // fx, fy, cx, cy; no skew
    std::array<double, 5> D{}; // k1, k2, 0, 0, 0 (OpenCV's order)
};

struct StereoFit {
    CameraFit left, right;
    cv::Matx33d R;                    // left camera coordinates to right camera coordinates
    cv::Vec3d T;                      // in the board's units
    std::vector<cv::Vec3d> rv, tv;    // the board's pose in each pair, left camera (rotation vector, translation)
    double rms = 0;                   // over every corner of both views, px
    std::vector<std::array<double, 2>> per_pair; // RMS error in each pair's left and right view, px
    // The standard deviation of each camera's fx, fy, cx, cy (left, then
    // right) that corners off by `noise_px` at random would give: how well
    // the poses constrain the model. Infinite where they do not.
    std::array<double, 8> spread{};
    double noise_px = 0;
};

// What the fit reports as it goes: the stage ("fitting the left camera", ...,
// "fitting both cameras"), the iteration and the RMS error so far.
using FitProgress = std::function<void(const std::string &stage, int iteration, double rms)>;

// What the boards' poses can tell the fit: the number of distinct poses
// (pairs whose corners all lie within 1 % of the frame's diagonal of another
// pair's, in both views, are one pose) and the largest angle in degrees
// between two of the board's orientations (its normals as the left camera
// sees them). The angles need no calibration: boards that face one way give
// homographies that agree on it whatever the focal length, so the angle is
// measured through a focal length of the frame's width.
struct PoseVariety {
    size_t distinct = 0;
    double tilt_degrees = 0;
};
PoseVariety pose_variety(const std::vector<cv::Point3f> &board, const std::vector<std::vector<cv::Point2f>> &left,
                         const std::vector<std::vector<cv::Point2f>> &right, cv::Size size);

// Throws Error(bad_calibration) when the fit cannot start or does not reach a
// finite result.
StereoFit fit_stereo(const std::vector<cv::Point3f> &board, const std::vector<std::vector<cv::Point2f>> &left,
                     const std::vector<std::vector<cv::Point2f>> &right, cv::Size size,
                     const FitProgress &progress = {});

} // namespace parvex::cli
