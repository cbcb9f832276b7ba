// AVX-512 variants of the disparity kernels' row bodies (the plane loops are
// plane_loops.h's), used when the processor has AVX-512 F, BW and VL. Only
// the functions marked PARVEX_AVX512 contain AVX-512 instructions: the file
// is built for the baseline, so nothing else in it can leak them.
#if defined(__x86_64__)

#include "kernels/avx512/intrinsics.h"

#include <cstddef>
#include <cstdint>

#include "kernels/kernels.h"
#include "kernels/pixel_rules.h"
#include "kernels/plane_loops.h"
#include "kernels/target.h"

namespace parvex::kernels {
namespace {

PARVEX_AVX512 inline __m512i load64(const void *p) { return _mm512_loadu_si512(p); }
PARVEX_AVX512 inline void store64(void *p, __m512i v) { _mm512_storeu_si512(p, v); }
PARVEX_AVX512 inline __m512i widen32(const uint8_t *p) {
    return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}
PARVEX_AVX512 inline __m128i load16(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// A pack's 128-bit lanes back in order: packing a and b gives the quarters
// a0 b0 a1 b1 a2 b2 a3 b3 (64 bits each, in 128-bit lanes of a and b).
PARVEX_AVX512 inline __m512i in_order(__m512i packed) {
    return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), packed);
}

// The rows below cover a row's rest with one block moved back to end at
// its last element where the row has a whole block: the overlap is written
// again, identically (each output is a function of the inputs alone), and
// a 512-bit block leaves up to 63 elements to the per-pixel rules otherwise.
PARVEX_AVX512 inline void subsample64(const uint8_t *top, const uint8_t *bottom, uint8_t *out) {
    const __m512i a = load64(top);
    const __m512i b = load64(bottom);
    const __m512i odd = _mm512_and_si512(_mm512_xor_si512(a, b), _mm512_set1_epi8(1));
    store64(out, _mm512_sub_epi8(_mm512_avg_epu8(a, b), odd));
}

PARVEX_AVX512 uint32_t subsample_row(const uint8_t *top, const uint8_t *bottom, uint8_t *out, uint32_t n) {
    if (n < 64) return 0;
    for (uint32_t x = 0; x + 64 <= n; x += 64) subsample64(top + x, bottom + x, out + x);
    if (n % 64 != 0) subsample64(top + n - 64, bottom + n - 64, out + n - 64);
    return n;
}

PARVEX_AVX512 inline void column_sums32(const uint8_t *r0, size_t stride, uint16_t *sums) {
    store64(sums, _mm512_add_epi16(_mm512_add_epi16(widen32(r0), widen32(r0 + stride)), widen32(r0 + 2 * stride)));
}

PARVEX_AVX512 uint32_t column_sums_row(const uint8_t *r0, size_t stride, uint32_t n, uint16_t *sums) {
    if (n < 32) return 0;
    for (uint32_t j = 0; j + 32 <= n; j += 32) column_sums32(r0 + j, stride, sums + j);
    if (n % 32 != 0) column_sums32(r0 + n - 32, stride, sums + n - 32);
    return n;
}

// (|sum| + 6) / 12, exact for |sum| <= 1530 (see the SSE2 variant).
PARVEX_AVX512 inline __m512i response_at(const uint16_t *s) {
    const __m512i plus = _mm512_add_epi16(load64(s + 2), load64(s + 3));
    const __m512i minus = _mm512_add_epi16(load64(s), load64(s + 1));
    const __m512i sum = _mm512_sub_epi16(plus, minus);
    return _mm512_mulhi_epu16(_mm512_add_epi16(_mm512_abs_epi16(sum), _mm512_set1_epi16(6)),
                              _mm512_set1_epi16(5462));
}

PARVEX_AVX512 inline void responses64(const uint16_t *sums, uint8_t *edge, uint8_t *strength) {
    const __m512i threshold = _mm512_set1_epi16(scalar::kEdgeThreshold);
    const __m512i a = response_at(sums);
    const __m512i b = response_at(sums + 32);
    // The compares' masks are in pixel order; the pack works per 128-bit lane.
    const __mmask64 marks = static_cast<__mmask64>(_mm512_cmpgt_epi16_mask(a, threshold)) |
                            static_cast<__mmask64>(_mm512_cmpgt_epi16_mask(b, threshold)) << 32;
    store64(edge, _mm512_movm_epi8(marks));
    store64(strength, in_order(_mm512_packus_epi16(a, b)));
}

PARVEX_AVX512 uint32_t responses_row(const uint16_t *sums, uint32_t n, uint8_t *edge, uint8_t *strength) {
    if (n < 64) return 0;
    for (uint32_t i = 0; i + 64 <= n; i += 64) responses64(sums + i, edge + i, strength + i);
    if (n % 64 != 0) responses64(sums + n - 64, edge + n - 64, strength + n - 64);
    return n;
}

// Whole-vector byte shifts: pixel p takes pixel p - k (up) or p + k (down),
// zeros coming in.
template <int k>
PARVEX_AVX512 inline __m512i shift_up(__m512i v) {
    // 128-bit lanes 0, v0, v1, v2.
    return _mm512_alignr_epi8(v, _mm512_maskz_shuffle_i64x2(0xFC, v, v, 0x90), 16 - k);
}
template <int k>
PARVEX_AVX512 inline __m512i shift_down(__m512i v) {
    // 128-bit lanes v1, v2, v3, 0.
    return _mm512_alignr_epi8(_mm512_maskz_shuffle_i64x2(0x3F, v, v, 0xF9), v, k);
}

// One doubling step of the pruner's scans (see the SSE2 variant), with the
// links in mask registers: a pixel linked to the one k to its left takes
// the larger strength of the two, and its link reaches 2k.
template <int k>
PARVEX_AVX512 inline void prune_step(__m512i *left, __mmask64 *linked, __m512i *right, __mmask64 *next) {
    *left = _mm512_mask_max_epu8(*left, *linked, *left, shift_up<k>(*left));
    *linked &= *linked << k;
    *right = _mm512_mask_max_epu8(*right, *next, *right, shift_down<k>(*right));
    *next &= *next >> k;
}

// The run walk of the SSE2 variant over blocks of 64 pixels.
PARVEX_AVX512 uint32_t prune_row(const uint8_t *edge, const uint8_t *strength, uint32_t width, uint8_t *key_points) {
    const __m512i marked = _mm512_set1_epi8(static_cast<char>(scalar::kMarked));
    const __mmask64 first = 1;
    const __mmask64 last = __mmask64{1} << 63;
    uint32_t x = 1;
    while (x + 64 <= width) {
        const __m512i current = load64(edge + x);
        if (_mm512_test_epi8_mask(current, current) == 0) {
            x += 64;  // nothing marked here
            continue;
        }
        const __mmask64 current_marked = _mm512_cmpeq_epi8_mask(current, marked);
        const __m512i previous = load64(edge + x - 1);
        const __mmask64 start = _mm512_testn_epi8_mask(previous, previous) & current_marked;
        // Blocks with fewer than three runs, and those whose fragments
        // the scans do not cover, have their runs walked by the plain rule.
        if (loops::fewer_than_three(start)) {
            loops::walk_runs(edge, strength, width, x, start, 1, key_points);
            x += 64;
            continue;
        }
        const __m512i s = load64(strength + x);
        const __mmask64 linked0 = _mm512_cmpeq_epi8_mask(previous, marked) & ~first;
        const __mmask64 next0 = current_marked & ~last;
        const __mmask64 bad_head = ~(linked0 | start);
        uint32_t complete = 64;
        if ((current_marked & last) != 0 && x + 64 < width) {
            const uint64_t heads = ~static_cast<uint64_t>(linked0);
            complete = 63 - static_cast<uint32_t>(__builtin_clzll(heads));
        }
        __m512i left = _mm512_mask_blend_epi8(bad_head, s, _mm512_set1_epi8(-1));
        __m512i right = s;
        __mmask64 linked = linked0;
        __mmask64 next = next0;
        prune_step<1>(&left, &linked, &right, &next);
        prune_step<2>(&left, &linked, &right, &next);
        prune_step<4>(&left, &linked, &right, &next);
        const __mmask64 span = complete == 64 ? ~__mmask64{0} : (__mmask64{1} << complete) - 1;
        if (complete == 0 || (linked & span) != 0) {
            loops::walk_runs(edge, strength, width, x, start, 1, key_points);
            x += 64;
            continue;
        }
        const __mmask64 not_above_left = _mm512_cmple_epu8_mask(s, shift_up<1>(left));
        const __mmask64 left_bad = (~linked0 & bad_head) | (linked0 & not_above_left);
        const __mmask64 right_ok = ~next0 | _mm512_cmple_epu8_mask(shift_down<1>(right), s);
        const __mmask64 best = ~left_bad & right_ok & span;
        // The map holds 0 or kMarked: marking is writing kMarked.
        _mm512_mask_storeu_epi8(key_points + x, best, marked);
        x += complete;
    }
    return x;
}

// Sixteen shifts of one block sample for each of four groups, group g in
// 128-bit lane g.
PARVEX_AVX512 inline __m512i load_groups(const uint8_t *const (&s)[4], ptrdiff_t at) {
    const __m512i low = _mm512_castsi256_si512(
        _mm256_inserti128_si256(_mm256_castsi128_si256(load16(s[0] + at)), load16(s[1] + at), 1));
    const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(s[2] + at)), load16(s[3] + at), 1);
    return _mm512_inserti64x4(low, high, 1);
}

// For byte pairs (column c, column c + 1) of one shift against the left
// samples `both`: (d^2 >> 2) of both columns summed per 16-bit lane (see
// avx2/cost_terms.h), at most 2 x 16256.
PARVEX_AVX512 inline __m512i pair_terms(__m512i right, __m512i both) {
    const __m512i diff = _mm512_or_si512(_mm512_subs_epu8(right, both), _mm512_subs_epu8(both, right));
    const __m512i up = _mm512_avg_epu8(diff, _mm512_setzero_si512());  // (d + 1) >> 1
    const __m512i down = _mm512_sub_epi8(diff, up);                     // d >> 1
    return _mm512_maddubs_epi16(up, down);
}

// Adds the terms of columns c and c + 1 (column c alone where `single`: the
// second column's left factor is then 0 against itself, a zero term) to the
// 16-bit sums of shifts 0-7 (lo) and 8-15 (hi) of each group.
PARVEX_AVX512 inline void add_pair(const uint8_t *l, const uint8_t *const (&s)[4], int c, bool single, __m512i *lo,
                                   __m512i *hi) {
    const __m512i x = load_groups(s, c);
    const __m512i y = single ? x : load_groups(s, c + 1);
    const uint8_t second = single ? 0 : l[c + 1];
    const __m512i both = _mm512_set1_epi16(static_cast<short>(l[c] | (second << 8)));
    // Where single, the pairs' second bytes are column c's samples against
    // 0: their terms are not 0, so they are masked off.
    __m512i xy_lo = _mm512_unpacklo_epi8(x, y);
    __m512i xy_hi = _mm512_unpackhi_epi8(x, y);
    if (single) {
        const __m512i low_bytes = _mm512_set1_epi16(0x00FF);
        xy_lo = _mm512_and_si512(xy_lo, low_bytes);
        xy_hi = _mm512_and_si512(xy_hi, low_bytes);
    }
    *lo = _mm512_add_epi16(*lo, pair_terms(xy_lo, both));
    *hi = _mm512_add_epi16(*hi, pair_terms(xy_hi, both));
}

// Widens 16-bit sums into the 32-bit costs of shifts 0-3, 4-7, 8-11, 12-15.
PARVEX_AVX512 inline void widen_into(__m512i acc[4], __m512i lo, __m512i hi) {
    const __m512i zero = _mm512_setzero_si512();
    acc[0] = _mm512_add_epi32(acc[0], _mm512_unpacklo_epi16(lo, zero));
    acc[1] = _mm512_add_epi32(acc[1], _mm512_unpackhi_epi16(lo, zero));
    acc[2] = _mm512_add_epi32(acc[2], _mm512_unpacklo_epi16(hi, zero));
    acc[3] = _mm512_add_epi32(acc[3], _mm512_unpackhi_epi16(hi, zero));
}

// The costs of four groups of sixteen shifts, one in each 128-bit lane.
PARVEX_AVX512 inline void cost_groups(const uint8_t *left, ptrdiff_t step, const uint8_t *const (&from)[4],
                                      int32_t *const (&to)[4]) {
    const __m512i zero = _mm512_setzero_si512();
    __m512i acc[4] = {zero, zero, zero, zero};
    for (ptrdiff_t r = -3; r <= 3; ++r) {
        const uint8_t *l = left + r * step;
        const uint8_t *const s[4] = {from[0] + r * step, from[1] + r * step, from[2] + r * step, from[3] + r * step};
        // Columns -3 .. 2 in pairs, column 3 alone. A pair's two terms of
        // one shift are summed in one 16-bit lane (at most 2 x 16256), and
        // two pairs, or a pair and a column, before widening.
        __m512i lo = zero;
        __m512i hi = zero;
        add_pair(l, s, -3, false, &lo, &hi);
        add_pair(l, s, -1, false, &lo, &hi);
        widen_into(acc, lo, hi);
        lo = zero;
        hi = zero;
        add_pair(l, s, 1, false, &lo, &hi);
        add_pair(l, s, 3, true, &lo, &hi);
        widen_into(acc, lo, hi);
    }
    // Lane g holds group g; where groups overlap they hold the same costs.
    for (int k = 0; k < 4; ++k) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to[0] + 4 * k), _mm512_castsi512_si128(acc[k]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to[1] + 4 * k), _mm512_extracti32x4_epi32(acc[k], 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to[2] + 4 * k), _mm512_extracti32x4_epi32(acc[k], 2));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to[3] + 4 * k), _mm512_extracti32x4_epi32(acc[k], 3));
    }
}

}  // namespace

void subsample_rows_avx512(const uint8_t *src, uint32_t src_stride, uint8_t *dst, uint32_t dst_width,
                           uint32_t dst_height) {
    loops::subsample_plane<subsample_row>(src, src_stride, dst, dst_width, dst_height);
}

void key_point_response_avx512(const uint8_t *image, uint32_t width, uint32_t height, uint8_t *edge_map,
                               uint8_t *strength_map) {
    loops::key_point_response_plane<column_sums_row, responses_row>(image, width, height, edge_map, strength_map);
}

void prune_runs_avx512(const uint8_t *edge_map, const uint8_t *strength_map, uint32_t width, uint32_t height,
                       uint8_t *key_point_map) {
    loops::prune_plane<prune_row>(edge_map, strength_map, width, height, key_point_map);
}

PARVEX_AVX512 void match_costs_avx512(const uint8_t *left, const uint8_t *right, uint32_t stride, uint32_t neg,
                                      uint32_t pos, int32_t *costs) {
    loops::match_costs<4, cost_groups>(left, right, stride, neg, pos, costs);
}

}  // namespace parvex::kernels

#endif  // defined(__x86_64__)
