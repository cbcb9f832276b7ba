// AVX2 variants of the disparity kernels, used when the processor has AVX2.
// Only the functions marked PARVEX_AVX2 contain AVX2 instructions: the file
// is built for the baseline, so nothing else in it can leak them.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/avx2/cost_terms.h"
#include "kernels/kernels.h"
#include "kernels/pixel_rules.h"
#include "kernels/plane_loops.h"
#include "kernels/target.h"

namespace parvex::kernels {
namespace {

PARVEX_AVX2 inline __m256i load32(const void *p) {
    return _mm256_loadu_si256(static_cast<const __m256i *>(p));
}
PARVEX_AVX2 inline void store32(void *p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i *>(p), v); }
PARVEX_AVX2 inline __m256i widen16(const uint8_t *p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// (|sum| + 6) / 12, exact for |sum| <= 1530 (see the SSE2 variant).
PARVEX_AVX2 inline __m256i response16(__m256i sum) {
    return _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_abs_epi16(sum), _mm256_set1_epi16(6)),
                              _mm256_set1_epi16(5462));
}

PARVEX_AVX2 inline __m256i response_at(const uint16_t *s) {
    const __m256i plus = _mm256_add_epi16(load32(s + 2), load32(s + 3));
    const __m256i minus = _mm256_add_epi16(load32(s), load32(s + 1));
    return response16(_mm256_sub_epi16(plus, minus));
}

using avx2::load_groups;
using avx2::pair_terms;

// Adds the terms of columns c and c + 1 to the 16-bit sums of shifts 0-7
// (lo) and 8-15 (hi) of each group.
PARVEX_AVX2 inline void add_pair(const uint8_t *l, const uint8_t *sa, const uint8_t *sb, int c, __m256i *lo,
                                 __m256i *hi) {
    const __m256i x = load_groups(sa + c, sb + c);
    const __m256i y = load_groups(sa + c + 1, sb + c + 1);
    const __m256i both = _mm256_set1_epi16(static_cast<short>(l[c] | (l[c + 1] << 8)));
    *lo = _mm256_add_epi16(*lo, pair_terms(_mm256_unpacklo_epi8(x, y), both));
    *hi = _mm256_add_epi16(*hi, pair_terms(_mm256_unpackhi_epi8(x, y), both));
}

// Adds the terms of column c alone.
PARVEX_AVX2 inline void add_column(const uint8_t *l, const uint8_t *sa, const uint8_t *sb, int c, __m256i *lo,
                                   __m256i *hi) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = _mm256_set1_epi8(static_cast<char>(l[c]));
    const __m256i b = load_groups(sa + c, sb + c);
    const __m256i diff = _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
    const __m256i d_lo = _mm256_unpacklo_epi8(diff, zero);
    const __m256i d_hi = _mm256_unpackhi_epi8(diff, zero);
    *lo = _mm256_add_epi16(*lo, _mm256_srli_epi16(_mm256_mullo_epi16(d_lo, d_lo), 2));
    *hi = _mm256_add_epi16(*hi, _mm256_srli_epi16(_mm256_mullo_epi16(d_hi, d_hi), 2));
}

// Widens 16-bit sums into the 32-bit costs of shifts 0-3, 4-7, 8-11, 12-15.
PARVEX_AVX2 inline void widen_into(__m256i acc[4], __m256i lo, __m256i hi) {
    const __m256i zero = _mm256_setzero_si256();
    acc[0] = _mm256_add_epi32(acc[0], _mm256_unpacklo_epi16(lo, zero));
    acc[1] = _mm256_add_epi32(acc[1], _mm256_unpackhi_epi16(lo, zero));
    acc[2] = _mm256_add_epi32(acc[2], _mm256_unpacklo_epi16(hi, zero));
    acc[3] = _mm256_add_epi32(acc[3], _mm256_unpackhi_epi16(hi, zero));
}

// Whole-vector byte shifts: pixel p takes pixel p - k (up) or p + k (down),
// zeros coming in.
template <int k>
PARVEX_AVX2 inline __m256i shift_up(__m256i v) {
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, v, 0x08), 16 - k);
}
template <int k>
PARVEX_AVX2 inline __m256i shift_down(__m256i v) {
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, k);
}

// One doubling step of the pruner's scans (see the SSE2 variant).
template <int k>
PARVEX_AVX2 inline void prune_step(__m256i *left, __m256i *linked, __m256i *right, __m256i *next) {
    *left = _mm256_max_epu8(*left, _mm256_and_si256(*linked, shift_up<k>(*left)));
    *linked = _mm256_and_si256(*linked, shift_up<k>(*linked));
    *right = _mm256_max_epu8(*right, _mm256_and_si256(*next, shift_down<k>(*right)));
    *next = _mm256_and_si256(*next, shift_down<k>(*next));
}

// The rows below cover a row's rest with one block moved back to end at
// its last element where the row has a whole block: the overlap is written
// again, identically (each output is a function of the inputs alone), and
// a 256-bit block leaves up to 31 elements to the per-pixel rules otherwise.
PARVEX_AVX2 inline void subsample32(const uint8_t *top, const uint8_t *bottom, uint8_t *out) {
    const __m256i a = load32(top);
    const __m256i b = load32(bottom);
    const __m256i odd = _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1));
    store32(out, _mm256_sub_epi8(_mm256_avg_epu8(a, b), odd));
}

PARVEX_AVX2 uint32_t subsample_row(const uint8_t *top, const uint8_t *bottom, uint8_t *out, uint32_t n) {
    if (n < 32) return 0;
    for (uint32_t x = 0; x + 32 <= n; x += 32) subsample32(top + x, bottom + x, out + x);
    if (n % 32 != 0) subsample32(top + n - 32, bottom + n - 32, out + n - 32);
    return n;
}

PARVEX_AVX2 inline void column_sums16(const uint8_t *r0, size_t stride, uint16_t *sums) {
    store32(sums, _mm256_add_epi16(_mm256_add_epi16(widen16(r0), widen16(r0 + stride)), widen16(r0 + 2 * stride)));
}

PARVEX_AVX2 uint32_t column_sums_row(const uint8_t *r0, size_t stride, uint32_t n, uint16_t *sums) {
    if (n < 16) return 0;
    for (uint32_t j = 0; j + 16 <= n; j += 16) column_sums16(r0 + j, stride, sums + j);
    if (n % 16 != 0) column_sums16(r0 + n - 16, stride, sums + n - 16);
    return n;
}

PARVEX_AVX2 inline void responses32(const uint16_t *sums, uint8_t *edge, uint8_t *strength) {
    const __m256i threshold = _mm256_set1_epi16(scalar::kEdgeThreshold);
    const __m256i a = response_at(sums);
    const __m256i b = response_at(sums + 16);
    // The packs work per 128-bit lane; the permute restores order.
    const __m256i marks = _mm256_permute4x64_epi64(
        _mm256_packs_epi16(_mm256_cmpgt_epi16(a, threshold), _mm256_cmpgt_epi16(b, threshold)), 0xD8);
    store32(edge, marks);
    store32(strength, _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
}

PARVEX_AVX2 uint32_t responses_row(const uint16_t *sums, uint32_t n, uint8_t *edge, uint8_t *strength) {
    if (n < 32) return 0;
    for (uint32_t i = 0; i + 32 <= n; i += 32) responses32(sums + i, edge + i, strength + i);
    if (n % 32 != 0) responses32(sums + n - 32, edge + n - 32, strength + n - 32);
    return n;
}

// The run walk of the SSE2 variant over blocks of 32 pixels.
PARVEX_AVX2 uint32_t prune_row(const uint8_t *edge, const uint8_t *strength, uint32_t width, uint8_t *key_points) {
    const __m256i marked = _mm256_set1_epi8(static_cast<char>(scalar::kMarked));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_cmpeq_epi8(zero, zero);
    const __m256i first = _mm256_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i last = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1);
    const __m256i index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                       18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    uint32_t x = 1;
    while (x + 32 <= width) {
        const __m256i current = load32(edge + x);
        if (_mm256_testz_si256(current, current)) {
            x += 32;  // nothing marked here
            continue;
        }
        const __m256i current_marked = _mm256_cmpeq_epi8(current, marked);
        const __m256i previous = load32(edge + x - 1);
        const __m256i start = _mm256_and_si256(_mm256_cmpeq_epi8(previous, zero), current_marked);
        unsigned starts = static_cast<unsigned>(_mm256_movemask_epi8(start));
        // Blocks with fewer than three runs, and those whose fragments
        // the scans do not cover, have their runs walked by the plain rule.
        if (loops::fewer_than_three(starts)) {
            loops::walk_runs(edge, strength, width, x, starts, 1, key_points);
            x += 32;
            continue;
        }
        const __m256i s = load32(strength + x);
        const __m256i linked0 = _mm256_andnot_si256(first, _mm256_cmpeq_epi8(previous, marked));
        const __m256i next0 = _mm256_andnot_si256(last, current_marked);
        const __m256i bad_head = _mm256_xor_si256(_mm256_or_si256(linked0, start), ones);
        uint32_t complete = 32;
        if (_mm256_movemask_epi8(current_marked) < 0 && x + 32 < width) {
            const unsigned heads = ~static_cast<unsigned>(_mm256_movemask_epi8(linked0));
            complete = 31 - static_cast<uint32_t>(__builtin_clz(heads));
        }
        __m256i left = _mm256_or_si256(s, bad_head);
        __m256i right = s;
        __m256i linked = linked0;
        __m256i next = next0;
        prune_step<1>(&left, &linked, &right, &next);
        prune_step<2>(&left, &linked, &right, &next);
        prune_step<4>(&left, &linked, &right, &next);
        const unsigned span = complete == 32 ? ~0u : (1u << complete) - 1;
        if (complete == 0 || (static_cast<unsigned>(_mm256_movemask_epi8(linked)) & span) != 0) {
            loops::walk_runs(edge, strength, width, x, starts, 1, key_points);
            x += 32;
            continue;
        }
        const __m256i not_above_left =
            _mm256_cmpeq_epi8(_mm256_subs_epu8(s, shift_up<1>(left)), zero);
        const __m256i left_bad = _mm256_or_si256(_mm256_andnot_si256(linked0, bad_head),
                                                 _mm256_and_si256(linked0, not_above_left));
        const __m256i right_ok = _mm256_or_si256(
            _mm256_xor_si256(next0, ones),
            _mm256_cmpeq_epi8(_mm256_subs_epu8(shift_down<1>(right), s), zero));
        __m256i best = _mm256_andnot_si256(left_bad, right_ok);
        if (complete < 32) {
            best = _mm256_and_si256(
                best, _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(complete)), index));
        }
        store32(key_points + x, _mm256_or_si256(load32(key_points + x), best));
        x += complete;
    }
    return x;
}

// The costs of two groups of sixteen shifts, one in each 128-bit lane.
PARVEX_AVX2 inline void cost_groups(const uint8_t *left, ptrdiff_t step, const uint8_t *const (&from)[2],
                                    int32_t *const (&to)[2]) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc[4] = {zero, zero, zero, zero};
    for (ptrdiff_t r = -3; r <= 3; ++r) {
        const uint8_t *l = left + r * step;
        const uint8_t *sa = from[0] + r * step;
        const uint8_t *sb = from[1] + r * step;
        // Columns -3 .. 2 in pairs, column 3 alone. A pair's two terms
        // of one shift are summed in one 16-bit lane (at most 2 x 16256),
        // and two pairs, or a pair and a column, before widening.
        __m256i lo = zero;
        __m256i hi = zero;
        add_pair(l, sa, sb, -3, &lo, &hi);
        add_pair(l, sa, sb, -1, &lo, &hi);
        widen_into(acc, lo, hi);
        lo = zero;
        hi = zero;
        add_pair(l, sa, sb, 1, &lo, &hi);
        add_column(l, sa, sb, 3, &lo, &hi);
        widen_into(acc, lo, hi);
    }
    // Lane 0 holds group a, lane 1 group b; where they overlap both hold
    // the same costs.
    for (int k = 0; k < 4; ++k) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to[1] + 4 * k), _mm256_extracti128_si256(acc[k], 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to[0] + 4 * k), _mm256_castsi256_si128(acc[k]));
    }
}

}  // namespace

void subsample_rows_avx2(const uint8_t *src, uint32_t src_stride, uint8_t *dst, uint32_t dst_width,
                         uint32_t dst_height) {
    loops::subsample_plane<subsample_row>(src, src_stride, dst, dst_width, dst_height);
}

void key_point_response_avx2(const uint8_t *image, uint32_t width, uint32_t height, uint8_t *edge_map,
                             uint8_t *strength_map) {
    loops::key_point_response_plane<column_sums_row, responses_row>(image, width, height, edge_map, strength_map);
}

void prune_runs_avx2(const uint8_t *edge_map, const uint8_t *strength_map, uint32_t width, uint32_t height,
                     uint8_t *key_point_map) {
    loops::prune_plane<prune_row>(edge_map, strength_map, width, height, key_point_map);
}

PARVEX_AVX2 void match_costs_avx2(const uint8_t *left, const uint8_t *right, uint32_t stride,
                                  uint32_t neg, uint32_t pos, int32_t *costs) {
    loops::match_costs<2, cost_groups>(left, right, stride, neg, pos, costs);
}

}  // namespace parvex::kernels

#endif  // defined(__x86_64__)
