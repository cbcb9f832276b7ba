// Stereo calibrations from files, and their translation into the two
// projection matrices that the library's configuration takes.
//
// Accepted files:
//  * JSON with "P1" and "P2" (3 x 4 projection matrices), or with "K1", "K2",
//    "R" and "T" (intrinsics, and the rotation and translation that carry
//    left-camera coordinates into right-camera ones); "D1"/"D2" may be given.
//    Matrices are nested row arrays or flat row-major arrays. An optional
//    "image_size": [width, height] is checked against the frames.
//  * OpenCV's stereo-calibration YAML files (an intrinsics file with M1, D1,
//    M2, D2 and an extrinsics file with R and T), given together.
// Every matrix is in pixels of the full frame, origin at the top-left pixel,
// which is how calibration tools write them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace parvex::cli {

using Mat3 = std::array<double, 9>; // row-major

struct Calibration {
    // Left image point -> right image point of the same direction in space
    // (the infinite homography), full-frame pixels, corner origin.
    Mat3 left_to_right{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::optional<std::array<uint32_t, 2>> image_size;
    std::vector<std::string> notes; // e.g. distortion that is not corrected
    std::string source;             // file name(s), for messages
};

// A parsed OpenCV YAML file: its matrices, by name (rows, cols, row-major data).
struct YamlMatrix {
    uint32_t rows = 0, cols = 0;
    std::vector<double> data;
};
std::map<std::string, YamlMatrix> parse_opencv_yaml(const std::string &text, const std::string &name);

// Loads one or two calibration files (the kind is recognised by content).
// Throws Error(unreadable) or Error(bad_calibration) naming the file and field.
Calibration load_calibration(const std::vector<std::string> &paths);

// The two projection matrices to hand to s3d_config so that the library's
// rectification applies exactly `cal.left_to_right` (re-expressed for the
// analysis planes, which are half as high when full_height is false). Without
// a calibration both are the same matrix, so the pair is taken as rectified.
void library_projections(const Calibration *cal, uint32_t width, uint32_t height, bool full_height,
                         float left[12], float right[12]);

// The left-to-right homography of two cameras with intrinsics K1 and K2, the
// right one turned by R: K2 R K1^-1. False when K1 is singular.
bool homography_from_krt(const Mat3 &K1, const Mat3 &K2, const Mat3 &R, Mat3 &out);

// Helpers, exposed for the tests.
Mat3 mat_mul(const Mat3 &a, const Mat3 &b);
bool mat_inverse(const Mat3 &m, Mat3 &out);

} // namespace parvex::cli
