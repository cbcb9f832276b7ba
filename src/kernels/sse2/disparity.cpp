// SSE2 variants of the disparity kernels (the x86-64 baseline).
#if defined(__x86_64__)

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/kernels.h"
#include "kernels/pixel_rules.h"
#include "kernels/plane_loops.h"
#include "kernels/sse2/cost_terms.h"

namespace parvex::kernels {
namespace {

inline __m128i load16(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
inline void store16(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }

// floor((a + b) / 2) per byte: the rounding-up average minus the carry bit.
inline __m128i average_down(__m128i a, __m128i b) {
    const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
    return _mm_sub_epi8(_mm_avg_epu8(a, b), odd);
}

// response = (|sum| + 6) / 12 for |sum| <= 1530: the high half of the product
// with ceil(2^16 / 12) is exact over that range.
inline __m128i response16(__m128i sum) {
    const __m128i magnitude = _mm_max_epi16(sum, _mm_sub_epi16(_mm_setzero_si128(), sum));
    return _mm_mulhi_epu16(_mm_add_epi16(magnitude, _mm_set1_epi16(6)), _mm_set1_epi16(5462));
}

// One doubling step of the pruner's two segmented max scans (see
// prune_row): `left` takes the maximum from k pixels to the left where
// the pixel and those between are one fragment, `right` from the right.
template <int k>
inline void prune_step(__m128i *left, __m128i *linked, __m128i *right, __m128i *next) {
    *left = _mm_max_epu8(*left, _mm_and_si128(*linked, _mm_slli_si128(*left, k)));
    *linked = _mm_and_si128(*linked, _mm_slli_si128(*linked, k));
    *right = _mm_max_epu8(*right, _mm_and_si128(*next, _mm_srli_si128(*right, k)));
    *next = _mm_and_si128(*next, _mm_srli_si128(*next, k));
}

// The rows below cover a row's rest with one block moved back to end at
// its last element where the row has a whole block: the overlap is written
// again, identically (each output is a function of the inputs alone).
uint32_t subsample_row(const uint8_t *top, const uint8_t *bottom, uint8_t *out, uint32_t n) {
    if (n < 16) return 0;
    for (uint32_t x = 0; x + 16 <= n; x += 16) store16(out + x, average_down(load16(top + x), load16(bottom + x)));
    if (n % 16 != 0) store16(out + n - 16, average_down(load16(top + n - 16), load16(bottom + n - 16)));
    return n;
}

inline void column_sums16(const uint8_t *r0, size_t stride, uint16_t *sums) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = load16(r0);
    const __m128i b = load16(r0 + stride);
    const __m128i c = load16(r0 + 2 * stride);
    const __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)),
                                     _mm_unpacklo_epi8(c, zero));
    const __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)),
                                     _mm_unpackhi_epi8(c, zero));
    store16(sums, lo);
    store16(sums + 8, hi);
}

uint32_t column_sums_row(const uint8_t *r0, size_t stride, uint32_t n, uint16_t *sums) {
    if (n < 16) return 0;
    for (uint32_t j = 0; j + 16 <= n; j += 16) column_sums16(r0 + j, stride, sums + j);
    if (n % 16 != 0) column_sums16(r0 + n - 16, stride, sums + n - 16);
    return n;
}

inline void responses16(const uint16_t *sums, uint8_t *edge, uint8_t *strength) {
    const __m128i threshold = _mm_set1_epi16(scalar::kEdgeThreshold);
    __m128i response[2];
    for (int h = 0; h < 2; ++h) {
        const uint16_t *s = sums + 8 * h;
        const __m128i plus = _mm_add_epi16(load16(s + 2), load16(s + 3));
        const __m128i minus = _mm_add_epi16(load16(s), load16(s + 1));
        response[h] = response16(_mm_sub_epi16(plus, minus));
    }
    store16(edge, _mm_packs_epi16(_mm_cmpgt_epi16(response[0], threshold), _mm_cmpgt_epi16(response[1], threshold)));
    store16(strength, _mm_packus_epi16(response[0], response[1]));
}

uint32_t responses_row(const uint16_t *sums, uint32_t n, uint8_t *edge, uint8_t *strength) {
    if (n < 16) return 0;
    for (uint32_t i = 0; i + 16 <= n; i += 16) responses16(sums + i, edge + i, strength + i);
    if (n % 16 != 0) responses16(sums + n - 16, edge + n - 16, strength + n - 16);
    return n;
}

// Run walk of one block of 16 pixels at once. A pixel whose left neighbour
// is not marked heads a fragment (so does the block's first pixel); a
// fragment is a run with the pixel after it, the pixels mark_run compares. In
// each fragment the key point is the pixel stronger than every earlier one
// and at least as strong as every later one: two segmented max scans, from
// the left and from the right, of three doubling steps each, exact for
// fragments of up to 8 pixels. A fragment that does not head with a run start
// (the block's first pixel inside a run, or a run after a value other than 0)
// gets no key point: its head counts as 255 in the left scan, so no later
// pixel of it beats the head, and the head itself is refused.
//
// A fragment that may go on past the block is left to the next block, which
// starts at its head. A block with fewer than three runs (the plain walk is
// cheaper there), a fragment longer than 8 or one fragment only has its runs
// walked by the plain rule; so has the rest of the row.
uint32_t prune_row(const uint8_t *edge, const uint8_t *strength, uint32_t width, uint8_t *key_points) {
    const __m128i marked = _mm_set1_epi8(static_cast<char>(scalar::kMarked));
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_cmpeq_epi8(zero, zero);
    const __m128i first = _mm_srli_si128(ones, 15);  // pixel 0 only
    const __m128i last = _mm_slli_si128(ones, 15);   // pixel 15 only
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    uint32_t x = 1;
    while (x + 16 <= width) {
        const __m128i current = load16(edge + x);
        const __m128i current_marked = _mm_cmpeq_epi8(current, marked);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(current, zero)) == 0xFFFF) {
            x += 16;  // nothing marked here
            continue;
        }
        const __m128i previous = load16(edge + x - 1);
        const __m128i start = _mm_and_si128(_mm_cmpeq_epi8(previous, zero), current_marked);
        unsigned starts = static_cast<unsigned>(_mm_movemask_epi8(start));
        // Blocks with fewer than three runs, and those whose fragments
        // the scans do not cover, have their runs walked by the plain rule.
        if (loops::fewer_than_three(starts)) {
            loops::walk_runs(edge, strength, width, x, starts, 1, key_points);
            x += 16;
            continue;
        }
        const __m128i s = load16(strength + x);
        // linked: same fragment as the left neighbour; next: as the right one.
        const __m128i linked0 = _mm_andnot_si128(first, _mm_cmpeq_epi8(previous, marked));
        const __m128i next0 = _mm_andnot_si128(last, current_marked);
        const __m128i bad_head = _mm_xor_si128(_mm_or_si128(linked0, start), ones);
        const unsigned heads = static_cast<unsigned>(_mm_movemask_epi8(linked0)) ^ 0xFFFFu;
        // The pixels of fragments that end inside the block.
        uint32_t complete = 16;
        if ((_mm_movemask_epi8(current_marked) & 0x8000) != 0 && x + 16 < width) {
            complete = 31 - static_cast<uint32_t>(__builtin_clz(heads));
        }
        __m128i left = _mm_or_si128(s, bad_head);
        __m128i right = s;
        __m128i linked = linked0;
        __m128i next = next0;
        prune_step<1>(&left, &linked, &right, &next);
        prune_step<2>(&left, &linked, &right, &next);
        prune_step<4>(&left, &linked, &right, &next);
        // linked now marks the pixels with no head among the 8 up to them.
        const unsigned span = complete == 16 ? 0xFFFFu : (1u << complete) - 1;
        if (complete == 0 || (_mm_movemask_epi8(linked) & span) != 0) {
            loops::walk_runs(edge, strength, width, x, starts, 1, key_points);
            x += 16;
            continue;
        }
        const __m128i not_above_left = _mm_cmpeq_epi8(_mm_subs_epu8(s, _mm_slli_si128(left, 1)), zero);
        const __m128i left_bad = _mm_or_si128(_mm_andnot_si128(linked0, bad_head),
                                              _mm_and_si128(linked0, not_above_left));
        const __m128i right_ok = _mm_or_si128(_mm_xor_si128(next0, ones),
                                              _mm_cmpeq_epi8(_mm_subs_epu8(_mm_srli_si128(right, 1), s), zero));
        __m128i best = _mm_andnot_si128(left_bad, right_ok);
        if (complete < 16) {
            best = _mm_and_si128(best, _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(complete))));
        }
        // OR: a run walked by the plain rule in an earlier block may have
        // its key point here.
        store16(key_points + x, _mm_or_si128(load16(key_points + x), best));
        x += complete;
    }
    return x;
}

// The costs of one group of sixteen shifts.
void cost_group(const uint8_t *left, ptrdiff_t step, const uint8_t *const (&from)[1], int32_t *const (&to)[1]) {
    const __m128i zero = _mm_setzero_si128();
    __m128i acc[4] = {zero, zero, zero, zero};
    for (ptrdiff_t r = -3; r <= 3; ++r) {
        const uint8_t *l = left + r * step;
        const uint8_t *s = from[0] + r * step;
        // Up to four terms of at most 255^2 / 4 fit a 16-bit lane; then
        // they are widened into the 32-bit sums.
        for (int c0 = -3; c0 <= 3; c0 += 4) {
            __m128i lo = zero;
            __m128i hi = zero;
            for (int c = c0; c < c0 + 4 && c <= 3; ++c) {
                const sse2::Pair t = sse2::terms16(s + c, _mm_set1_epi8(static_cast<char>(l[c])));
                lo = _mm_add_epi16(lo, t.lo);
                hi = _mm_add_epi16(hi, t.hi);
            }
            acc[0] = _mm_add_epi32(acc[0], _mm_unpacklo_epi16(lo, zero));
            acc[1] = _mm_add_epi32(acc[1], _mm_unpackhi_epi16(lo, zero));
            acc[2] = _mm_add_epi32(acc[2], _mm_unpacklo_epi16(hi, zero));
            acc[3] = _mm_add_epi32(acc[3], _mm_unpackhi_epi16(hi, zero));
        }
    }
    for (int k = 0; k < 4; ++k) store16(to[0] + 4 * k, acc[k]);
}

}  // namespace

void subsample_rows_sse2(const uint8_t *src, uint32_t src_stride, uint8_t *dst, uint32_t dst_width,
                         uint32_t dst_height) {
    loops::subsample_plane<subsample_row>(src, src_stride, dst, dst_width, dst_height);
}

void key_point_response_sse2(const uint8_t *image, uint32_t width, uint32_t height, uint8_t *edge_map,
                             uint8_t *strength_map) {
    loops::key_point_response_plane<column_sums_row, responses_row>(image, width, height, edge_map, strength_map);
}

void prune_runs_sse2(const uint8_t *edge_map, const uint8_t *strength_map, uint32_t width, uint32_t height,
                     uint8_t *key_point_map) {
    loops::prune_plane<prune_row>(edge_map, strength_map, width, height, key_point_map);
}

void match_costs_sse2(const uint8_t *left, const uint8_t *right, uint32_t stride, uint32_t neg,
                      uint32_t pos, int32_t *costs) {
    loops::match_costs<1, cost_group>(left, right, stride, neg, pos, costs);
}

}  // namespace parvex::kernels

#endif  // defined(__x86_64__)
