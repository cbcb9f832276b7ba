// The convergence estimate: trims the disparity histogram, places the
// zero-disparity target in the kept range, low-pass filters shift and range
// while the range is within the comfort limit, and applies the hysteresis.
//
// Every floating-point step is a single-precision operation on its own line
// or in an expression whose order is the intended one; the build forbids
// contraction into fused multiply-adds.
#include <cstdint>

#include "common/numeric.h"
#include "convergence/estimate.h"
#include "os/log.h"
#include "parvex.h"

namespace {

constexpr float kTrimFraction = 0.05f;
constexpr float kEnterFactor = 0.9f;
constexpr float kLeaveFactor = 1.1f;
constexpr float kNoRatio = -1.0f;

// Empties bins from one end until thr counts are gone; the bin at which the
// running total passes thr keeps its counts above thr. The walk from the high
// end never reaches bin 0.
void trim(uint16_t *histogram, uint32_t bins, int64_t thr, bool from_low_end) {
    int64_t acc = 0;
    uint32_t b = from_low_end ? 0 : bins - 1;
    while (acc <= thr && (from_low_end ? b < bins : b != 0)) {
        acc += histogram[b];
        const int64_t keep = acc - thr;
        // keep never exceeds the bin's own count, because acc <= thr before it.
        histogram[b] = static_cast<uint16_t>(keep > 0 ? keep : 0);
        if (from_low_end) {
            ++b;
        } else {
            --b;
        }
    }
}

}  // namespace

namespace parvex::convergence {

int32_t max_disparity(const s3d_context_t *ctx) {
    const float a = ctx->acceptable_angular_disparity * static_cast<float>(ctx->window.width);
    const float b = a * static_cast<float>(ctx->subpixel_scale);
    const float c = b / static_cast<float>(ctx->display_angle_of_view);
    // A display angle of 0 gives +infinity and so the largest limit; 0 / 0 gives 0.
    return parvex::saturate_cast<int32_t>(c);
}

void process_disparity(s3d_context_t *ctx) {
    uint16_t *const h = ctx->histogram;
    const uint32_t bins = ctx->histogram_bins;

    // With the extents that configuration admits the total always fits in 32
    // bits; it is summed wider so that a hand-made context cannot overflow it.
    int64_t total = 0;
    for (uint32_t b = 0; b < bins; ++b) total += h[b];
    const int32_t sum = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
    const int32_t thr = parvex::saturate_cast<int32_t>(static_cast<float>(sum) * kTrimFraction);

    // An empty histogram has nothing to trim and no extent (a hand-made
    // context could have no bins at all).
    uint32_t first = bins;
    uint32_t last = 0;
    if (bins > 0) {
        trim(h, bins, thr, true);
        trim(h, bins, thr, false);
        for (uint32_t b = 0; b < bins; ++b) {
            if (h[b] != 0) {
                first = b;
                break;
            }
        }
        for (uint32_t b = bins - 1; b >= 1; --b) {
            if (h[b] != 0) {
                last = b;
                break;
            }
        }
    }

    if (first > last) {
        ctx->range_state = S3D_RANGE_EXCEEDED;
        ctx->depth_ratio = kNoRatio;
        PARVEX_LOG("s3d_process_disparity: Unexpected: min > max. Probably no key-points found\n");
        return;
    }

    ctx->max_disparity = max_disparity(ctx);
    const int32_t min = static_cast<int32_t>(static_cast<int64_t>(first) -
                                             static_cast<int64_t>(ctx->search_range_neg) *
                                                 static_cast<int64_t>(ctx->subpixel_scale));
    float range = static_cast<float>(last - first);
    const float offset = ctx->adjust_3d_effect * range;
    const float raw = -(static_cast<float>(min) + offset);

    if (ctx->range_state == S3D_RANGE_WITHIN) {
        const float w = ctx->convergence_lpf_weight;
        const float rest = 1.0f - w;
        const float old_shift = ctx->prev_shift * w;
        const float new_shift = rest * raw;
        ctx->shift = old_shift + new_shift;
        const float old_range = ctx->prev_range * w;
        const float new_range = rest * range;
        range = old_range + new_range;
    } else {
        ctx->shift = raw;
    }

    PARVEX_LOG("After adjustment, Range: %d & Right Shift: %d\n", parvex::saturate_cast<int>(range),
               parvex::saturate_cast<int>(ctx->shift));

    ctx->prev_shift = ctx->shift;
    ctx->prev_range = range;

    const float limit = static_cast<float>(ctx->max_disparity);
    if (ctx->range_state == S3D_RANGE_WITHIN) {
        if (limit * kLeaveFactor < range) ctx->range_state = S3D_RANGE_EXCEEDED;
    } else if (ctx->range_state == S3D_RANGE_NO_HISTORY || ctx->range_state == S3D_RANGE_EXCEEDED) {
        if (limit * kEnterFactor > range) ctx->range_state = S3D_RANGE_WITHIN;
    }

    if (ctx->range_state == S3D_RANGE_WITHIN) {
        const float ratio = range / limit;
        // A limit that fell to 0 while WITHIN keeps the state only for a range
        // of 0: report that as 0, not as 0 / 0. A range that is not a number
        // (only from a weight that is not one) has no ratio at all.
        if (ratio != ratio) {
            ctx->depth_ratio = range == 0.0f ? 0.0f : kNoRatio;
        } else {
            ctx->depth_ratio = ratio;
        }
    } else {
        ctx->depth_ratio = kNoRatio;
    }
}

}  // namespace parvex::convergence

extern "C" {

int32_t s3d_get_max_disparity(const s3d_context_t *ctx) {
    return parvex::convergence::max_disparity(ctx);
}

void s3d_process_disparity(s3d_context_t *ctx) { parvex::convergence::process_disparity(ctx); }

}  // extern "C"
