/*
 * Draws synthetic camera views by following pixels back into the scene. The constructor undistorts
 * the pixel corners once; render interpolates rays between them, meets the board's plane with each
 * ray and averages the grey levels found there. board_pose works out the R and t that render
 * takes. distort stands apart: it resamples a finished pinhole picture through a map of
 * undistorted pixel positions.
 */
#include "chessboard.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace parvex::cli::testing {

BoardCamera::BoardCamera(const cv::Matx33d &K, const std::vector<double> &D, int width, int height)
    : width_(width), height_(height) {
    std::vector<cv::Point2f> corners;
    corners.reserve(static_cast<size_t>(width + 1) * (height + 1));
    // Pixel centres lie at whole coordinates, so the corners lie half a pixel off: a width of 640
    // gives x from -0.5 to 639.5. Rows follow each other with width + 1 entries, the stride that
    // render uses.
    for (int y = 0; y <= height; ++y)
        for (int x = 0; x <= width; ++x) corners.emplace_back(static_cast<float>(x - 0.5), static_cast<float>(y - 0.5));
    // Without a new camera matrix the results stay normalized, so that (x, y, 1) is a ray.
    cv::undistortPoints(corners, rays_, cv::Mat(K), cv::Mat(D), cv::noArray(), cv::noArray(),
                        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 1e-10));
}

Gray BoardCamera::render(const Board &board, const cv::Matx33d &R, const cv::Vec3d &t) const {
    constexpr int kSamples = 16;
    const cv::Vec3d n(R(0, 2), R(1, 2), R(2, 2)); // the board's normal in camera coordinates
    const double d = n.dot(t);
    const double s = board.square;
    const double u0 = -2 * s, u1 = (board.cols + 1) * s, v0 = -2 * s, v1 = (board.rows + 1) * s;
    Gray g(static_cast<uint32_t>(width_), static_cast<uint32_t>(height_));
    const size_t stride = static_cast<size_t>(width_) + 1;
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            // Within a pixel the undistorted rays are bilinear in its corners'.
            const cv::Point2f &a = rays_[y * stride + x], &b = rays_[y * stride + x + 1];
            const cv::Point2f &c = rays_[(y + 1) * stride + x], &e = rays_[(y + 1) * stride + x + 1];
            int sum = 0;
            for (int k = 0; k < kSamples; ++k) {
                // 5 and 16 share no factor, so k * 5 + 3 visits each of the 16 rows once: k = 0
                // takes row 3, k = 1 row 8, k = 3 row 2.
                const double fx = (k + 0.5) / kSamples, fy = ((k * 5 + 3) % kSamples + 0.5) / kSamples;
                const double rx = (1 - fy) * ((1 - fx) * a.x + fx * b.x) + fy * ((1 - fx) * c.x + fx * e.x);
                const double ry = (1 - fy) * ((1 - fx) * a.y + fx * b.y) + fy * ((1 - fx) * c.y + fx * e.y);
                const cv::Vec3d r(rx, ry, 1.0);
                const double along = n.dot(r);
                int level = 90; // background
                // The plane is n.X = d and the ray meets it at depth d / along. Equal signs mean a
                // hit in front of the camera; a ray parallel to the plane gives 0 and keeps the
                // background, without a division by zero.
                if (along * d > 0) {
                    const cv::Vec3d p = (d / along) * r - t;
                    // Board coordinates: R^T (X - t).
                    const double u = R(0, 0) * p[0] + R(1, 0) * p[1] + R(2, 0) * p[2];
                    const double v = R(0, 1) * p[0] + R(1, 1) * p[1] + R(2, 1) * p[2];
                    if (u >= u0 && u < u1 && v >= v0 && v < v1) {
                        level = 225; // margin and white squares
                        // With 9 inner corners there are 10 squares, from -s to 9 s. An even sum
                        // of indices is dark: the square before corner (0, 0) has -1 + -1 = -2.
                        if (u >= -s && u < board.cols * s && v >= -s && v < board.rows * s &&
                            ((static_cast<long>(std::floor(u / s)) + static_cast<long>(std::floor(v / s))) & 1) == 0)
                            level = 25;
                    }
                }
                sum += level;
            }
            g.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) = static_cast<uint8_t>((sum + kSamples / 2) / kSamples);
        }
    // A lens's blur of about a pixel, as real pictures of a board have.
    cv::Mat m(height_, width_, CV_8UC1, g.pixels.data());
    // m shares the pixels of g, so the blur lands in g; its input is a copy.
    cv::GaussianBlur(m.clone(), m, cv::Size(0, 0), 1.0);
    return g;
}

void board_pose(const Board &board, const cv::Vec3d &degrees, const cv::Vec3d &centre, cv::Matx33d &R, cv::Vec3d &t) {
    cv::Mat m;
    cv::Rodrigues(cv::Vec3d(degrees * (M_PI / 180.0)), m);
    R = cv::Matx33d(m);
    // Corners span one square fewer than their count: 9 x 6 at 25 mm has its middle at (100, 62.5,
    // 0), which t then carries to `centre`.
    const cv::Vec3d middle((board.cols - 1) * board.square / 2, (board.rows - 1) * board.square / 2, 0);
    t = centre - R * middle;
}

Gray distort(const Gray &pinhole, const cv::Matx33d &K, const cv::Mat &D) {
    std::vector<cv::Point2f> pixels, undistorted;
    for (uint32_t y = 0; y < pinhole.height; ++y)
        for (uint32_t x = 0; x < pinhole.width; ++x) pixels.emplace_back(static_cast<float>(x), static_cast<float>(y));
    // Passing K again as the new camera matrix turns the results back into pixels, as remap needs
    // them.
    cv::undistortPoints(pixels, undistorted, cv::Mat(K), D, cv::noArray(), cv::Mat(K),
                        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 1e-9));
    const cv::Mat map(static_cast<int>(pinhole.height), static_cast<int>(pinhole.width), CV_32FC2, undistorted.data());
    const cv::Mat src(static_cast<int>(pinhole.height), static_cast<int>(pinhole.width), CV_8UC1,
                      const_cast<uint8_t *>(pinhole.pixels.data()));
    cv::Mat out;
    cv::remap(src, out, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    Gray g(pinhole.width, pinhole.height);
    std::copy(out.data, out.data + g.pixels.size(), g.pixels.begin());
    return g;
}

} // namespace parvex::cli::testing
