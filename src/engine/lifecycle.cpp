// Creation, destruction and buffer release of a context.
#include "parvex.h"

#include "engine/context.h"
#include "os/log.h"

namespace {

template <typename T>
void release(T *&buffer) {
    if (buffer != nullptr) {
        lib3d_os_free(buffer);
        buffer = nullptr;
    }
}

}  // namespace

namespace parvex::engine {

void release_buffers(s3d_context_t *ctx) {
    release(ctx->edge_map);
    release(ctx->key_point_map);
    release(ctx->edge_strength);
    release(ctx->disparities);
    release(ctx->histogram);
    release(ctx->match_costs);
    release(ctx->lookup_x);
    release(ctx->lookup_y);
    release(ctx->right_rectified);
    release(ctx->left_analysis);
    release(ctx->right_analysis);
}

}  // namespace parvex::engine

extern "C" {

s3d_status_t s3d_get_version(float *version, float *api_version) {
    // A null pointer is skipped rather than written through.
    if (version != nullptr) *version = 1.2f;
    if (api_version != nullptr) *api_version = 1.2f;
    return S3D_SUCCESS;
}

s3d_status_t s3d_create(s3d_context_t **handle) {
    PARVEX_LOG("%s: In\n", "s3d_create");
    if (handle == nullptr) return S3D_ERROR_GENERAL;

    *handle = static_cast<s3d_context_t *>(lib3d_os_malloc(sizeof(s3d_context_t)));
    s3d_context_t *ctx = *handle;
    if (ctx == nullptr) return S3D_ERROR_GENERAL;

    // Zero bytes make every pointer null, every number zero, the state
    // UNCONFIGURED and the range state NO_HISTORY.
    lib3d_os_memset(ctx, 0, sizeof(s3d_context_t));
    ctx->state = S3D_STATE_UNCONFIGURED;
    lib3d_os_mutex_init(&ctx->lock);
    return S3D_SUCCESS;
}

s3d_status_t s3d_destroy(s3d_context_t *ctx) {
    if (ctx == nullptr) return S3D_ERROR_INVALID_PARAM;
    {
        // A run or a configuration in progress still uses the context: it stays.
        parvex::engine::StateLock lock(ctx);
        if (parvex::engine::in_use(ctx)) return S3D_ERROR_INVALID_STATE;
    }
    parvex::engine::release_buffers(ctx);
    lib3d_os_mutex_destroy(&ctx->lock);
    lib3d_os_free(ctx);
    return S3D_SUCCESS;
}

void s3d_free_internal_buffers(s3d_context_t *ctx) {
    // A null context has nothing to release.
    if (ctx == nullptr) return;
    // Released under the lock, so that no run or configuration can start on
    // them meanwhile; one in progress keeps them.
    parvex::engine::StateLock lock(ctx);
    if (parvex::engine::in_use(ctx)) return;
    parvex::engine::release_buffers(ctx);
}

}  // extern "C"
