// Configuration of a context for a frame size and a calibration: tunables,
// analysis size, rectifying homography and lookup, and every working buffer.
#include <cmath>
#include <cstdint>

#include "common/numeric.h"
#include "engine/context.h"
#include "parvex.h"
#include "rectify/correction.h"
#include "rectify/homography.h"
#include "rectify/lookup.h"

namespace {

// The lookup coordinates are centred as signed 16-bit values.
constexpr uint32_t kMaxFrameSide = 65535;
// Beyond this many candidate shifts the disparities (1/8 pixel) and the
// histogram's bin numbers no longer fit their 16-bit types.
constexpr uint32_t kMaxSearchShifts = 4095;
constexpr uint32_t kSubpixelScale = 8;

uint32_t analysis_height_for(uint32_t input_height, uint32_t full_height) {
    return full_height != 0 ? input_height : input_height >> 1;
}

void calculate_subsampling(s3d_context_t *ctx) {
    ctx->analysis_width = ctx->input_width;  // no horizontal subsampling
    ctx->analysis_height = analysis_height_for(ctx->input_height, ctx->full_height);
}

bool fits_32_bits(uint64_t bytes) { return bytes <= UINT32_MAX; }

// A tunable that is not a number or infinite would stay in the estimate's
// filter memory for good.
bool finite_tunables(const s3d_params_t &params) {
    return std::isfinite(params.display_distance) &&
           std::isfinite(params.acceptable_angular_disparity) &&
           std::isfinite(params.convergence_lpf_weight) && std::isfinite(params.adjust_3d_effect);
}

// Sizes the stages cannot work with, or whose buffer sizes would not fit
// the 32-bit byte counts: refused before anything changes.
bool acceptable(const s3d_config_t &config, const s3d_params_t &params) {
    if (config.width == 0 || config.height == 0) return false;
    if (config.width > kMaxFrameSide || config.height > kMaxFrameSide) return false;
    // The lookup and the warp need a pixel pair in both directions.
    const uint32_t analysis_height = analysis_height_for(config.height, config.full_height);
    if (config.width < 2 || analysis_height < 2) return false;

    const uint64_t shifts = uint64_t{params.search_range_neg} + params.search_range_pos;
    if (shifts == 0 || shifts > kMaxSearchShifts) return false;

    const uint64_t frame = uint64_t{config.width} * config.height;
    const uint64_t analysis = uint64_t{config.width} * analysis_height;
    return fits_32_bits(analysis) && fits_32_bits(4 * analysis) && fits_32_bits(frame) &&
           fits_32_bits(2 * frame) && fits_32_bits(2 * (shifts * kSubpixelScale + 1)) &&
           fits_32_bits(4 * shifts);
}

template <typename T>
T *allocate(uint32_t bytes) {
    return static_cast<T *>(lib3d_os_malloc(bytes));
}

}  // namespace

extern "C" {

void s3d_calculate_subsampling(s3d_context_t *ctx) {
    if (ctx == nullptr) return;
    calculate_subsampling(ctx);
}

s3d_status_t s3d_config(s3d_context_t *ctx, const s3d_config_t *config) {
    if (ctx == nullptr || config == nullptr || config->left_projection == nullptr ||
        config->right_projection == nullptr) {
        return S3D_ERROR_INVALID_PARAM;
    }
    // One read of the defaults: the extents that are checked are the ones copied.
    const s3d_params_t params = s3d_default_params;
    const bool usable = acceptable(*config, params) && finite_tunables(params);

    // Under the lock: a run or another configuration in progress owns the
    // buffers, so nothing changes. Otherwise this call claims the context
    // until it ends: every call that would meet the buffers or fields being
    // replaced (a run, a setter, a release, destruction, a configuration, the
    // correction matrix) is refused meanwhile.
    {
        parvex::engine::StateLock lock(ctx);
        if (parvex::engine::in_use(ctx)) return S3D_ERROR_INVALID_STATE;
        if (!usable) return S3D_ERROR_INVALID_PARAM;
        ctx->state = S3D_STATE_UNCONFIGURED | parvex::engine::kConfiguring;
    }

    // The context's first seven fields have the layout of s3d_params_t and
    // are replaced as one block.
    lib3d_os_memcpy(&ctx->search_range_neg, &params, sizeof params);

    ctx->input_width = config->width;
    ctx->input_height = config->height;
    ctx->full_height = config->full_height;

    lib3d_os_memcpy(ctx->left_projection, config->left_projection, sizeof ctx->left_projection);
    lib3d_os_memcpy(ctx->right_projection, config->right_projection, sizeof ctx->right_projection);

    parvex::rectify::norm_corr_matrix(ctx->left_projection, ctx->right_projection, ctx->norm_correction);
    calculate_subsampling(ctx);

    ctx->window.width = ctx->analysis_width;
    ctx->window.height = ctx->analysis_height;
    ctx->window.x = 0;
    ctx->window.y = 0;
    ctx->subpixel_scale = kSubpixelScale;

    // Every product fits in 32 bits: the sizes were checked above.
    const uint32_t frame = ctx->input_width * ctx->input_height;
    const uint32_t analysis = ctx->analysis_width * ctx->analysis_height;
    const uint32_t shifts = uint32_t{ctx->search_range_neg} + ctx->search_range_pos;
    const uint32_t steps =
        parvex::saturate_cast<uint32_t>(static_cast<float>(ctx->subpixel_scale) + 0.5f);

    parvex::engine::release_buffers(ctx);

    // All eleven are attempted, then kept all or none.
    ctx->left_analysis = allocate<uint8_t>(analysis);
    ctx->right_analysis = allocate<uint8_t>(analysis);
    ctx->edge_map = allocate<uint8_t>(frame);
    ctx->key_point_map = allocate<uint8_t>(frame);
    ctx->edge_strength = allocate<uint8_t>(frame);
    ctx->disparities = allocate<int16_t>(2 * frame);
    ctx->histogram = allocate<uint16_t>(2 * (shifts * steps + 1));
    ctx->match_costs = allocate<int32_t>(4 * shifts);
    ctx->lookup_x = allocate<uint32_t>(4 * analysis);
    ctx->lookup_y = allocate<uint32_t>(4 * analysis);
    ctx->right_rectified = allocate<uint8_t>(analysis);

    if (ctx->left_analysis == nullptr || ctx->right_analysis == nullptr ||
        ctx->edge_map == nullptr || ctx->key_point_map == nullptr ||
        ctx->edge_strength == nullptr || ctx->disparities == nullptr ||
        ctx->histogram == nullptr || ctx->match_costs == nullptr || ctx->lookup_x == nullptr ||
        ctx->lookup_y == nullptr || ctx->right_rectified == nullptr) {
        parvex::engine::release_buffers(ctx);
        parvex::engine::StateLock lock(ctx);
        ctx->state = S3D_STATE_UNCONFIGURED;
        return S3D_ERROR_NO_MEMORY;
    }

    parvex::rectify::correction_matrix(ctx->norm_correction, 1, 0, ctx->analysis_width,
                              ctx->analysis_height, ctx->correction);
    parvex::rectify::create_corr_lookup(ctx->correction, ctx->analysis_width, ctx->analysis_height, 0,
                               ctx->lookup_x, ctx->lookup_y);

    // READY only now, with the tables and every buffer complete.
    parvex::engine::StateLock lock(ctx);
    ctx->histogram_bins = ctx->subpixel_scale * shifts + 1;
    ctx->range_state = S3D_RANGE_NO_HISTORY;
    ctx->depth_ratio = 0.0f;
    ctx->state = S3D_STATE_READY;
    return S3D_SUCCESS;
}

}  // extern "C"
