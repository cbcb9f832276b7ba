// Tuning between runs: five parameters of the estimate, the analysis window
// and the depth-range history. The setters store values only; the next run
// reads them. Each tests the state and stores under the context's lock, so a
// run cannot start halfway through, and one in progress refuses them.
#include <cmath>
#include <cstdint>

#include "common/numeric.h"
#include "engine/context.h"
#include "parvex.h"

namespace {

using parvex::engine::StateLock;

s3d_status_t store(s3d_context_t *ctx, uint32_t s3d_context_t::*field, uint32_t value) {
    if (ctx == nullptr) return S3D_ERROR_INVALID_PARAM;
    StateLock lock(ctx);
    if (ctx->state != S3D_STATE_READY) return S3D_ERROR_INVALID_STATE;
    ctx->*field = value;
    return S3D_SUCCESS;
}

// A value that is not a number or infinite would stay in the estimate's
// filter memory for good: refused after the state test.
s3d_status_t store(s3d_context_t *ctx, float s3d_context_t::*field, float value) {
    if (ctx == nullptr) return S3D_ERROR_INVALID_PARAM;
    StateLock lock(ctx);
    if (ctx->state != S3D_STATE_READY) return S3D_ERROR_INVALID_STATE;
    if (!std::isfinite(value)) return S3D_ERROR_INVALID_PARAM;
    ctx->*field = value;
    return S3D_SUCCESS;
}

}  // namespace

extern "C" {

s3d_status_t s3d_set_display_angle_of_view(s3d_context_t *ctx, uint32_t degrees) {
    return store(ctx, &s3d_context_t::display_angle_of_view, degrees);
}

s3d_status_t s3d_set_display_distance(s3d_context_t *ctx, float distance) {
    return store(ctx, &s3d_context_t::display_distance, distance);
}

s3d_status_t s3d_set_acceptable_angular_disparity(s3d_context_t *ctx, float degrees) {
    return store(ctx, &s3d_context_t::acceptable_angular_disparity, degrees);
}

s3d_status_t s3d_set_convergence_lpf_weight(s3d_context_t *ctx, float weight) {
    return store(ctx, &s3d_context_t::convergence_lpf_weight, weight);
}

s3d_status_t s3d_adjust_3d_effect(s3d_context_t *ctx, float effect) {
    return store(ctx, &s3d_context_t::adjust_3d_effect, effect);
}

s3d_status_t s3d_set_active_analysis_window(s3d_context_t *ctx, const s3d_window_t *window) {
    if (ctx == nullptr) return S3D_ERROR_INVALID_PARAM;
    StateLock lock(ctx);
    if (ctx->state != S3D_STATE_READY) return S3D_ERROR_INVALID_STATE;
    if (window == nullptr) return S3D_ERROR_INVALID_PARAM;

    // Bounds in 64 bits: a window starting near 2^32 must not wrap inside.
    if (static_cast<uint64_t>(window->x) + window->width > ctx->input_width ||
        static_cast<uint64_t>(window->y) + window->height > ctx->input_height) {
        return S3D_ERROR_INVALID_PARAM;
    }

    // Columns: input to analysis pixels by the width ratio, which is 1 since
    // the width is never subsampled.
    const float fx = static_cast<float>(ctx->analysis_width) / static_cast<float>(ctx->input_width);
    const uint32_t width = parvex::saturate_cast<uint32_t>(static_cast<float>(window->width) * fx);
    const uint32_t x = parvex::saturate_cast<uint32_t>(static_cast<float>(window->x) * fx);

    // Rows: unchanged at full height. With vertical subsampling analysis row r
    // averages input rows 2r and 2r + 1, so the window keeps the analysis rows
    // that cover the requested input rows (input rows 100 to 299 become
    // analysis rows 50 to 149).
    uint32_t y = window->y;
    uint32_t height = window->height;
    if (ctx->analysis_height != ctx->input_height) {
        y = window->y >> 1;
        height = height == 0 ? 0
                             : static_cast<uint32_t>(
                                   ((static_cast<uint64_t>(window->y) + window->height - 1) >> 1) -
                                   y + 1);
    }

    ctx->window.width = width;
    ctx->window.height = height;
    ctx->window.x = x;
    ctx->window.y = y;
    return S3D_SUCCESS;
}

s3d_status_t s3d_reset_history(s3d_context_t *ctx) {
    if (ctx == nullptr) return S3D_ERROR_INVALID_PARAM;
    // Any state but a run in progress, whose estimate reads and writes it.
    StateLock lock(ctx);
    if (parvex::engine::run_in_progress(ctx)) return S3D_ERROR_INVALID_STATE;
    ctx->range_state = S3D_RANGE_NO_HISTORY;
    return S3D_SUCCESS;
}

}  // extern "C"
