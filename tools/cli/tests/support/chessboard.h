// Pictures through lenses for the calibration and undistortion tests: a
// planar chessboard seen by a camera K with OpenCV's lens distortion D from a
// known pose, rendered with supersampling so that edges are anti-aliased as a
// real sensor sees them; and any pinhole view as a distorting lens shows it.
#pragma once

#include "input/image.h"

#include <opencv2/core.hpp>

#include <vector>

namespace parvex::cli::testing {

struct Board {
    int cols = 9, rows = 6; // inner corners
    double square = 25.0;   // mm
};

class BoardCamera {
public:
    // The rays through every pixel corner, undistorted once for all poses.
    BoardCamera(const cv::Matx33d &K, const std::vector<double> &D, int width, int height);

    // The board with its inner corner (0, 0) at board point (0, 0, 0) and its
    // corners along +x (cols) and +y (rows); `R`, `t` carry board points into
    // camera coordinates. One square of white margin around the squares, a
    // darker background beyond. Each pixel averages 16 samples on a rook's
    // pattern (16 distinct offsets along either axis), so that an edge along a
    // pixel row or column still moves the levels in sixteenths of a pixel;
    // then blurred by a Gaussian of 1 pixel, as a lens blurs.
    Gray render(const Board &board, const cv::Matx33d &R, const cv::Vec3d &t) const;

private:
    int width_, height_;
    std::vector<cv::Point2f> rays_; // normalized image coordinates of the (width + 1) x (height + 1) pixel corners
};

// A board pose whose centre sits at `centre` (camera coordinates, mm), turned
// by the rotation vector `degrees` (Rodrigues, in degrees).
void board_pose(const Board &board, const cv::Vec3d &degrees, const cv::Vec3d &centre, cv::Matx33d &R, cv::Vec3d &t);

// A view as a lens with distortion D shows it: each pixel takes what the
// pinhole camera K saw at the undistorted position of that pixel.
Gray distort(const Gray &pinhole, const cv::Matx33d &K, const cv::Mat &D);

} // namespace parvex::cli::testing
