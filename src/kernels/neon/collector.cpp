// The NEON collector (see match_strips.h): a vector of 16 lanes is a pair of
// registers; unsigned comparisons and minima are native.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "kernels/kernels.h"
#include "kernels/match_fast.h"
#include "kernels/neon/cost_terms.h"

#define PARVEX_MATCH_TARGET
#include "kernels/match_strips.h"

namespace parvex::kernels {
namespace {

using neon::Pair;
using neon::terms16;

// Bit k set where lane k of the mask is set.
inline uint32_t bits8(uint16x8_t mask) {
    static const uint16_t kBits[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    // Each set lane contributes its own power of two, so the sum has no carries and stays at or
    // below 255: lanes 0 and 3 give 1 + 8 = 9.
    return vaddvq_u16(vandq_u16(mask, vld1q_u16(kBits)));
}

// Rows 0 .. 7 (8 lanes each, `stride` elements apart) into columns.
inline void transpose_8(const uint16_t *rows, size_t stride, uint16x8_t out[8]) {
    uint16x8_t a[8];
    for (int k = 0; k < 8; ++k) a[k] = vld1q_u16(rows + k * stride);
    // Each 32-bit lane of t0 holds one even column (0, 2, 4, 6) of rows 0 and 1; t1 holds the odd
    // ones. The steps below double the row count, to four in 32-bit lanes and eight in 64-bit
    // lanes.
    const uint32x4_t t0 = vreinterpretq_u32_u16(vtrn1q_u16(a[0], a[1]));
    const uint32x4_t t1 = vreinterpretq_u32_u16(vtrn2q_u16(a[0], a[1]));
    const uint32x4_t t2 = vreinterpretq_u32_u16(vtrn1q_u16(a[2], a[3]));
    const uint32x4_t t3 = vreinterpretq_u32_u16(vtrn2q_u16(a[2], a[3]));
    const uint32x4_t t4 = vreinterpretq_u32_u16(vtrn1q_u16(a[4], a[5]));
    const uint32x4_t t5 = vreinterpretq_u32_u16(vtrn2q_u16(a[4], a[5]));
    const uint32x4_t t6 = vreinterpretq_u32_u16(vtrn1q_u16(a[6], a[7]));
    const uint32x4_t t7 = vreinterpretq_u32_u16(vtrn2q_u16(a[6], a[7]));
    // Columns 0/4, 1/5, 2/6 and 3/7 of rows 0 .. 3, then of rows 4 .. 7.
    const uint64x2_t u0 = vreinterpretq_u64_u32(vtrn1q_u32(t0, t2));
    const uint64x2_t u1 = vreinterpretq_u64_u32(vtrn1q_u32(t1, t3));
    const uint64x2_t u2 = vreinterpretq_u64_u32(vtrn2q_u32(t0, t2));
    const uint64x2_t u3 = vreinterpretq_u64_u32(vtrn2q_u32(t1, t3));
    const uint64x2_t u4 = vreinterpretq_u64_u32(vtrn1q_u32(t4, t6));
    const uint64x2_t u5 = vreinterpretq_u64_u32(vtrn1q_u32(t5, t7));
    const uint64x2_t u6 = vreinterpretq_u64_u32(vtrn2q_u32(t4, t6));
    const uint64x2_t u7 = vreinterpretq_u64_u32(vtrn2q_u32(t5, t7));
    out[0] = vreinterpretq_u16_u64(vtrn1q_u64(u0, u4));
    out[4] = vreinterpretq_u16_u64(vtrn2q_u64(u0, u4));
    out[1] = vreinterpretq_u16_u64(vtrn1q_u64(u1, u5));
    out[5] = vreinterpretq_u16_u64(vtrn2q_u64(u1, u5));
    out[2] = vreinterpretq_u16_u64(vtrn1q_u64(u2, u6));
    out[6] = vreinterpretq_u16_u64(vtrn2q_u64(u2, u6));
    out[3] = vreinterpretq_u16_u64(vtrn1q_u64(u3, u7));
    out[7] = vreinterpretq_u16_u64(vtrn2q_u64(u3, u7));
}

// The refinement of four lanes in 32 bits: h counts k in 1 .. 4 with
// k denom <= 4 |prev - next|, with the sign of prev - next.
inline int32x4_t disparity_4(uint16x4_t prev, uint16x4_t next, uint16x4_t best, uint16x4_t best_index,
                             int32x4_t neg) {
    const int32x4_t p = vreinterpretq_s32_u32(vmovl_u16(prev)), n = vreinterpretq_s32_u32(vmovl_u16(next));
    const int32x4_t b = vreinterpretq_s32_u32(vmovl_u16(best));
    // Neither neighbour is below best, so denom is at least |prev - next|; it is 0 only when all
    // three are equal, which the test for prev = next below settles without a division.
    const int32x4_t denom = vsubq_s32(vaddq_s32(p, n), vaddq_s32(b, b));
    const int32x4_t diff = vsubq_s32(p, n);
    const int32x4_t four = vshlq_n_s32(vabsq_s32(diff), 2);
    const int32x4_t d2 = vaddq_s32(denom, denom);
    // A true comparison is -1, so h starts at 4 and loses one for each k with k denom > 4 |diff|.
    // With prev 100, next 60 and best 40, denom is 80 and four is 160: k = 3 and 4 fail and h is
    // 2.
    int32x4_t h = vdupq_n_s32(4);
    h = vaddq_s32(h, vreinterpretq_s32_u32(vcgtq_s32(denom, four)));
    h = vaddq_s32(h, vreinterpretq_s32_u32(vcgtq_s32(d2, four)));
    h = vaddq_s32(h, vreinterpretq_s32_u32(vcgtq_s32(vaddq_s32(d2, denom), four)));
    h = vaddq_s32(h, vreinterpretq_s32_u32(vcgtq_s32(vaddq_s32(d2, d2), four)));
    h = vbslq_s32(vcltzq_s32(diff), vnegq_s32(h), h);
    h = vbicq_s32(h, vreinterpretq_s32_u32(vceqzq_s32(diff)));  // 0 where prev = next
    // Results are in eighths of a shift, so h reaches half a shift at most. Index 5 with neg 3
    // gives 16, and h = 2 makes it 18. The subtraction is signed because shifts below neg are
    // negative.
    const int32x4_t base = vshlq_n_s32(vsubq_s32(vreinterpretq_s32_u32(vmovl_u16(best_index)), neg), 3);
    return vaddq_s32(base, h);
}

// The selection, decision and refinement of key points k0 .. k0 + 7 (see the
// AVX2 variant).
void decide_8(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count, uint16_t neg, uint32_t k0,
              fast::Decision *d) {
    uint16x8_t columns[32];
    // The rows are key points and the lanes are shifts. After the transpose, columns[s] holds lane
    // s for all eight key points, so the scan below handles them in parallel.
    for (uint32_t block = 0; block < 4; ++block) transpose_8(costs[k0] + 8 * block, fast::kMaxShifts, columns + 8 * block);
    const uint16x8_t none = vdupq_n_u16(fast::kSaturated);
    const uint16x8_t one = vdupq_n_u16(1);
    uint16x8_t best = none, second = none;
    uint16x8_t best_index = vdupq_n_u16(0), second_index = best_index, index = best_index;
    uint16x8_t prev = none, next = none, last = none, pending = best_index;
    for (uint32_t i = 0; i < count; ++i, index = vaddq_u16(index, one)) {
        // Lanes are not in shift order when count is below 32: group b starts at shift count - 16,
        // as in direct(), so the groups overlap. Walking by shift keeps index equal to the shift
        // number and lets the earliest of equal costs win.
        const uint16x8_t c = columns[fast::lane_of_shift(i, count)];
        const uint16x8_t below = vcltq_u16(c, best);
        // This must use best from before the update below. Costs equal to best are not a second,
        // and a displaced best is not moved into second: 50, 30, 40 ends with best 30 and second
        // 40.
        const uint16x8_t between = vandq_u16(vcgtq_u16(c, best), vcltq_u16(c, second));
        second = vbslq_u16(between, c, second);
        second_index = vbslq_u16(between, index, second_index);
        best = vminq_u16(best, c);
        best_index = vbslq_u16(below, index, best_index);
        // pending marks lanes whose best was set by the previous shift, so c is that best's right
        // neighbour. It has to be read before it is replaced by below, just as prev must take last
        // before last becomes c.
        next = vbslq_u16(pending, c, next);
        prev = vbslq_u16(below, last, prev);
        pending = below;
        last = c;
    }
    const uint16x8_t at_first = vceqzq_u16(best_index);
    const uint16x8_t at_last = vceqq_u16(best_index, vdupq_n_u16(static_cast<uint16_t>(count - 1)));
    // The neighbours of match::prev_index and next_index: at either end the
    // missing one mirrors the other.
    prev = vbslq_u16(at_first, next, prev);
    // A best at the last shift never saw a following cost, so next may be left over from an
    // earlier best and must be replaced. Mirroring makes prev and next equal, so a minimum at
    // either end gets no fraction.
    next = vbslq_u16(at_last, prev, next);

    // match::accepted in 16-bit lanes.
    const uint16x8_t good = vcltq_u16(best, vdupq_n_u16(match::kMaxAcceptedCost + 1));
    // The product keeps only 16 bits, so (kMaxAcceptedCost + 1) * kAmbiguityRatio has to fit in
    // them. Lanes with a larger best are cleared by good whatever this comparison gives.
    const uint16x8_t near = vcltq_u16(second, vmulq_n_u16(vaddq_u16(best, one), match::kAmbiguityRatio));
    const uint16x8_t far = vcgtq_u16(vabdq_u16(best_index, second_index), vdupq_n_u16(match::kAmbiguousDistance - 1));
    // A second minimum rejects the key point only if it is both close in cost and at least
    // kAmbiguousDistance shifts away; a close cost right beside the best is part of the same
    // valley.
    const uint16x8_t accept = vbicq_u16(good, vandq_u16(near, far));
    const uint16x8_t saturated = vorrq_u16(vceqq_u16(prev, none), vceqq_u16(next, none));

    const int32x4_t negs = vdupq_n_s32(neg);
    const int32x4_t lo = disparity_4(vget_low_u16(prev), vget_low_u16(next), vget_low_u16(best),
                                     vget_low_u16(best_index), negs);
    const int32x4_t hi = disparity_4(vget_high_u16(prev), vget_high_u16(next), vget_high_u16(best),
                                     vget_high_u16(best_index), negs);
    vst1q_s16(d->disparity + k0, vcombine_s16(vqmovn_s32(lo), vqmovn_s32(hi)));
    // A neighbour at kSaturated may stand for a larger cost, which would falsify the fraction, so
    // accepted lanes with one go to recheck instead of matched. Both masks are ORed in because
    // each call fills only eight of the sixteen bits.
    d->matched |= bits8(vbicq_u16(accept, saturated)) << k0;
    d->recheck |= bits8(vandq_u16(accept, saturated)) << k0;
    vst1q_u16(d->selection.best + k0, best);
    vst1q_u16(d->selection.second + k0, second);
    vst1q_u16(d->selection.best_index + k0, best_index);
    vst1q_u16(d->selection.second_index + k0, second_index);
}

// Sixteen lanes.
inline Pair load_pair(const uint16_t *p) { return {vld1q_u16(p), vld1q_u16(p + 8)}; }
inline void store_pair(uint16_t *p, Pair v) {
    vst1q_u16(p, v.lo);
    vst1q_u16(p + 8, v.hi);
}
// Saturating, so that a sum beyond 65535 stays there instead of wrapping round to a small cost
// that could win the selection.
inline Pair adds_pair(Pair a, Pair b) { return {vqaddq_u16(a.lo, b.lo), vqaddq_u16(a.hi, b.hi)}; }

// The vector operations that the templates of match_strips.h are instantiated with. All members
// are static and keep no state; memory holds group a in elements 0 .. 15 and group b in 16 .. 31.
struct Neon {
    // The 32 lanes in four registers: group a's 16 shifts, then group b's.
    struct V {
        Pair a, b;
    };

    static V zero() {
        const uint16x8_t z = vdupq_n_u16(0);
        return {{z, z}, {z, z}};
    }
    static V load(const uint16_t *p) { return {load_pair(p), load_pair(p + 16)}; }
    static void store(uint16_t *p, V v) {
        store_pair(p, v.a);
        store_pair(p + 16, v.b);
    }
    // add and sub wrap modulo 2^16, unlike adds. A chain of them is still exact if its final value
    // fits in 16 bits, even when a step in between wraps.
    static V add(V x, V y) {
        return {{vaddq_u16(x.a.lo, y.a.lo), vaddq_u16(x.a.hi, y.a.hi)},
                {vaddq_u16(x.b.lo, y.b.lo), vaddq_u16(x.b.hi, y.b.hi)}};
    }
    static V sub(V x, V y) {
        return {{vsubq_u16(x.a.lo, y.a.lo), vsubq_u16(x.a.hi, y.a.hi)},
                {vsubq_u16(x.b.lo, y.b.lo), vsubq_u16(x.b.hi, y.b.hi)}};
    }
    static V adds(V x, V y) { return {adds_pair(x.a, y.a), adds_pair(x.b, y.b)}; }

    // The left sample arrives in a 16-bit element, the form widen16 writes, and only its low byte
    // is used. ra and rb are the right samples for the first shift of each group.
    static V terms(const uint8_t *ra, const uint8_t *rb, const uint16_t *l) {
        const uint8x16_t lv = vdupq_n_u8(static_cast<uint8_t>(*l));
        return {terms16(ra, lv), terms16(rb, lv)};
    }

    static void widen16(const uint8_t *p, uint16_t *out) {
        const uint8x16_t v = vld1q_u8(p);
        vst1q_u16(out, vmovl_u8(vget_low_u8(v)));
        vst1q_u16(out + 8, vmovl_high_u8(v));
    }

    static void direct(const uint8_t *left, const uint8_t *right, uint32_t stride, uint32_t neg, uint32_t count,
                       uint16_t *out) {
        const ptrdiff_t step = static_cast<ptrdiff_t>(stride);
        V sum = zero();
        for (ptrdiff_t r = -3; r <= 3; ++r) {
            const uint8_t *l = left + r * step;
            const uint8_t *sa = right + r * step - static_cast<ptrdiff_t>(neg);
            // Group b ends at the last shift: with count 24 it covers shifts 8 .. 23. This needs
            // count in 16 .. 32; the loads then stay within the 7 x 7 blocks of the range, as the
            // last byte read is sa + count + 2.
            const uint8_t *sb = sa + count - 16;
            for (ptrdiff_t c = -3; c <= 3; ++c) {
                const uint8x16_t lv = vdupq_n_u8(l[c]);
                sum.a = adds_pair(sum.a, terms16(sa + c, lv));
                sum.b = adds_pair(sum.b, terms16(sb + c, lv));
            }
        }
        store(out, sum);
    }

    static void decide(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count, uint16_t neg, fast::Decision *d) {
        // decide_8 only ORs into the masks, so they must be cleared before the first half. Sixteen
        // rows of costs are read whatever the number of key points in use.
        d->matched = d->recheck = 0;
        decide_8(costs, count, neg, 0, d);
        decide_8(costs, count, neg, 8, d);
    }

    static uint32_t count_marked(const uint8_t *p, uint32_t n) {
        uint32_t marked = 0, i = 0;
        for (; i + 16 <= n; i += 16) {
            const uint8x16_t v = vld1q_u8(p + i);
            // Nonzero bytes become 255 and then 1, so a block adds at most 16 and the 8-bit
            // horizontal sum cannot overflow.
            marked += vaddvq_u8(vshrq_n_u8(vtstq_u8(v, v), 7));
        }
        for (; i < n; ++i) marked += p[i] != 0;
        return marked;
    }

    static uint64_t marked_bits(const uint8_t *p) {
        static const uint8_t kBits[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
        const uint8x16_t weights = vld1q_u8(kBits);
        uint64_t marked = 0;
        for (int k = 0; k < 4; ++k) {
            const uint8x16_t v = vld1q_u8(p + 16 * k);
            // The weights repeat after eight bytes, so each half sums to one byte of the result.
            // Byte 19 is in the low half of k = 1 with weight 8, which lands on bit 16 + 3.
            const uint8x16_t b = vandq_u8(vtstq_u8(v, v), weights);
            marked |= uint64_t{vaddv_u8(vget_low_u8(b))} << (16 * k);
            marked |= uint64_t{vaddv_u8(vget_high_u8(b))} << (16 * k + 8);
        }
        return marked;
    }
};

}  // namespace

size_t match_key_points_neon(const MatchJob &job) { return fast::match_in_strips<Neon>(job, match_costs_neon); }

void decide_saturated_neon(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count, uint16_t neg,
                           fast::Decision *decision) {
    fast::decide_batches<Neon>(costs, count, neg, decision);
}

}  // namespace parvex::kernels

#endif  // defined(__aarch64__)
