// The whole rectification chain on a synthetic stereo pair: configured with
// the cameras' projections, the warp undoes the right camera's rotation, so
// that every part of the rectified right view matches the left view shifted
// by the plane's disparity alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "parvex.h"
#include "scene.h"

namespace {

namespace scene = parvex::scene;

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;
constexpr int kDisparity = -6;

// For each block of a 4 x 4 grid over the interior, the whole-pixel shift
// (dx, dy) that best matches left (x, y) with right (x + dx, y + dy).
std::vector<std::pair<int, int>> best_shifts(const std::vector<uint8_t> &left,
                                             const std::vector<uint8_t> &right) {
    std::vector<std::pair<int, int>> shifts;
    for (int by = 0; by < 4; ++by) {
        for (int bx = 0; bx < 4; ++bx) {
            long best = -1;
            std::pair<int, int> best_shift{};
            for (int dy = -4; dy <= 4; ++dy) {
                for (int dx = kDisparity - 4; dx <= kDisparity + 4; ++dx) {
                    long cost = 0;
                    for (int y = 30 + by * 45; y < 70 + by * 45; ++y) {
                        for (int x = 30 + bx * 65; x < 90 + bx * 65; ++x) {
                            cost += std::abs(left[y * kWidth + x] - right[(y + dy) * kWidth + x + dx]);
                        }
                    }
                    if (best < 0 || cost < best) {
                        best = cost;
                        best_shift = {dx, dy};
                    }
                }
            }
            shifts.push_back(best_shift);
        }
    }
    return shifts;
}

std::vector<uint8_t> rectify(const scene::Scene &pair, s3d_context_t *ctx) {
    const s3d_config_t config = {kWidth, kHeight, 1, pair.left_projection.data(),
                                 pair.right_projection.data()};
    EXPECT_EQ(s3d_config(ctx, &config), S3D_SUCCESS);
    std::vector<uint8_t> rectified(pair.right.size(), 0);
    s3d_corr_analysis_img(pair.right.data(), kWidth, kHeight, ctx->lookup_x, ctx->lookup_y,
                          rectified.data());
    return rectified;
}

TEST(RectifyScene, WarpUndoesTheRightCameraRotation) {
    scene::Layout layout;
    layout.width = kWidth;
    layout.height = kHeight;
    layout.noise = 0.0;
    scene::Layer wall;
    wall.disparity = kDisparity;
    wall.background = true;
    wall.texture.band_height = 8.0;  // short bands: rows out of line show
    layout.layers = {wall};

    s3d_context_t *ctx = nullptr;
    ASSERT_EQ(s3d_create(&ctx), S3D_SUCCESS);
    const std::vector<std::pair<int, int>> aligned(16, {kDisparity, 0});
    for (const scene::Rotation rotation :
         {scene::Rotation{0.8, 0.6, 1.2}, scene::Rotation{-0.5, -0.9, -1.5}, scene::Rotation{}}) {
        layout.rotation = rotation;
        const scene::Scene pair = scene::render(layout);
        if (rotation.roll != 0.0) {
            EXPECT_NE(best_shifts(pair.left, pair.right), aligned) << "nothing to undo";
        }
        EXPECT_EQ(best_shifts(pair.left, rectify(pair, ctx)), aligned)
            << rotation.yaw << " " << rotation.pitch << " " << rotation.roll;
    }
    EXPECT_EQ(s3d_destroy(ctx), S3D_SUCCESS);
}

}  // namespace
