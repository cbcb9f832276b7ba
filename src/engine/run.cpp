// The per-frame run, which chains the stages, and the abort handshake.
//
// The lock guards `state` alone. It is held only around state tests and
// transitions, never while a stage works; no function holds it while taking
// another lock.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "convergence/estimate.h"
#include "disparity/stages.h"
#include "engine/context.h"
#include "engine/run_hook.h"
#include "parvex.h"
#include "rectify/warp.h"

namespace {

std::atomic<parvex::engine::RunHook> run_hook{nullptr};

void reach(s3d_context_t *ctx, int position) {
    const parvex::engine::RunHook hook = run_hook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(ctx, position);
}

// A checkpoint between two stages: true when it consumed an abort request.
bool checkpoint(s3d_context_t *ctx, int position) {
    reach(ctx, position);
    return parvex::engine::process_abort(ctx);
}

bool has_buffers(const s3d_context_t *ctx) {
    return ctx->left_analysis != nullptr && ctx->right_analysis != nullptr &&
           ctx->edge_map != nullptr && ctx->key_point_map != nullptr &&
           ctx->edge_strength != nullptr && ctx->disparities != nullptr &&
           ctx->histogram != nullptr && ctx->match_costs != nullptr && ctx->lookup_x != nullptr &&
           ctx->lookup_y != nullptr && ctx->right_rectified != nullptr;
}

// READY to RUNNING under the lock, the state tested before the strides. A
// READY context whose buffers the caller released with
// s3d_free_internal_buffers cannot run either.
s3d_status_t start(s3d_context_t *ctx, uint32_t left_stride, uint32_t right_stride) {
    parvex::engine::StateLock lock(ctx);
    if (ctx->state != S3D_STATE_READY || !has_buffers(ctx)) return S3D_ERROR_INVALID_STATE;
    // A stride below the width cannot describe a plane of input_width columns.
    if (left_stride < ctx->input_width || right_stride < ctx->input_width) {
        return S3D_ERROR_INVALID_PARAM;
    }
    ctx->state = S3D_STATE_RUNNING;
    return S3D_SUCCESS;
}

void finish(s3d_context_t *ctx) {
    parvex::engine::StateLock lock(ctx);
    ctx->state = S3D_STATE_READY;  // also discards a request that came too late
}

void copy_rows(const uint8_t *src, uint32_t stride, uint8_t *dst, uint32_t width, uint32_t height) {
    for (uint32_t r = 0; r < height; ++r) {
        lib3d_os_memcpy(dst + static_cast<size_t>(r) * width, src + static_cast<size_t>(r) * stride,
                        width);
    }
}

}  // namespace

namespace parvex::engine {

bool process_abort(s3d_context_t *ctx) {
    StateLock lock(ctx);
    if (ctx->state != S3D_STATE_ABORTING) return false;
    ctx->state = S3D_STATE_READY;
    return true;
}

void set_run_hook(RunHook hook) { run_hook.store(hook, std::memory_order_release); }

}  // namespace parvex::engine

extern "C" {

s3d_status_t s3d_run_convergence(s3d_context_t *ctx, const uint8_t *left, uint32_t left_stride,
                                 const uint8_t *right, uint32_t right_stride,
                                 uint32_t *out_range_state, float *out_shift, float *out_ratio) {
    if (ctx == nullptr || left == nullptr || right == nullptr || out_range_state == nullptr ||
        out_shift == nullptr || out_ratio == nullptr) {
        return S3D_ERROR_INVALID_PARAM;
    }
    const s3d_status_t started = start(ctx, left_stride, right_stride);
    if (started != S3D_SUCCESS) return started;

    const uint32_t width = ctx->analysis_width;
    const uint32_t height = ctx->analysis_height;
    if (width == ctx->input_width && height == ctx->input_height) {
        copy_rows(left, left_stride, ctx->left_analysis, width, height);
        copy_rows(right, right_stride, ctx->right_analysis, width, height);
    } else {
        // With the sizes configuration sets the size test always passes.
        parvex::disparity::subsample_image(left, ctx->left_analysis, ctx->input_width,
                                           ctx->input_height, left_stride, width, height);
        parvex::disparity::subsample_image(right, ctx->right_analysis, ctx->input_width,
                                           ctx->input_height, right_stride, width, height);
    }
    if (checkpoint(ctx, 1)) return S3D_ERROR_ABORTED;

    parvex::rectify::corr_analysis_img(ctx->right_analysis, width, height, ctx->lookup_x, ctx->lookup_y,
                              ctx->right_rectified);
    if (checkpoint(ctx, 2)) return S3D_ERROR_ABORTED;

    parvex::disparity::get_key_points(ctx, ctx->left_analysis, &ctx->edge_map);
    if (checkpoint(ctx, 3)) return S3D_ERROR_ABORTED;

    parvex::disparity::prune_key_points(ctx, &ctx->edge_map);
    if (checkpoint(ctx, 4)) return S3D_ERROR_ABORTED;

    parvex::disparity::get_disparity_vectors(ctx, ctx->left_analysis, ctx->right_rectified);
    if (checkpoint(ctx, 5)) return S3D_ERROR_ABORTED;

    parvex::convergence::process_disparity(ctx);
    reach(ctx, parvex::engine::kLastRunHookPosition);

    *out_range_state = ctx->range_state;
    *out_shift = ctx->shift / static_cast<float>(ctx->subpixel_scale);
    *out_ratio = ctx->depth_ratio;
    finish(ctx);
    return S3D_SUCCESS;
}

s3d_status_t s3d_abort(s3d_context_t *ctx) {
    if (ctx == nullptr) return S3D_ERROR_INVALID_PARAM;
    parvex::engine::StateLock lock(ctx);
    if (!parvex::engine::run_in_progress(ctx)) return S3D_ERROR_NOT_RUNNING;
    ctx->state = S3D_STATE_ABORTING;
    return S3D_SUCCESS;
}

int s3d_process_abort(s3d_context_t *ctx) { return parvex::engine::process_abort(ctx) ? 1 : 0; }

}  // extern "C"
