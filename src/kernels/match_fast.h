// Pieces shared by the plain collector and the fast matchers: the scan area,
// the window test, the per-key-point collector over any cost kernel, and the
// exact integer steps of the fast matchers (their 16-bit cost layout, the
// decision on saturated costs and the division-free refinement).
#ifndef PARVEX_KERNELS_MATCH_FAST_H
#define PARVEX_KERNELS_MATCH_FAST_H

#include <cstddef>
#include <cstdint>

#include "kernels/kernels.h"
#include "kernels/match_rules.h"
#include "kernels/pixel_rules.h"

namespace parvex::kernels {

// Rows first_row .. last_row and columns first_col .. last_col, inclusive,
// so that the 7 x 7 block and every shifted copy stay inside both planes;
// empty when last < first.
struct ScanArea {
    int64_t first_row, last_row, first_col, last_col;
};
inline ScanArea scan_area(const MatchJob &job) {
    return {3, int64_t{job.height} - 4, int64_t{job.neg} + 3, int64_t{job.width} - job.pos - 4};
}

// Written so that it cannot wrap: a zero width or height admits nothing,
// wherever the window lies.
inline bool inside_window(const MatchJob &job, uint32_t x, uint32_t y) {
    return x >= job.window_x && x - job.window_x < job.window_width && y >= job.window_y &&
           y - job.window_y < job.window_height;
}

using CostKernel = void (*)(const uint8_t *left, const uint8_t *right, uint32_t stride, uint32_t neg,
                            uint32_t pos, int32_t *costs);

// The collector one key point at a time: costs_of into job.costs, then the
// plain selection. Any range and scale.
size_t match_each_key_point(const MatchJob &job, CostKernel costs_of);
// The same over rows first_row .. last_row of the scan area, appending from
// entry `collected`; returns the new count.
size_t match_rows(const MatchJob &job, CostKernel costs_of, int64_t first_row, int64_t last_row,
                  size_t collected);

namespace fast {

// The fast matchers keep a key point's costs in 32 unsigned 16-bit lanes,
// saturated at 65535, in two groups of 16 shifts: lanes 0 .. 15 hold shifts
// 0 .. 15 of the range, lanes 16 .. 31 the last 16 shifts (count - 16 ..
// count - 1), so that no read reaches past the range whatever its width
// from 16 to 32. Other ranges, and scales other than 8, take
// match_each_key_point.
constexpr uint32_t kMinShifts = 16;
constexpr uint32_t kMaxShifts = 32;
constexpr uint16_t kScale = 8;
constexpr uint16_t kSaturated = 65535;

inline uint32_t lane_of_shift(uint32_t shift, uint32_t count) { return shift < 16 ? shift : shift + 32 - count; }

inline bool takes_fast_path(const MatchJob &job) {
    const uint32_t count = uint32_t{job.neg} + job.pos;
    return job.scale == kScale && count >= kMinShifts && count <= kMaxShifts;
}

// The exact cost of one shift (candidate index `shift`), as the plain kernel
// computes it.
inline int32_t exact_cost(const uint8_t *left, const uint8_t *right, uint32_t stride, uint32_t neg,
                          uint32_t shift) {
    return scalar::block_cost(left, right, static_cast<ptrdiff_t>(stride),
                              static_cast<ptrdiff_t>(shift) - static_cast<ptrdiff_t>(neg));
}

// The sub-pixel step h of the refinement at scale 8 without a division.
// With |prev - next| <= denom, (8 (prev - next) / denom) / 2, both divisions
// truncating, is the count of k in 1 .. 4 with k x denom <= 4 |prev - next|,
// with the sign of prev - next.
inline int32_t refine_eighths(int32_t prev, int32_t next, int32_t best) {
    const int64_t denom = int64_t{prev} + next - 2 * int64_t{best};
    if (denom == 0) return 0;
    const int64_t diff = int64_t{prev} - next;
    const int64_t four = 4 * (diff < 0 ? -diff : diff);
    const int32_t h = (denom <= four) + (2 * denom <= four) + (3 * denom <= four) + (4 * denom <= four);
    return diff < 0 ? -h : h;
}

// The most key points whose costs a fast collector selects on at once (an
// instruction set's batch, 16 or 32).
constexpr uint32_t kMaxBatch = 32;

// The sequential best / second-best rule run over the saturated costs of up
// to kMaxBatch key points at once: entry k of each array belongs to key
// point k.
struct Selection {
    uint16_t best[kMaxBatch], best_index[kMaxBatch], second[kMaxBatch], second_index[kMaxBatch];
};

// The decision and refinement of key point k from its selection over
// saturated costs, exactly as the plain selection decides on the exact
// costs. Saturation keeps every decision: an accepted best is at most
// match::kMaxAcceptedCost, the ambiguity bound stays below 65535 there (see
// match_rules.h), and the costs below 65535 are exact; a neighbour that
// saturated is recomputed in 32 bits.
// The refined disparity of key point k, whose best was accepted, from the
// exact costs of the best's neighbours.
inline int16_t refined_disparity(const Selection &s, uint32_t k, uint16_t neg, int32_t prev, int32_t next) {
    const int32_t base = kScale * (static_cast<int32_t>(s.best_index[k]) - int32_t{neg});
    return static_cast<int16_t>(base + refine_eighths(prev, next, s.best[k]));
}

inline bool finish_match(const Selection &s, uint32_t k, const uint16_t *lanes, uint32_t count, uint16_t neg,
                         const uint8_t *left, const uint8_t *right, uint32_t stride, int16_t *disparity) {
    const uint32_t bi = s.best_index[k];
    if (!match::accepted(s.best[k], s.second[k], bi, s.second_index[k])) return false;
    const uint32_t pi = match::prev_index(bi);
    const uint32_t ni = match::next_index(bi, count);
    int32_t prev = lanes[lane_of_shift(pi, count)];
    int32_t next = lanes[lane_of_shift(ni, count)];
    if (prev == kSaturated) prev = exact_cost(left, right, stride, neg, pi);
    if (next == kSaturated) next = exact_cost(left, right, stride, neg, ni);
    *disparity = refined_disparity(s, k, neg, prev, next);
    return true;
}

// The plain selection over kMaxBatch key points' saturated costs (the lane
// layout above), one at a time: the reference of the vector selections.
inline void select_each(const uint16_t (*costs)[kMaxShifts], uint32_t count, Selection *s) {
    for (uint32_t k = 0; k < kMaxBatch; ++k) {
        uint16_t best = kSaturated, second = kSaturated, bi = 0, si = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint16_t c = costs[k][lane_of_shift(i, count)];
            if (c < best) {
                best = c;
                bi = static_cast<uint16_t>(i);
            } else if (c > best && c < second) {
                second = c;
                si = static_cast<uint16_t>(i);
            }
        }
        s->best[k] = best;
        s->best_index[k] = bi;
        s->second[k] = second;
        s->second_index[k] = si;
    }
}

// The selection and the decision of a batch: bit k of `matched` set
// when key point k matched with disparity[k]; bit k of `recheck` set when
// it passed the best and ambiguity tests but a neighbour of its best cost
// saturated, so that finish_match must decide it.
struct Decision {
    Selection selection;
    int16_t disparity[kMaxBatch];
    uint32_t matched, recheck;
};
static_assert(kMaxBatch <= 32, "a batch's bits fit Decision::matched");

// The reference of the vector decisions, over kMaxBatch key points.
inline void decide_each(const uint16_t (*costs)[kMaxShifts], uint32_t count, uint16_t neg, Decision *d) {
    select_each(costs, count, &d->selection);
    d->matched = d->recheck = 0;
    for (uint32_t k = 0; k < kMaxBatch; ++k) {
        d->disparity[k] = 0;
        const Selection &s = d->selection;
        const uint32_t bi = s.best_index[k];
        if (!match::accepted(s.best[k], s.second[k], bi, s.second_index[k])) continue;
        const uint16_t prev = costs[k][lane_of_shift(match::prev_index(bi), count)];
        const uint16_t next = costs[k][lane_of_shift(match::next_index(bi, count), count)];
        if (prev == kSaturated || next == kSaturated) {
            d->recheck |= 1u << k;
            continue;
        }
        d->disparity[k] = refined_disparity(s, k, neg, prev, next);
        d->matched |= 1u << k;
    }
}

}  // namespace fast

// The vector decisions of the fast collectors over kMaxBatch key points (in
// as many of the instruction set's batches), for the test that proves them
// equal to decide_each.
#define PARVEX_DECIDE_SATURATED(isa)                                                            \
    void decide_saturated_##isa(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count,    \
                                uint16_t neg, fast::Decision *decision);
#if defined(__x86_64__)
PARVEX_DECIDE_SATURATED(sse2)
PARVEX_DECIDE_SATURATED(avx2)
PARVEX_DECIDE_SATURATED(avx512)
#endif
#if defined(__aarch64__)
PARVEX_DECIDE_SATURATED(neon)
#endif
#undef PARVEX_DECIDE_SATURATED
inline void decide_saturated_c(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count, uint16_t neg,
                               fast::Decision *decision) {
    fast::decide_each(costs, count, neg, decision);
}

}  // namespace parvex::kernels

#endif  // PARVEX_KERNELS_MATCH_FAST_H
