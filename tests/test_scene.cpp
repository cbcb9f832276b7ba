// The synthetic stereo scene generator that the end-to-end tests, the
// benchmarks and the tool rely on: determinism and geometry.
#include <gtest/gtest.h>

#include <cmath>

#include "scene.h"

namespace {

using namespace parvex::scene;

// Builds a layout with one background layer, so every pixel has the same disparity. The tests
// below repeat the 160 x 96 size as literals, in the pixel count, the focal length and the centre
// (80, 48), so a change here has to be made there too.
Layout single_plane(double disparity, Rotation rotation, double noise) {
    Layout layout;
    layout.width = 160;
    layout.height = 96;
    layout.rotation = rotation;
    layout.noise = noise;
    Layer layer;
    layer.disparity = disparity;
    layer.background = true;
    layout.layers = {layer};
    return layout;
}

TEST(Scene, RenderingIsDeterministicAndSeeded) {
    const Scene a = render(demo_layout(200, 120, 7));
    const Scene b = render(demo_layout(200, 120, 7));
    // The third argument is the seed. Without this second seed, a generator that ignored it would
    // still pass the equality checks.
    const Scene c = render(demo_layout(200, 120, 8));
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
    EXPECT_NE(a.left, c.left);
    EXPECT_NE(a.right, c.right);
}

TEST(Scene, UnrotatedPlaneAtWholeDisparityIsAnExactShift) {
    // Left pixel x shows up at right pixel x + d.
    const Scene scene = render(single_plane(-7.0, {}, 0.0));
    for (uint32_t y = 0; y < scene.height; ++y) {
        // Starts at 7 because left column 7 lands on right column 0. Smaller columns would map
        // before the row's start, and the unsigned index would reach into the previous row or
        // wrap.
        for (uint32_t x = 7; x < scene.width; ++x) {
            ASSERT_EQ(scene.right[y * scene.width + x - 7], scene.left[y * scene.width + x])
                << x << "," << y;
        }
    }
    // One layer gives one count, and with nothing in front of it that count is the whole image,
    // 15360 pixels.
    EXPECT_EQ(scene.visible_pixels, std::vector<uint64_t>{160u * 96u});
}

TEST(Scene, ProjectionMatricesAgreeWithTheRenderedGeometry) {
    const Layout layout = single_plane(-12.5, {0.8, -0.4, 0.6}, 0.0);
    const Scene scene = render(layout);
    const double f = scene.focal;
    EXPECT_EQ(scene.focal, static_cast<float>(160 >> 1) / 0.4986f);
    const double cx = 80.0, cy = 48.0;
    // Depth is focal length times baseline over the size of the disparity, so 12.5 must stay the
    // magnitude of the -12.5 given to the layout.
    const double depth = f * layout.baseline / 12.5;
    for (const auto &[u, v] : {std::pair{10.0, 5.0}, {80.0, 48.0}, {150.5, 90.25}}) {
        // The world point that left pixel (u, v) sees on the plane.
        const double point[4] = {(u - cx) * depth / f, (v - cy) * depth / f, depth, 1.0};
        double left[3] = {}, right[3] = {};
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 4; ++col) {
                // The matrices are 3 x 4 in row-major order, hence 4 * row + col.
                left[row] += scene.left_projection[4 * row + col] * point[col];
                right[row] += scene.right_projection[4 * row + col] * point[col];
            }
        }
        // The projected coordinates are relative to the image centre, so cx and cy are added back
        // after the perspective division.
        EXPECT_NEAR(left[0] / left[2] + cx, u, 1e-3);
        EXPECT_NEAR(left[1] / left[2] + cy, v, 1e-3);
        // The renderer's ray through that right pixel comes back to (u, v).
        double back_u = 0.0, back_v = 0.0;
        ASSERT_TRUE(right_to_left(layout, -12.5, right[0] / right[2] + cx, right[1] / right[2] + cy,
                                  &back_u, &back_v));
        EXPECT_NEAR(back_u, u, 1e-3);
        EXPECT_NEAR(back_v, v, 1e-3);
    }
}

TEST(Scene, PresetsPredictTheirDisparities) {
    const Scene demo = render(demo_layout(320, 240));
    EXPECT_EQ(demo.disparities, (std::vector<double>{-4.5, -11.75, -20.25}));
    EXPECT_EQ(demo.expected_range(), 15.75);
    // The range is 20.25 - 4.5 = 15.75, and a strength of 0.5 takes half of it, 7.875, off the
    // nearest layer's 20.25. These fractions are exact in binary, which is why plain equality
    // works.
    EXPECT_EQ(demo.expected_shift(0.5), 20.25 - 7.875);
    EXPECT_EQ(demo.expected_shift(0.0), 20.25);
    for (uint64_t pixels : demo.visible_pixels) EXPECT_GT(pixels, 320u * 240u / 10);

    for (const Layout &layout : {high_texture_layout(320, 240), low_texture_layout(320, 240)}) {
        const Scene scene = render(layout);
        // Disparities are negative and grow in magnitude towards the viewer, so the nearest one is
        // the smaller number.
        EXPECT_LT(scene.nearest_disparity(), scene.farthest_disparity());
        EXPECT_GE(scene.nearest_disparity(), -30.0);
        EXPECT_LE(scene.farthest_disparity(), -1.0);
    }
}

TEST(Scene, TextureStrengthDiffersBetweenPresets) {
    // Count strong horizontal steps (vertical edges) in the left views.
    auto strong_steps = [](const Scene &scene) {
        size_t count = 0;
        for (uint32_t y = 0; y < scene.height; ++y) {
            // Starting at 2 keeps x - 2 from wrapping below zero in unsigned arithmetic.
            for (uint32_t x = 2; x < scene.width; ++x) {
                const int a = scene.left[y * scene.width + x - 2];
                const int b = scene.left[y * scene.width + x];
                if (std::abs(a - b) >= 61) ++count;
            }
        }
        return count;
    };
    // All three views have the same size, so the raw counts can be compared directly.
    const size_t high = strong_steps(render(high_texture_layout(320, 240)));
    const size_t demo = strong_steps(render(demo_layout(320, 240)));
    const size_t low = strong_steps(render(low_texture_layout(320, 240)));
    EXPECT_GT(high, demo);
    EXPECT_GT(demo, 4 * low);
}

}  // namespace
