// NEON variants of the disparity kernels (always present on arm64).
#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "kernels/kernels.h"
#include "kernels/neon/cost_terms.h"
#include "kernels/pixel_rules.h"
#include "kernels/plane_loops.h"

namespace parvex::kernels {
namespace {

// (|sum| + 6) / 12 for |sum| <= 1530, as the high half of the product with
// ceil(2^16 / 12).
inline uint16x8_t response16(int16x8_t sum) {
    // Adding 6 before the division rounds halves upward. The largest value, 1536, times 5462 is
    // 8389632, whose high half is 128; the product needs 32 bits, hence the widening multiply.
    const uint16x8_t biased = vaddq_u16(vreinterpretq_u16_s16(vabsq_s16(sum)), vdupq_n_u16(6));
    const uint16x4_t factor = vdup_n_u16(5462);
    return vcombine_u16(vshrn_n_u32(vmull_u16(vget_low_u16(biased), factor), 16),
                        vshrn_n_u32(vmull_u16(vget_high_u16(biased), factor), 16));
}

inline int16x8_t load_sums(const uint16_t *p) { return vreinterpretq_s16_u16(vld1q_u16(p)); }

// A byte mask as 64 bits, a nibble per byte (pixel i in bits 4i .. 4i + 3).
inline uint64_t nibbles(uint8x16_t mask) {
    // The narrowing shift keeps bits 4 .. 11 of each 16-bit lane: the high nibble of the lower
    // byte and the low nibble of the upper one. That is exact because mask bytes are 0 or 255.
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(mask), 4)), 0);
}

// One doubling step of the pruner's scans (see the SSE2 variant).
template <int k>
inline void prune_step(uint8x16_t *left, uint8x16_t *linked, uint8x16_t *right, uint8x16_t *next) {
    // Zeros shifted in at the ends mean no link and no strength. A step merges the maximum k
    // pixels away wherever the links between are unbroken, so steps 1, 2 and 4 cover eight pixels;
    // linked or next still set then means the run extends further.
    const uint8x16_t zero = vdupq_n_u8(0);
    *left = vmaxq_u8(*left, vandq_u8(*linked, vextq_u8(zero, *left, 16 - k)));
    *linked = vandq_u8(*linked, vextq_u8(zero, *linked, 16 - k));
    *right = vmaxq_u8(*right, vandq_u8(*next, vextq_u8(*right, zero, k)));
    *next = vandq_u8(*next, vextq_u8(*next, zero, k));
}

// The halving add rounds down, as the plain kernel does.
uint32_t subsample_row(const uint8_t *top, const uint8_t *bottom, uint8_t *out, uint32_t n) {
    // The row functions handle whole blocks of 16 and return how many elements they finished; the
    // remainder is left to the caller.
    uint32_t x = 0;
    for (; x + 16 <= n; x += 16) vst1q_u8(out + x, vhaddq_u8(vld1q_u8(top + x), vld1q_u8(bottom + x)));
    return x;
}

uint32_t column_sums_row(const uint8_t *r0, size_t stride, uint32_t n, uint16_t *sums) {
    uint32_t j = 0;
    for (; j + 16 <= n; j += 16) {
        const uint8x16_t a = vld1q_u8(r0 + j);
        const uint8x16_t b = vld1q_u8(r0 + stride + j);
        const uint8x16_t c = vld1q_u8(r0 + 2 * stride + j);
        vst1q_u16(sums + j, vaddw_u8(vaddl_u8(vget_low_u8(a), vget_low_u8(b)), vget_low_u8(c)));
        vst1q_u16(sums + j + 8, vaddw_high_u8(vaddl_high_u8(a, b), c));
    }
    return j;
}

uint32_t responses_row(const uint16_t *sums, uint32_t n, uint8_t *edge, uint8_t *strength) {
    const uint16x8_t threshold = vdupq_n_u16(scalar::kEdgeThreshold);
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        uint16x8_t response[2];
        for (int h = 0; h < 2; ++h) {
            // The second half reads up to sums[i + 18], so the caller must provide n + 3 column
            // sums for n responses.
            const uint16_t *s = sums + i + 8 * h;
            const int16x8_t plus = vaddq_s16(load_sums(s + 2), load_sums(s + 3));
            const int16x8_t minus = vaddq_s16(load_sums(s), load_sums(s + 1));
            response[h] = response16(vsubq_s16(plus, minus));
        }
        // The comparison is strict, as in scalar::detect: |sum| = 365 gives 30 and stays unmarked,
        // 366 gives 31. Narrowing the all-ones lanes yields 255, which is kMarked.
        vst1q_u8(edge + i, vcombine_u8(vmovn_u16(vcgtq_u16(response[0], threshold)),
                                       vmovn_u16(vcgtq_u16(response[1], threshold))));
        vst1q_u8(strength + i, vcombine_u8(vmovn_u16(response[0]), vmovn_u16(response[1])));
    }
    return i;
}

// The run walk of the SSE2 variant over blocks of 16 pixels; masks are
// read as one nibble per pixel.
uint32_t prune_row(const uint8_t *edge, const uint8_t *strength, uint32_t width, uint8_t *key_points) {
    const uint8x16_t marked = vdupq_n_u8(scalar::kMarked);
    const uint8x16_t zero = vdupq_n_u8(0);
    const uint8x16_t ones = vdupq_n_u8(0xFF);
    const uint8x16_t first = vextq_u8(ones, zero, 15);  // pixel 0 only
    const uint8x16_t last = vextq_u8(zero, ones, 1);    // pixel 15 only
    static const uint8_t kIndex[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const uint8x16_t index = vld1q_u8(kIndex);
    // Column 0 cannot start a run because the start test reads the pixel to its left.
    uint32_t x = 1;
    while (x + 16 <= width) {
        const uint8x16_t current = vld1q_u8(edge + x);
        if (vmaxvq_u8(current) == 0) {
            x += 16;  // nothing marked here
            continue;
        }
        const uint8x16_t current_marked = vceqq_u8(current, marked);
        const uint8x16_t previous = vld1q_u8(edge + x - 1);
        const uint8x16_t start = vandq_u8(vceqq_u8(previous, zero), current_marked);
        uint64_t starts = nibbles(start) & 0x1111111111111111u;
        // Blocks with fewer than three runs, and those whose fragments
        // the scans do not cover, have their runs walked by the plain rule.
        if (loops::fewer_than_three(starts)) {
            // The walk follows a run past the block's end, so skipping all 16 pixels is right: the
            // rest of that run has no start in the next block and is not walked again.
            loops::walk_runs(edge, strength, width, x, starts, 4, key_points);
            x += 16;
            continue;
        }
        const uint8x16_t s = vld1q_u8(strength + x);
        // A pixel is linked when its left neighbour is marked, even if it is unmarked itself. This
        // brings in the pixel just past a run's end, which mark_run compares too. Pixel 0 has its
        // neighbour outside the register, so its link is dropped.
        const uint8x16_t linked0 = vbicq_u8(vceqq_u8(previous, marked), first);
        const uint8x16_t next0 = vbicq_u8(current_marked, last);
        // Pixels that neither start a run nor link to one in this block. Their 255 in left spreads
        // along the links, so no pixel in the tail of a run begun in an earlier block can win.
        const uint8x16_t bad_head = vmvnq_u8(vorrq_u8(linked0, start));
        uint32_t complete = 16;
        // A run reaching pixel 15 still needs pixels from the next block, unless the row ends
        // here. Only pixels before its head are complete: with 12 .. 15 marked and 11 clear, the
        // highest unlinked pixel is 12, so complete is 12 and the next block starts at that head.
        if (vgetq_lane_u8(current, 15) == scalar::kMarked && x + 16 < width) {
            const uint64_t heads = ~nibbles(linked0);
            complete = (63 - static_cast<uint32_t>(__builtin_clzll(heads))) / 4;
        }
        uint8x16_t left = vorrq_u8(s, bad_head);
        uint8x16_t right = s;
        uint8x16_t linked = linked0;
        uint8x16_t next = next0;
        prune_step<1>(&left, &linked, &right, &next);
        prune_step<2>(&left, &linked, &right, &next);
        prune_step<4>(&left, &linked, &right, &next);
        // A shift by 64 is undefined, so a full block gets its mask separately.
        const uint64_t span = complete == 16 ? ~uint64_t{0} : (uint64_t{1} << (4 * complete)) - 1;
        // A link left after three steps means a fragment longer than the scans reach. A complete
        // of 0 would leave x where it is, so that case is walked as well.
        if (complete == 0 || (nibbles(linked) & span) != 0) {
            loops::walk_runs(edge, strength, width, x, starts, 4, key_points);
            x += 16;
            continue;
        }
        // A winner must be strictly above everything to its left but may equal pixels to its
        // right, which picks the leftmost of equals as mark_run does.
        const uint8x16_t not_above_left = vcleq_u8(s, vextq_u8(zero, left, 15));
        const uint8x16_t left_bad = vorrq_u8(vbicq_u8(bad_head, linked0), vandq_u8(linked0, not_above_left));
        const uint8x16_t right_ok = vorrq_u8(vmvnq_u8(next0), vcgeq_u8(s, vextq_u8(right, zero, 1)));
        uint8x16_t best = vbicq_u8(right_ok, left_bad);
        if (complete < 16) best = vandq_u8(best, vcltq_u8(index, vdupq_n_u8(static_cast<uint8_t>(complete))));
        // ORed in, because a walk from an earlier block may already have marked a key point here.
        vst1q_u8(key_points + x, vorrq_u8(vld1q_u8(key_points + x), best));
        x += complete;
    }
    return x;
}

// The costs of one group of sixteen shifts.
void cost_group(const uint8_t *left, ptrdiff_t step, const uint8_t *const (&from)[1], int32_t *const (&to)[1]) {
    uint32x4_t acc[4] = {vdupq_n_u32(0), vdupq_n_u32(0), vdupq_n_u32(0), vdupq_n_u32(0)};
    for (ptrdiff_t r = -3; r <= 3; ++r) {
        const uint8_t *l = left + r * step;
        const uint8_t *s = from[0] + r * step;
        // Up to four terms of at most 255^2 / 4 fit a 16-bit lane.
        for (int c0 = -3; c0 <= 3; c0 += 4) {
            uint16x8_t lo = vdupq_n_u16(0);
            uint16x8_t hi = vdupq_n_u16(0);
            // The second group has only three columns, 1 .. 3. Four terms reach 4 x 16256 = 65024,
            // while a fifth could overflow the lane, so the sums are widened after each group.
            for (int c = c0; c < c0 + 4 && c <= 3; ++c) {
                const neon::Pair t = neon::terms16(s + c, vdupq_n_u8(l[c]));
                lo = vaddq_u16(lo, t.lo);
                hi = vaddq_u16(hi, t.hi);
            }
            acc[0] = vaddw_u16(acc[0], vget_low_u16(lo));
            acc[1] = vaddw_high_u16(acc[1], lo);
            acc[2] = vaddw_u16(acc[2], vget_low_u16(hi));
            acc[3] = vaddw_high_u16(acc[3], hi);
        }
    }
    // All 49 terms add up to at most 796544, so reading the lanes as signed changes nothing.
    for (int k = 0; k < 4; ++k) vst1q_s32(to[0] + 4 * k, vreinterpretq_s32_u32(acc[k]));
}

}  // namespace

void subsample_rows_neon(const uint8_t *src, uint32_t src_stride, uint8_t *dst, uint32_t dst_width,
                         uint32_t dst_height) {
    loops::subsample_plane<subsample_row>(src, src_stride, dst, dst_width, dst_height);
}

void key_point_response_neon(const uint8_t *image, uint32_t width, uint32_t height, uint8_t *edge_map,
                             uint8_t *strength_map) {
    loops::key_point_response_plane<column_sums_row, responses_row>(image, width, height, edge_map, strength_map);
}

void prune_runs_neon(const uint8_t *edge_map, const uint8_t *strength_map, uint32_t width, uint32_t height,
                     uint8_t *key_point_map) {
    loops::prune_plane<prune_row>(edge_map, strength_map, width, height, key_point_map);
}

void match_costs_neon(const uint8_t *left, const uint8_t *right, uint32_t stride, uint32_t neg,
                      uint32_t pos, int32_t *costs) {
    loops::match_costs<1, cost_group>(left, right, stride, neg, pos, costs);
}

}  // namespace parvex::kernels

#endif  // defined(__aarch64__)
