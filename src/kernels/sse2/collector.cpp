// The SSE2 collector (see match_strips.h): the x86-64 baseline, so without
// byte multiply-adds, blends or unsigned 16-bit minima; a vector of 16 lanes
// is a pair of registers.
#if defined(__x86_64__)

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/kernels.h"
#include "kernels/match_fast.h"
#include "kernels/sse2/cost_terms.h"

#define PARVEX_MATCH_TARGET
#include "kernels/match_strips.h"

namespace parvex::kernels {
namespace {

using sse2::Pair;
using sse2::terms16;

inline __m128i load16(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
inline void store16(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }
// Takes b where the mask is set and a elsewhere, bit by bit, so a mask lane has to be all ones or
// all zeros, as the compare instructions leave it.
inline __m128i blend(__m128i a, __m128i b, __m128i mask) {
    return _mm_or_si128(_mm_and_si128(mask, b), _mm_andnot_si128(mask, a));
}

// Bit k set where 16-bit lane k of the mask is set.
inline uint32_t bits8(__m128i mask) {
    // The signed pack keeps 0xFFFF as 0xFF and 0 as 0, and the zero upper half clears bits 8 to
    // 15, so the result can be shifted by 8 and merged with that of the other half.
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(mask, _mm_setzero_si128())));
}

// Rows 0 .. 7 (8 lanes each, `stride` elements apart) into columns.
inline void transpose_8(const uint16_t *rows, size_t stride, __m128i out[8]) {
    // After the three rounds of unpacking (16, 32, then 64 bits), lane k of out[j] is rows[k *
    // stride + j].
    const __m128i a0 = load16(rows), a1 = load16(rows + stride), a2 = load16(rows + 2 * stride);
    const __m128i a3 = load16(rows + 3 * stride), a4 = load16(rows + 4 * stride), a5 = load16(rows + 5 * stride);
    const __m128i a6 = load16(rows + 6 * stride), a7 = load16(rows + 7 * stride);
    const __m128i t0 = _mm_unpacklo_epi16(a0, a1), t1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i t2 = _mm_unpacklo_epi16(a2, a3), t3 = _mm_unpackhi_epi16(a2, a3);
    const __m128i t4 = _mm_unpacklo_epi16(a4, a5), t5 = _mm_unpackhi_epi16(a4, a5);
    const __m128i t6 = _mm_unpacklo_epi16(a6, a7), t7 = _mm_unpackhi_epi16(a6, a7);
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
    out[0] = _mm_unpacklo_epi64(u0, u4);
    out[1] = _mm_unpackhi_epi64(u0, u4);
    out[2] = _mm_unpacklo_epi64(u1, u5);
    out[3] = _mm_unpackhi_epi64(u1, u5);
    out[4] = _mm_unpacklo_epi64(u2, u6);
    out[5] = _mm_unpackhi_epi64(u2, u6);
    out[6] = _mm_unpacklo_epi64(u3, u7);
    out[7] = _mm_unpackhi_epi64(u3, u7);
}

// The selection, decision and refinement of key points k0 .. k0 + 7 (see the
// AVX2 variant): unsigned order through signed comparisons of values offset
// by 2^15.
void decide_8(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count, uint16_t neg, uint32_t k0,
              fast::Decision *d) {
    // Lane k of columns[j] is cost lane j of key point k0 + k, so one pass over the shifts serves
    // eight key points. All 32 cost lanes are read whatever count is.
    __m128i columns[32];
    for (uint32_t block = 0; block < 4; ++block) transpose_8(costs[k0] + 8 * block, fast::kMaxShifts, columns + 8 * block);
    const __m128i offset = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i one = _mm_set1_epi16(1);
    // As the start value of best and second, this means that a cost of 65535 is never taken as
    // either: both comparisons are strict.
    const __m128i none = _mm_set1_epi16(0x7FFF);  // 65535 offset
    __m128i best = none, second = none;
    __m128i best_index = _mm_setzero_si128(), second_index = best_index, index = best_index;
    // prev and next follow the running best: last is the cost of the preceding shift, and pending
    // marks the lanes whose best was found there, so that the current cost is their next
    // neighbour.
    __m128i prev = none, next = none, last = none, pending = best_index;
    for (uint32_t i = 0; i < count; ++i, index = _mm_add_epi16(index, one)) {
        // Shifts are visited in ascending order although groups a and b may overlap in the lanes;
        // lane_of_shift finds the lane that holds shift i.
        const __m128i c = _mm_xor_si128(columns[fast::lane_of_shift(i, count)], offset);
        // Strict, so the first of several equal minima wins, as in select_disparity. between has
        // to be formed before best is updated, and a former best is likewise dropped, not moved
        // into second.
        const __m128i below = _mm_cmpgt_epi16(best, c);
        const __m128i between = _mm_and_si128(_mm_cmpgt_epi16(c, best), _mm_cmpgt_epi16(second, c));
        second = blend(second, c, between);
        second_index = blend(second_index, index, between);
        best = _mm_min_epi16(best, c);
        best_index = blend(best_index, index, below);
        // Uses the pending mask of the previous shift, so it must come before pending is replaced.
        // A new best at shift 5 sets prev from shift 4 at once and next from shift 6 one round
        // later.
        next = blend(next, c, pending);
        prev = blend(prev, last, below);
        pending = below;
        last = c;
    }
    const __m128i at_first = _mm_cmpeq_epi16(best_index, _mm_setzero_si128());
    const __m128i at_last = _mm_cmpeq_epi16(best_index, _mm_set1_epi16(static_cast<short>(count - 1)));
    // The neighbours of match::prev_index and next_index: at either end the
    // missing one mirrors the other.
    prev = blend(prev, next, at_first);
    // A best at the last shift never received its next, which still belongs to an earlier best or
    // is the start value. Mirroring makes prev equal next at both ends, so no sub-pixel step is
    // added there.
    next = blend(next, prev, at_last);

    // best < kMaxAcceptedCost + 1 stands for best <= kMaxAcceptedCost, as SSE2 has only strict
    // signed 16-bit comparisons.
    const __m128i good = _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<short>((match::kMaxAcceptedCost + 1) ^ 0x8000)), best);
    const __m128i plain_best = _mm_xor_si128(best, offset);
    // The test is second < (best + 1) * kAmbiguityRatio. Only the low 16 bits of the product are
    // kept, so it has to fit for every best up to kMaxAcceptedCost; a larger best may wrap, but
    // good already refuses it.
    const __m128i bound =
        _mm_xor_si128(_mm_mullo_epi16(_mm_add_epi16(plain_best, one), _mm_set1_epi16(match::kAmbiguityRatio)), offset);
    const __m128i near = _mm_cmpgt_epi16(bound, second);
    const __m128i apart = _mm_sub_epi16(best_index, second_index);
    // The absolute value as the larger of apart and -apart, since SSE2 has no 16-bit absolute
    // value.
    const __m128i distance = _mm_max_epi16(apart, _mm_sub_epi16(_mm_setzero_si128(), apart));
    const __m128i far = _mm_cmpgt_epi16(distance, _mm_set1_epi16(match::kAmbiguousDistance - 1));
    const __m128i accept = _mm_andnot_si128(_mm_and_si128(near, far), good);
    // A neighbour of 65535 may be a clamped sum whose true cost is higher, which would bend the
    // parabola. Such lanes go to recheck instead of matched.
    const __m128i saturated = _mm_or_si128(_mm_cmpeq_epi16(prev, none), _mm_cmpeq_epi16(next, none));

    const __m128i zero = _mm_setzero_si128();
    const __m128i p16 = _mm_xor_si128(prev, offset), n16 = _mm_xor_si128(next, offset);
    __m128i disparity[2];
    for (int half = 0; half < 2; ++half) {
        // The denominator and four times the difference can exceed 16 bits, so each half of the
        // lanes is worked out in 32 bits.
        const auto widen = [&](__m128i v) { return half == 0 ? _mm_unpacklo_epi16(v, zero) : _mm_unpackhi_epi16(v, zero); };
        const __m128i p = widen(p16), n = widen(n16), b = widen(plain_best), bi = widen(best_index);
        const __m128i denom = _mm_sub_epi32(_mm_add_epi32(p, n), _mm_add_epi32(b, b));
        const __m128i diff = _mm_sub_epi32(p, n);
        const __m128i sign = _mm_srai_epi32(diff, 31);
        const __m128i four = _mm_slli_epi32(_mm_sub_epi32(_mm_xor_si128(diff, sign), sign), 2);
        const __m128i d2 = _mm_add_epi32(denom, denom);
        // Finds 4 * |diff| / denom, rounded down, without a division: from 4, one is taken off for
        // each of denom, 2 denom, 3 denom and 4 denom that exceeds 4 * |diff|. As |diff| <= denom,
        // 4 is the largest result. With p = 100, n = 60, b = 50, denom is 60 and four is 160; 180
        // and 240 exceed it, so h = 2. select_disparity at scale 8 gets the same: 320 / 60 = 5,
        // then 5 / 2 = 2.
        __m128i h = _mm_set1_epi32(4);
        h = _mm_add_epi32(h, _mm_cmpgt_epi32(denom, four));
        h = _mm_add_epi32(h, _mm_cmpgt_epi32(d2, four));
        h = _mm_add_epi32(h, _mm_cmpgt_epi32(_mm_add_epi32(d2, denom), four));
        h = _mm_add_epi32(h, _mm_cmpgt_epi32(_mm_add_epi32(d2, d2), four));
        // 0 where prev = next (and so where denom = 0), the sign of diff elsewhere.
        h = _mm_andnot_si128(_mm_cmpeq_epi32(diff, zero), _mm_sub_epi32(_mm_xor_si128(h, sign), sign));
        // The shift by 3 fixes the scale at 8. Index 3 with neg = 5 gives -16, and h = 2 makes it
        // -14.
        const __m128i base = _mm_slli_epi32(_mm_sub_epi32(bi, _mm_set1_epi32(neg)), 3);
        disparity[half] = _mm_add_epi32(base, h);
    }
    // This pack saturates where select_disparity wraps; with at most 32 shifts the values are far
    // too small for either.
    store16(d->disparity + k0, _mm_packs_epi32(disparity[0], disparity[1]));
    // Or-ed in, so the caller clears both masks before the first half.
    d->matched |= bits8(_mm_andnot_si128(saturated, accept)) << k0;
    d->recheck |= bits8(_mm_and_si128(saturated, accept)) << k0;
    store16(d->selection.best + k0, plain_best);
    store16(d->selection.second + k0, _mm_xor_si128(second, offset));
    store16(d->selection.best_index + k0, best_index);
    store16(d->selection.second_index + k0, second_index);
}

// Sixteen lanes.
inline Pair load_pair(const uint16_t *p) { return {load16(p), load16(p + 8)}; }
inline void store_pair(uint16_t *p, Pair v) {
    store16(p, v.lo);
    store16(p + 8, v.hi);
}
// Sums stick at 65535 instead of wrapping, which is what the saturation test in decide_8 relies
// on.
inline Pair adds_pair(Pair a, Pair b) { return {_mm_adds_epu16(a.lo, b.lo), _mm_adds_epu16(a.hi, b.hi)}; }

// The SSE2 operations that the strip and batch templates are instantiated with. It has no state:
// costs pass through memory as 32 lanes per key point, written by store and read back by decide,
// so both must agree on the lane order of V.
struct Sse2 {
    // The 32 lanes in four registers: group a's 16 shifts, then group b's.
    struct V {
        Pair a, b;
    };

    static V zero() {
        const __m128i z = _mm_setzero_si128();
        return {{z, z}, {z, z}};
    }
    static V load(const uint16_t *p) { return {load_pair(p), load_pair(p + 16)}; }
    static void store(uint16_t *p, V v) {
        store_pair(p, v.a);
        store_pair(p + 16, v.b);
    }
    // add and sub wrap modulo 2^16, so a term added and later subtracted leaves the sum exact.
    // That does not hold for adds, which clamps.
    static V add(V x, V y) {
        return {{_mm_add_epi16(x.a.lo, y.a.lo), _mm_add_epi16(x.a.hi, y.a.hi)},
                {_mm_add_epi16(x.b.lo, y.b.lo), _mm_add_epi16(x.b.hi, y.b.hi)}};
    }
    static V sub(V x, V y) {
        return {{_mm_sub_epi16(x.a.lo, y.a.lo), _mm_sub_epi16(x.a.hi, y.a.hi)},
                {_mm_sub_epi16(x.b.lo, y.b.lo), _mm_sub_epi16(x.b.hi, y.b.hi)}};
    }
    static V adds(V x, V y) { return {adds_pair(x.a, y.a), adds_pair(x.b, y.b)}; }

    // Takes bytes on the right and one widened left sample, of which the low byte is used. *l must
    // therefore be a plain 0 .. 255 value as from widen16, not one times 128 from widen_row; those
    // go to the overload with 16-bit right samples.
    static V terms(const uint8_t *ra, const uint8_t *rb, const uint16_t *l) {
        const __m128i lv = _mm_set1_epi8(static_cast<char>(*l));
        return {terms16(ra, lv), terms16(rb, lv)};
    }

    static void widen16(const uint8_t *p, uint16_t *out) {
        const __m128i v = load16(p);
        store16(out, _mm_unpacklo_epi8(v, _mm_setzero_si128()));
        store16(out + 8, _mm_unpackhi_epi8(v, _mm_setzero_si128()));
    }

    // A row step's samples 128 times their value: with a = 128 (l - r), the
    // high half of a x a is (l - r)^2 >> 2, so a term is one subtraction
    // and one multiply from the widened samples instead of two saturating
    // subtractions, an or, a widening, a multiply and a shift.
    static void widen_row(const uint8_t *left, const uint8_t *right, uint32_t columns, uint32_t count, uint16_t *l,
                          uint16_t *r) {
        // A short left row has no 16 bytes to load, so it is widened one by one rather than read
        // past its end.
        if (columns < 16) {
            for (uint32_t j = 0; j < columns; ++j) l[j] = static_cast<uint16_t>(left[j] << 7);
        } else {
            widen_times128(left, columns, l);
        }
        // Column j is compared with right samples j .. j + count - 1, hence count - 1 more samples
        // than on the left.
        widen_times128(right, columns + count - 1, r);  // at least 16
    }
    // n >= 16 bytes from p into out, each times 128; the last from the 16
    // that end at byte n - 1.
    static void widen_times128(const uint8_t *p, uint32_t n, uint16_t *out) {
        for (uint32_t j = 0;; j += 16) {
            // For n = 20 the second round moves back from 16 to 4 and writes samples 4 .. 19,
            // rewriting 4 .. 15 with the same values. With n below 16, n - 16 would wrap around.
            if (j + 16 > n) j = n - 16;
            const __m128i v = load16(p + j);
            store16(out + j, _mm_slli_epi16(_mm_unpacklo_epi8(v, _mm_setzero_si128()), 7));
            store16(out + j + 8, _mm_slli_epi16(_mm_unpackhi_epi8(v, _mm_setzero_si128()), 7));
            if (j + 16 == n) return;
        }
    }
    // The terms of left sample *l against 16 right samples from ra and from
    // rb, all as widen_row leaves them.
    static V terms(const uint16_t *ra, const uint16_t *rb, const uint16_t *l) {
        const __m128i lv = _mm_set1_epi16(static_cast<short>(*l));
        const auto square = [lv](const uint16_t *p) {
            // The samples are at most 255 * 128 = 32640, so the difference fits a signed lane. For
            // l = 10 and r = 3 it is 896, and the high half of 896 * 896 is 12, which is 49 >> 2.
            const __m128i d = _mm_sub_epi16(lv, load16(p));
            return _mm_mulhi_epi16(d, d);
        };
        return {{square(ra), square(ra + 8)}, {square(rb), square(rb + 8)}};
    }

    // Sums the 7 x 7 block around left from scratch for all shifts at once, one left sample
    // against 16 right samples per group. A term can reach 16256, so five can already pass 65535;
    // the additions therefore saturate.
    static void direct(const uint8_t *left, const uint8_t *right, uint32_t stride, uint32_t neg, uint32_t count,
                       uint16_t *out) {
        const ptrdiff_t step = static_cast<ptrdiff_t>(stride);
        V sum = zero();
        for (ptrdiff_t r = -3; r <= 3; ++r) {
            const uint8_t *l = left + r * step;
            const uint8_t *sa = right + r * step - static_cast<ptrdiff_t>(neg);
            // Group b is aligned to the last shift. With count = 24 it holds shifts 8 .. 23, so
            // shifts 8 .. 15 appear in both groups with equal costs. count must be at least 16, or
            // b would start before the first shift.
            const uint8_t *sb = sa + count - 16;
            for (ptrdiff_t c = -3; c <= 3; ++c) {
                const __m128i lv = _mm_set1_epi8(static_cast<char>(l[c]));
                sum.a = adds_pair(sum.a, terms16(sa + c, lv));
                sum.b = adds_pair(sum.b, terms16(sb + c, lv));
            }
        }
        store(out, sum);
    }

    // Decides 16 key points in two halves; the masks are cleared here because decide_8 only adds
    // bits.
    static void decide(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count, uint16_t neg, fast::Decision *d) {
        d->matched = d->recheck = 0;
        decide_8(costs, count, neg, 0, d);
        decide_8(costs, count, neg, 8, d);
    }

    // Counts the bytes that are not 0, whatever their value, by subtracting the zero bytes of each
    // block from 16.
    static uint32_t count_marked(const uint8_t *p, uint32_t n) {
        uint32_t marked = 0, i = 0;
        const __m128i zero = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            const uint32_t empty = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + i), zero)));
            marked += 16 - static_cast<uint32_t>(__builtin_popcount(empty));
        }
        // The remaining bytes are taken singly so that nothing past p + n is read.
        for (; i < n; ++i) marked += p[i] != 0;
        return marked;
    }

    // Bit k of the result is set where p[k] is not 0. Reads 64 bytes regardless of the row's end,
    // so the caller must have that many readable.
    static uint64_t marked_bits(const uint8_t *p) {
        const __m128i zero = _mm_setzero_si128();
        uint64_t empty = 0;
        for (int k = 0; k < 4; ++k) {
            empty |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + 16 * k), zero)))}
                     << (16 * k);
        }
        return ~empty;
    }
};

}  // namespace

size_t match_key_points_sse2(const MatchJob &job) { return fast::match_in_strips<Sse2>(job, match_costs_sse2); }

// Runs the batch decision on costs supplied by the caller, which must be in the lane order that
// Sse2::direct stores: the first 16 shifts, then the last 16.
void decide_saturated_sse2(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count, uint16_t neg,
                           fast::Decision *decision) {
    fast::decide_batches<Sse2>(costs, count, neg, decision);
}

}  // namespace parvex::kernels

#endif  // defined(__x86_64__)
