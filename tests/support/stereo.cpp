/*
 * Wraps the library's configure and run calls so that a test passes a whole scene rather than
 * separate planes and matrices.
 */
#include "support/stereo.h"

namespace parvex::test {

s3d_status_t configure_for(s3d_context_t *ctx, const scene::Scene &scene, uint32_t full_height,
                           bool identical_projections) {
    s3d_config_t config{};
    config.width = scene.width;
    config.height = scene.height;
    config.full_height = full_height;
    config.left_projection = scene.left_projection.data();
    config.right_projection =
        identical_projections ? scene.left_projection.data() : scene.right_projection.data();
    return s3d_config(ctx, &config);
}

RunResult run_on(s3d_context_t *ctx, const scene::Scene &scene) {
    RunResult result;
    // The planes are packed, so the width serves as the stride too. Outputs the run does not write
    // keep the marker values from RunResult, which lets a test detect that.
    result.status = s3d_run_convergence(ctx, scene.left.data(), scene.width, scene.right.data(),
                                        scene.width, &result.range_state, &result.shift,
                                        &result.ratio);
    return result;
}

uint32_t locked_state(s3d_context_t *ctx) {
    lib3d_os_mutex_lock(&ctx->lock);
    // Copied out while the lock is held, so nothing shared is read after the unlock.
    const uint32_t state = ctx->state;
    lib3d_os_mutex_unlock(&ctx->lock);
    return state;
}

Context::Context() { s3d_create(&ctx_); }
Context::~Context() { s3d_destroy(ctx_); }

}  // namespace parvex::test

