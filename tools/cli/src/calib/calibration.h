// Stereo calibrations from files, and their translation into the two
// projection matrices that the library's configuration takes.
//
// Accepted files (the kind is recognised by content, not by name):
//  * JSON with "P1" and "P2" (3 x 4 projection matrices), or with "K1", "K2",
//    "R" and "T" (intrinsics, and the rotation and translation that carry
//    left-camera coordinates into right-camera ones); "D1"/"D2" may be given.
//    Matrices are nested row arrays, flat row-major arrays, or OpenCV's
//    matrix objects ({"type_id": "opencv-matrix", "rows", "cols", "dt",
//    "data"}). An optional "image_size": [width, height] is checked against
//    the frames. "FILE.json:KEY" reads the object under KEY.
//  * OpenCV's calibration files in YAML or XML, read with cv::FileStorage: an
//    intrinsics file with M1, D1, M2, D2 and an extrinsics file with R and T,
//    given together (or one file holding all of them); R1, R2, P1, P2 and Q
//    beside the cameras are a rectification's products and are not used.
// Every matrix is in pixels of the full frame, origin at the top-left pixel,
// which is how calibration tools write them. A file larger than
// kMaxCalibrationBytes, or anything but a regular file, is refused unread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parvex::cli {

using Mat3 = std::array<double, 9>; // row-major

// Calibration files are a few kilobytes; this bound keeps a wrong file
// (a video, a device) from being read whole.
constexpr size_t kMaxCalibrationBytes = size_t{1} << 20;

// The cameras as calibrated, when the file gives them (K1, K2, R, T form).
struct Cameras {
    Mat3 K1, K2, R;
    std::array<double, 3> T;
    std::vector<double> D1, D2; // OpenCV's distortion coefficients (k1 k2 p1 p2 [k3 ...]); empty: none
};

struct Calibration {
    // Left image point -> right image point of the same direction in space
    // (the infinite homography), full-frame pixels, corner origin.
    Mat3 left_to_right{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::optional<std::array<uint32_t, 2>> image_size;
    std::optional<Cameras> cameras;
    std::vector<std::string> notes;    // e.g. distortion that is not corrected
    std::vector<std::string> warnings; // e.g. a baseline that points the wrong way
    std::string source;                // file name(s), for messages
    // Both views are rectified from the cameras before the analysis (their
    // baseline is not level), and left_to_right is then the identity.
    bool both_views_rectified = false;
};

// Loads one or two calibration files. A path "FILE:KEY" whose FILE exists
// (and which does not exist itself) reads the object under KEY. Throws
// Error(unreadable) or Error(bad_calibration) naming the file and field.
Calibration load_calibration(const std::vector<std::string> &paths);

// Reads a calibration file whole, refusing non-regular files and files
// larger than kMaxCalibrationBytes; throws Error(unreadable) or
// Error(bad_calibration).
std::string read_calibration_file(const std::string &path);

// True when `centre`, the right camera's centre in the left camera's
// coordinates, lies mostly on the left camera's -x side: the views of the
// pair (or the calibration's direction) are swapped.
bool right_camera_on_the_left(const std::array<double, 3> &centre);

// Above this RMS reprojection error (pixels) a calibration is reported as
// poor: a sound one from sharp boards is well under a pixel.
constexpr double kPoorCalibrationRmsPx = 1.0;
// Below this baseline (millimetres, from T) the two views are taken as seen
// from one place.
constexpr double kLeastBaselineMm = 1.0;

// The warnings a calibration's result deserves: an RMS reprojection error
// above kPoorCalibrationRmsPx, a baseline under kLeastBaselineMm, and a right
// camera (centred at -R^T T) to the left of the left one.
std::vector<std::string> calibration_warnings(double rms_px, const std::array<double, 9> &R,
                                              const std::array<double, 3> &T);

// Throws Error(bad_calibration) when the calibration names an image size
// other than the frames' (null: no calibration, nothing to check).
void check_image_size(const Calibration *cal, uint32_t width, uint32_t height);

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
double mat_det(const Mat3 &m);

} // namespace parvex::cli
