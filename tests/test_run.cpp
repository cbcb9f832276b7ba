// The per-frame run end to end on synthetic scenes with known geometry, its
// argument and state handling, row strides, and the defaults at configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "parvex.h"
#include "scene.h"
#include "support/log_capture.h"
#include "support/stereo.h"

namespace {

using parvex::test::Context;
using parvex::test::LogCapture;
using parvex::test::RunResult;
using parvex::test::configure_for;
using parvex::test::run_on;
namespace scene = parvex::scene;

// How close, in pixels, the kept range and the shift must come to what the
// geometry predicts: the matcher resolves 1/8 pixel and the trimmed extremes
// sit within the spread of the nearest and farthest planes' measurements.
constexpr double kTolerance = 0.5;

double kept_range_pixels(const s3d_context_t *ctx) { return ctx->prev_range / 8.0; }

const scene::Scene &demo_scene() {
    static const scene::Scene s = scene::render(scene::demo_layout(640, 480));
    return s;
}

TEST(RunEndToEnd, DemoSceneMatchesTheGeometry) {
    const scene::Scene &s = demo_scene();
    Context ctx;
    ASSERT_EQ(configure_for(ctx.get(), s, 1), S3D_SUCCESS);
    LogCapture log;
    const RunResult r = run_on(ctx.get(), s);
    ASSERT_EQ(r.status, S3D_SUCCESS);
    EXPECT_EQ(ctx->state, S3D_STATE_READY);
    // 15.75 pixels (126 steps) is far below 0.9 x the limit of 341 steps.
    EXPECT_EQ(r.range_state, S3D_RANGE_WITHIN);
    EXPECT_NEAR(r.shift, s.expected_shift(0.5), kTolerance);
    EXPECT_NEAR(kept_range_pixels(ctx.get()), s.expected_range(), kTolerance);
    EXPECT_EQ(r.shift, ctx->shift / 8.0f);
    EXPECT_EQ(ctx->max_disparity, 341);
    EXPECT_EQ(r.ratio, ctx->prev_range / 341.0f);
    // The run's only message is the estimate's trace line.
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message.rfind("After adjustment, Range: ", 0), 0u);
}

TEST(RunEndToEnd, WithoutRotationCompensationTheResultIsVisiblyWorse) {
    const scene::Scene &s = demo_scene();
    Context exact;
    Context uncompensated;
    ASSERT_EQ(configure_for(exact.get(), s, 1), S3D_SUCCESS);
    ASSERT_EQ(configure_for(uncompensated.get(), s, 1, true), S3D_SUCCESS);
    LogCapture log;
    const RunResult good = run_on(exact.get(), s);
    const RunResult bad = run_on(uncompensated.get(), s);
    ASSERT_EQ(good.status, S3D_SUCCESS);
    ASSERT_EQ(bad.status, S3D_SUCCESS);
    const double good_error = std::abs(good.shift - s.expected_shift()) +
                              std::abs(kept_range_pixels(exact.get()) - s.expected_range());
    const double bad_error = std::abs(bad.shift - s.expected_shift()) +
                             std::abs(kept_range_pixels(uncompensated.get()) - s.expected_range());
    EXPECT_LT(good_error, 2 * kTolerance);
    EXPECT_GT(bad_error, 2.0) << "shift " << bad.shift << " range "
                              << kept_range_pixels(uncompensated.get());
}

TEST(RunEndToEnd, HighTextureSceneAndTheTargetPosition) {
    const scene::Scene s = scene::render(scene::high_texture_layout(480, 320, 3));
    for (float effect : {0.0f, 0.5f, 1.0f}) {
        Context ctx;
        ASSERT_EQ(configure_for(ctx.get(), s, 1), S3D_SUCCESS);
        ASSERT_EQ(s3d_adjust_3d_effect(ctx.get(), effect), S3D_SUCCESS);
        LogCapture log;
        const RunResult r = run_on(ctx.get(), s);
        ASSERT_EQ(r.status, S3D_SUCCESS);
        EXPECT_NEAR(r.shift, s.expected_shift(effect), kTolerance) << effect;
        EXPECT_NEAR(kept_range_pixels(ctx.get()), s.expected_range(), kTolerance) << effect;
    }
}

TEST(RunEndToEnd, VerticalSubsamplingWithAWindowOverInputRows) {
    // Yaw alone keeps the rectification exact on half-height analysis planes.
    scene::Layout layout = scene::demo_layout(640, 480, 5);
    layout.rotation = {0.35, 0.0, 0.0};
    const scene::Scene s = scene::render(layout);
    Context ctx;
    ASSERT_EQ(configure_for(ctx.get(), s, 0), S3D_SUCCESS);
    ASSERT_EQ(ctx->analysis_height, 240u);
    LogCapture log;
    RunResult r = run_on(ctx.get(), s);
    ASSERT_EQ(r.status, S3D_SUCCESS);
    EXPECT_NEAR(r.shift, s.expected_shift(), kTolerance);
    EXPECT_NEAR(kept_range_pixels(ctx.get()), s.expected_range(), kTolerance);

    // The top 48 input rows show the background alone (the nearer planes
    // start at row 57): the range collapses onto its disparity.
    const s3d_window_t top{0, 0, 640, 48};
    ASSERT_EQ(s3d_set_active_analysis_window(ctx.get(), &top), S3D_SUCCESS);
    EXPECT_EQ(ctx->window.height, 24u);
    ASSERT_EQ(s3d_reset_history(ctx.get()), S3D_SUCCESS);
    r = run_on(ctx.get(), s);
    ASSERT_EQ(r.status, S3D_SUCCESS);
    EXPECT_NEAR(r.shift, 4.5, kTolerance);
    EXPECT_NEAR(kept_range_pixels(ctx.get()), 0.0, kTolerance);
}

TEST(RunEndToEnd, EmptyWindowReportsNoDataAndKeepsTheShift) {
    const scene::Scene &s = demo_scene();
    Context ctx;
    ASSERT_EQ(configure_for(ctx.get(), s, 1), S3D_SUCCESS);
    LogCapture log;
    const RunResult first = run_on(ctx.get(), s);
    ASSERT_EQ(first.status, S3D_SUCCESS);

    const s3d_window_t empty{100, 100, 0, 200};
    ASSERT_EQ(s3d_set_active_analysis_window(ctx.get(), &empty), S3D_SUCCESS);
    log.clear();
    const RunResult r = run_on(ctx.get(), s);
    ASSERT_EQ(r.status, S3D_SUCCESS);
    EXPECT_EQ(r.range_state, S3D_RANGE_EXCEEDED);
    EXPECT_EQ(r.ratio, -1.0f);
    EXPECT_EQ(r.shift, first.shift);
    EXPECT_EQ(log.records(),
              std::vector{parvex::test::lib3d_record(
                  "s3d_process_disparity: Unexpected: min > max. Probably no key-points found\n")});
}

TEST(RunEndToEnd, RepeatedFramesFilterAndDisplayDistanceChangesNothing) {
    const scene::Scene &s = demo_scene();
    Context a;
    Context b;
    ASSERT_EQ(configure_for(a.get(), s, 1), S3D_SUCCESS);
    ASSERT_EQ(configure_for(b.get(), s, 1), S3D_SUCCESS);
    ASSERT_EQ(s3d_set_display_distance(b.get(), 1000.0f), S3D_SUCCESS);
    LogCapture log;
    RunResult first;
    for (int frame = 0; frame < 3; ++frame) {
        const RunResult ra = run_on(a.get(), s);
        const RunResult rb = run_on(b.get(), s);
        ASSERT_EQ(ra.status, S3D_SUCCESS);
        ASSERT_EQ(rb.status, S3D_SUCCESS);
        EXPECT_EQ(ra.range_state, rb.range_state);
        EXPECT_EQ(ra.shift, rb.shift);
        EXPECT_EQ(ra.ratio, rb.ratio);
        // The same frame again: the filter, now in WITHIN, keeps the first
        // frame's shift and ratio.
        if (frame == 0) {
            first = ra;
        } else {
            EXPECT_EQ(ra.range_state, S3D_RANGE_WITHIN);
            EXPECT_EQ(ra.shift, first.shift) << "frame " << frame;
            EXPECT_EQ(ra.ratio, first.ratio) << "frame " << frame;
        }
    }
}

TEST(RunArguments, RefusalsChangeNothing) {
    const scene::Scene &s = demo_scene();
    Context ctx;
    uint32_t state = 77;
    float shift = 1.5f;
    float ratio = 2.5f;
    const uint8_t *l = s.left.data();
    const uint8_t *r = s.right.data();
    const uint32_t w = s.width;

    // Before configuration.
    EXPECT_EQ(s3d_run_convergence(ctx.get(), l, w, r, w, &state, &shift, &ratio),
              S3D_ERROR_INVALID_STATE);
    EXPECT_EQ(ctx->state, S3D_STATE_UNCONFIGURED);
    // A configuration that did not complete leaves its width behind; the state
    // is tested first, so the strides never meet it.
    ctx->input_width = w;
    EXPECT_EQ(s3d_run_convergence(ctx.get(), l, w - 1, r, 0, &state, &shift, &ratio),
              S3D_ERROR_INVALID_STATE);

    ASSERT_EQ(configure_for(ctx.get(), s, 1), S3D_SUCCESS);
    EXPECT_EQ(s3d_run_convergence(nullptr, l, w, r, w, &state, &shift, &ratio),
              S3D_ERROR_INVALID_PARAM);
    EXPECT_EQ(s3d_run_convergence(ctx.get(), nullptr, w, r, w, &state, &shift, &ratio),
              S3D_ERROR_INVALID_PARAM);
    EXPECT_EQ(s3d_run_convergence(ctx.get(), l, w, nullptr, w, &state, &shift, &ratio),
              S3D_ERROR_INVALID_PARAM);
    EXPECT_EQ(s3d_run_convergence(ctx.get(), l, w, r, w, nullptr, &shift, &ratio),
              S3D_ERROR_INVALID_PARAM);
    EXPECT_EQ(s3d_run_convergence(ctx.get(), l, w, r, w, &state, nullptr, &ratio),
              S3D_ERROR_INVALID_PARAM);
    EXPECT_EQ(s3d_run_convergence(ctx.get(), l, w, r, w, &state, &shift, nullptr),
              S3D_ERROR_INVALID_PARAM);
    // A stride below the width cannot describe the plane.
    EXPECT_EQ(s3d_run_convergence(ctx.get(), l, w - 1, r, w, &state, &shift, &ratio),
              S3D_ERROR_INVALID_PARAM);
    EXPECT_EQ(s3d_run_convergence(ctx.get(), l, w, r, 0, &state, &shift, &ratio),
              S3D_ERROR_INVALID_PARAM);
    EXPECT_EQ(ctx->state, S3D_STATE_READY);

    // A run already in progress.
    ctx->state = S3D_STATE_RUNNING;
    EXPECT_EQ(s3d_run_convergence(ctx.get(), l, w, r, w, &state, &shift, &ratio),
              S3D_ERROR_INVALID_STATE);
    EXPECT_EQ(s3d_run_convergence(ctx.get(), l, w - 1, r, w, &state, &shift, &ratio),
              S3D_ERROR_INVALID_STATE);
    EXPECT_EQ(ctx->state, S3D_STATE_RUNNING);
    ctx->state = S3D_STATE_READY;

    // Buffers released behind the context's back.
    s3d_free_internal_buffers(ctx.get());
    EXPECT_EQ(s3d_run_convergence(ctx.get(), l, w, r, w, &state, &shift, &ratio),
              S3D_ERROR_INVALID_STATE);
    EXPECT_EQ(ctx->state, S3D_STATE_READY);

    EXPECT_EQ(state, 77u);
    EXPECT_EQ(shift, 1.5f);
    EXPECT_EQ(ratio, 2.5f);

    // Configured again, it runs.
    ASSERT_EQ(configure_for(ctx.get(), s, 1), S3D_SUCCESS);
    LogCapture log;
    EXPECT_EQ(s3d_run_convergence(ctx.get(), l, w, r, w, &state, &shift, &ratio), S3D_SUCCESS);
}

// Copies a packed plane into rows of `stride` bytes, filling the padding with
// a value that would disturb the analysis if it were read.
std::vector<uint8_t> padded(const std::vector<uint8_t> &plane, uint32_t width, uint32_t height,
                            uint32_t stride) {
    std::vector<uint8_t> out(static_cast<size_t>(stride) * height, 0xFF);
    for (uint32_t y = 0; y < height; ++y) {
        std::memcpy(&out[static_cast<size_t>(y) * stride], &plane[static_cast<size_t>(y) * width],
                    width);
    }
    return out;
}

TEST(RunStrides, OnlyTheFirstInputWidthBytesOfEachRowAreUsed) {
    const scene::Scene &s = demo_scene();
    const std::vector<uint8_t> left = padded(s.left, s.width, s.height, s.width + 13);
    const std::vector<uint8_t> right = padded(s.right, s.width, s.height, s.width + 64);
    for (uint32_t full_height : {1u, 0u}) {
        SCOPED_TRACE(full_height);
        Context packed;
        Context strided;
        ASSERT_EQ(configure_for(packed.get(), s, full_height), S3D_SUCCESS);
        ASSERT_EQ(configure_for(strided.get(), s, full_height), S3D_SUCCESS);
        LogCapture log;
        const RunResult a = run_on(packed.get(), s);
        RunResult b;
        b.status = s3d_run_convergence(strided.get(), left.data(), s.width + 13, right.data(),
                                       s.width + 64, &b.range_state, &b.shift, &b.ratio);
        ASSERT_EQ(a.status, S3D_SUCCESS);
        ASSERT_EQ(b.status, S3D_SUCCESS);
        EXPECT_EQ(a.range_state, b.range_state);
        EXPECT_EQ(a.shift, b.shift);
        EXPECT_EQ(a.ratio, b.ratio);
        const size_t plane = size_t{packed->analysis_width} * packed->analysis_height;
        EXPECT_EQ(std::memcmp(packed->left_analysis, strided->left_analysis, plane), 0);
        EXPECT_EQ(std::memcmp(packed->right_analysis, strided->right_analysis, plane), 0);
    }
}

TEST(RunEndToEnd, WiderSearchFromTheDefaultsKeepsTheGeometry) {
    const scene::Scene &s = demo_scene();
    Context ctx;
    const s3d_params_t saved = s3d_default_params;
    s3d_default_params.search_range_pos = 2;
    s3d_default_params.adjust_3d_effect = 0.0f;
    const s3d_status_t status = configure_for(ctx.get(), s, 1);
    s3d_default_params = saved;
    ASSERT_EQ(status, S3D_SUCCESS);

    // Shifts -30 .. 1 now; the scene's disparities are unchanged, and with the
    // target at the lowest disparity the shift is minus the nearest plane's.
    LogCapture log;
    const RunResult r = run_on(ctx.get(), s);
    ASSERT_EQ(r.status, S3D_SUCCESS);
    EXPECT_NEAR(r.shift, s.expected_shift(0.0), kTolerance);
    EXPECT_NEAR(kept_range_pixels(ctx.get()), s.expected_range(), kTolerance);
}

}  // namespace
