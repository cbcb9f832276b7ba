// Block matching of key points against the rectified right plane, with
// sub-pixel refinement, and the disparity histogram.
#include <cstddef>
#include <cstdint>

#include "disparity/stages.h"
#include "kernels/kernels.h"
#include "kernels/table.h"
#include "parvex.h"

namespace {

// The matcher for one key point.
int32_t match_key_point(s3d_context_t *ctx, const uint8_t *left, const uint8_t *right,
                        int16_t *disparity, decltype(parvex::kernels::Table::match_costs) costs_of) {
    // s3d_config sizes match_costs for neg + pos entries, one per candidate shift, so both ranges
    // must still be the configured ones here.
    const uint16_t neg = ctx->search_range_neg;
    const uint16_t pos = ctx->search_range_pos;
    const uint32_t count = uint32_t{neg} + pos;
    // The costs go into the context's one scratch buffer and select_disparity reads them back from
    // there, so two calls on the same context must not overlap. The analysis width serves as the
    // stride because the planes are packed.
    costs_of(left, right, ctx->analysis_width, neg, pos, ctx->match_costs);
    const bool matched = parvex::kernels::select_disparity(
        ctx->match_costs, count, neg, static_cast<uint16_t>(ctx->subpixel_scale), disparity);
    return matched ? 1 : 0;
}

}  // namespace

namespace parvex::disparity {

int32_t find_smallest_mse(s3d_context_t *ctx, const uint8_t *left, const uint8_t *right,
                          int16_t *disparity) {
    return match_key_point(ctx, left, right, disparity, kernels::table().match_costs);
}

// Needs key_point_map already pruned for this frame.
void get_disparity_vectors(s3d_context_t *ctx, const uint8_t *left, const uint8_t *right) {
    const uint16_t neg = ctx->search_range_neg;
    const uint16_t pos = ctx->search_range_pos;
    // The initialiser is positional: neighbours such as neg and pos share a type, so swapping them
    // would still compile.
    const kernels::MatchJob job{left,
                       right,
                       ctx->key_point_map,
                       ctx->analysis_width,
                       ctx->analysis_height,
                       neg,
                       pos,
                       static_cast<uint16_t>(ctx->subpixel_scale),
                       ctx->window.x,
                       ctx->window.y,
                       ctx->window.width,
                       ctx->window.height,
                       ctx->disparities,
                       ctx->match_costs};
    const size_t count = kernels::table().match_key_points(job);

    // process_disparity trims the counts in place, so they restart from zero on each call. Bins
    // are 16 bits wide, hence the factor 2: 40 shifts at scale 8 give 321 bins and 642 bytes.
    if (ctx->histogram_bins != 0) {
        lib3d_os_memset(ctx->histogram, 0, static_cast<size_t>(ctx->histogram_bins) * 2);
    }
    // process_disparity later reads bin b as disparity b - neg * scale; with neg 10 and scale 8,
    // bin 80 stands for zero disparity.
    kernels::accumulate_histogram(ctx->disparities, count, neg, pos,
                           static_cast<uint16_t>(ctx->subpixel_scale), ctx->histogram,
                           ctx->histogram_bins);
}

}  // namespace parvex::disparity

extern "C" {

int32_t s3d_find_smallest_mse(s3d_context_t *ctx, const uint8_t *left, const uint8_t *right,
                              int16_t *disparity) {
    return parvex::disparity::find_smallest_mse(ctx, left, right, disparity);
}

void s3d_get_disparity_vectors(s3d_context_t *ctx, const uint8_t *left, const uint8_t *right) {
    parvex::disparity::get_disparity_vectors(ctx, left, right);
}

}  // extern "C"
