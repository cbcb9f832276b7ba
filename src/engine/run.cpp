// The per-frame run, which chains the stages, and the abort handshake.
//
// The lock guards `state` alone. It is held only around state tests and
// transitions, never while a stage works; no function holds it while taking
// another lock.
#include <cstddef>
#include <cstdint>

#include "parvex.h"

namespace {

bool has_buffers(const s3d_context_t *ctx) {
    return ctx->left_analysis != nullptr && ctx->right_analysis != nullptr &&
           ctx->edge_map != nullptr && ctx->key_point_map != nullptr &&
           ctx->edge_strength != nullptr && ctx->disparities != nullptr &&
           ctx->histogram != nullptr && ctx->match_costs != nullptr && ctx->lookup_x != nullptr &&
           ctx->lookup_y != nullptr && ctx->right_rectified != nullptr;
}

// READY to RUNNING under the lock. A READY context whose buffers the caller
// released with s3d_free_internal_buffers cannot run either.
s3d_status_t start(s3d_context_t *ctx) {
    lib3d_os_mutex_lock(&ctx->lock);
    const bool ready = ctx->state == S3D_STATE_READY && has_buffers(ctx);
    if (ready) ctx->state = S3D_STATE_RUNNING;
    lib3d_os_mutex_unlock(&ctx->lock);
    return ready ? S3D_SUCCESS : S3D_ERROR_INVALID_STATE;
}

void finish(s3d_context_t *ctx) {
    lib3d_os_mutex_lock(&ctx->lock);
    ctx->state = S3D_STATE_READY;  // also discards a request that came too late
    lib3d_os_mutex_unlock(&ctx->lock);
}

void copy_rows(const uint8_t *src, uint32_t stride, uint8_t *dst, uint32_t width, uint32_t height) {
    for (uint32_t r = 0; r < height; ++r) {
        lib3d_os_memcpy(dst + static_cast<size_t>(r) * width, src + static_cast<size_t>(r) * stride,
                        width);
    }
}

}  // namespace

extern "C" {

s3d_status_t s3d_run_convergence(s3d_context_t *ctx, const uint8_t *left, uint32_t left_stride,
                                 const uint8_t *right, uint32_t right_stride,
                                 uint32_t *out_range_state, float *out_shift, float *out_ratio) {
    if (ctx == nullptr || left == nullptr || right == nullptr || out_range_state == nullptr ||
        out_shift == nullptr || out_ratio == nullptr) {
        return S3D_ERROR_INVALID_PARAM;
    }
    // A stride below the width cannot describe a plane of input_width columns.
    if (left_stride < ctx->input_width || right_stride < ctx->input_width) {
        return S3D_ERROR_INVALID_PARAM;
    }
    const s3d_status_t started = start(ctx);
    if (started != S3D_SUCCESS) return started;

    const uint32_t width = ctx->analysis_width;
    const uint32_t height = ctx->analysis_height;
    if (width == ctx->input_width && height == ctx->input_height) {
        copy_rows(left, left_stride, ctx->left_analysis, width, height);
        copy_rows(right, right_stride, ctx->right_analysis, width, height);
    } else {
        // With the sizes configuration sets the size test always passes.
        s3d_subsample_image(left, ctx->left_analysis, ctx->input_width, ctx->input_height,
                            left_stride, width, height);
        s3d_subsample_image(right, ctx->right_analysis, ctx->input_width, ctx->input_height,
                            right_stride, width, height);
    }
    if (s3d_process_abort(ctx)) return S3D_ERROR_ABORTED;

    s3d_corr_analysis_img(ctx->right_analysis, width, height, ctx->lookup_x, ctx->lookup_y,
                          ctx->right_rectified);
    if (s3d_process_abort(ctx)) return S3D_ERROR_ABORTED;

    s3d_get_key_points(ctx, ctx->left_analysis, &ctx->edge_map);
    if (s3d_process_abort(ctx)) return S3D_ERROR_ABORTED;

    s3d_prune_key_points(ctx, &ctx->edge_map);
    if (s3d_process_abort(ctx)) return S3D_ERROR_ABORTED;

    s3d_get_disparity_vectors(ctx, ctx->left_analysis, ctx->right_rectified);
    if (s3d_process_abort(ctx)) return S3D_ERROR_ABORTED;

    s3d_process_disparity(ctx);

    *out_range_state = ctx->range_state;
    *out_shift = ctx->shift / static_cast<float>(ctx->subpixel_scale);
    *out_ratio = ctx->depth_ratio;
    finish(ctx);
    return S3D_SUCCESS;
}

s3d_status_t s3d_abort(s3d_context_t *ctx) {
    if (ctx == nullptr) return S3D_ERROR_INVALID_PARAM;
    lib3d_os_mutex_lock(&ctx->lock);
    const bool running = ctx->state == S3D_STATE_RUNNING || ctx->state == S3D_STATE_ABORTING;
    if (running) ctx->state = S3D_STATE_ABORTING;
    lib3d_os_mutex_unlock(&ctx->lock);
    return running ? S3D_SUCCESS : S3D_ERROR_NOT_RUNNING;
}

int s3d_process_abort(s3d_context_t *ctx) {
    lib3d_os_mutex_lock(&ctx->lock);
    const bool requested = ctx->state == S3D_STATE_ABORTING;
    if (requested) ctx->state = S3D_STATE_READY;
    lib3d_os_mutex_unlock(&ctx->lock);
    return requested ? 1 : 0;
}

}  // extern "C"
