// The AVX-512 collector (see match_strips.h): one register holds the 32
// lanes of a column's or a key point's costs, so that the sliding sums and
// the column sums take half the instructions of AVX2, and a row step forms
// the entering row's terms minus the leaving row's in one multiply-add. The
// per-key-point costs of sparse strips, the selection and the map scans are
// AVX2's. Only
// functions marked PARVEX_AVX512 or PARVEX_AVX2 contain those instructions:
// the file is built for the baseline.
#if defined(__x86_64__)

#include "kernels/avx512/intrinsics.h"

#include <cstddef>
#include <cstdint>

#include "kernels/avx2/collector_ops.h"
#include "kernels/kernels.h"
#include "kernels/match_fast.h"
#include "kernels/target.h"

#define PARVEX_MATCH_TARGET PARVEX_AVX512
#include "kernels/match_strips.h"

namespace parvex::kernels {
namespace {

// Avx512::interleave writes whole chunks of 32 pairs where it can.
constexpr uint32_t whole_chunks(uint32_t n) { return (n + 31) / 32 * 32; }

struct Avx512 {
    using V = __m512i;
    // Strips of 128 columns: 134 column steps a row for 128 key point
    // columns, where a strip of 64 takes 70 for 64. The row step below needs
    // no ring of terms, so that the sums of the wider strip (17 KB) fit the
    // stack that the ring took.
    static constexpr uint32_t kStripColumns = 128;
    static constexpr uint32_t kSumColumns = kStripColumns + 6;

    PARVEX_AVX512 static V zero() { return _mm512_setzero_si512(); }
    PARVEX_AVX512 static V load(const uint16_t *p) { return _mm512_loadu_si512(p); }
    PARVEX_AVX512 static void store(uint16_t *p, V v) { _mm512_storeu_si512(p, v); }
    PARVEX_AVX512 static V add(V a, V b) { return _mm512_add_epi16(a, b); }
    PARVEX_AVX512 static V sub(V a, V b) { return _mm512_sub_epi16(a, b); }
    PARVEX_AVX512 static V adds(V a, V b) { return _mm512_adds_epu16(a, b); }

    // The terms of left sample *l against 16 right samples from ra (lanes
    // 0 .. 15) and 16 from rb (lanes 16 .. 31).
    PARVEX_AVX512 static V terms(const uint8_t *ra, const uint8_t *rb, const uint16_t *l) {
        const __m256i bytes =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(ra))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(rb)), 1);
        const __m512i d = _mm512_sub_epi16(_mm512_cvtepu8_epi16(bytes), _mm512_set1_epi16(static_cast<short>(*l)));
        return _mm512_srli_epi16(_mm512_mullo_epi16(d, d), 2);
    }

    // One row step of the column sums (see slide_rows) with one multiply-add
    // per column: with d = |l - r| a byte, d^2 >> 2 = ((d + 1) >> 1) x (d >> 1),
    // a product of an unsigned byte of at most 128 and a signed one of at
    // most 127. The entering row's bytes take the even places and the leaving
    // row's the odd ones, their second factor negated, so that each 16-bit
    // pair sum is in's term minus out's, in -16256 .. 16256.
    PARVEX_AVX512 static void slide(const MatchJob &job, uint16_t (*sums)[fast::kMaxShifts], int64_t first_col,
                                    uint32_t columns, int64_t in, int64_t out) {
        const uint32_t count = uint32_t{job.neg} + job.pos;
        const size_t row_in = static_cast<size_t>(in) * job.width + static_cast<size_t>(first_col);
        const size_t row_out = static_cast<size_t>(out) * job.width + static_cast<size_t>(first_col);
        // Both rows' samples as byte pairs (in, out): the left ones of the
        // columns, and the right ones from shift 0 of column 0 on, in whole
        // chunks of 32 (see interleave). The 512-bit load of column j's right
        // pairs reads up to entry j + 31.
        alignas(64) uint16_t left[whole_chunks(kSumColumns)];
        alignas(64) uint16_t right[whole_chunks(kSumColumns + fast::kMaxShifts)];
        const uint8_t *const left_end = job.left + size_t{job.width} * job.height;
        const uint8_t *const right_end = job.right + size_t{job.width} * job.height;
        // The row that enters kAhead steps later (8: 4 recovered less),
        // asked for now: a strip's rows are a few cache lines a plane's row
        // apart, which the processor's own prefetch does not foresee, and
        // the loads of the entering row waited on memory for about a tenth
        // of the stage.
        const int64_t ahead = in + kAhead < int64_t{job.height} ? in + kAhead : int64_t{job.height} - 1;
        const size_t row_ahead = static_cast<size_t>(ahead) * job.width + static_cast<size_t>(first_col);
        prefetch(job.left + row_ahead, columns);
        prefetch(job.right + row_ahead - job.neg, columns + count - 1);
        interleave(job.left + row_in, job.left + row_out, columns, left_end, left);
        interleave(job.right + row_in - job.neg, job.right + row_out - job.neg, columns + count - 1, right_end,
                   right);
        const __m512i zero = _mm512_setzero_si512();
        const __mmask64 out_bytes = 0xAAAAAAAAAAAAAAAAull;
        for (uint32_t j = 0; j < columns; ++j) {
            // Lanes 0 .. 15 from shift 0, lanes 16 .. 31 from shift count - 16.
            const __m512i r = _mm512_inserti64x4(
                _mm512_loadu_si512(right + j),
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(right + j + count - 16)), 1);
            const __m512i l = _mm512_set1_epi16(static_cast<short>(left[j]));
            const __m512i d = _mm512_or_si512(_mm512_subs_epu8(r, l), _mm512_subs_epu8(l, r));
            const __m512i up = _mm512_avg_epu8(d, zero);                                          // (d + 1) >> 1
            const __m512i down = _mm512_mask_sub_epi8(_mm512_sub_epi8(d, up), out_bytes, up, d);  // +-(d >> 1)
            store(sums[j], add(load(sums[j]), _mm512_maddubs_epi16(up, down)));
        }
    }

    static constexpr int64_t kAhead = 8;

    // The cache lines of bytes p[0 .. n), n > 0 (a hint: no access is made).
    PARVEX_AVX512 static void prefetch(const uint8_t *p, uint32_t n) {
        const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
        const uintptr_t last = reinterpret_cast<uintptr_t>(p + n - 1);
        for (uintptr_t line = first; line <= last; line += 64) {
            _mm_prefetch(reinterpret_cast<const char *>(line), _MM_HINT_T0);
        }
    }

    // The byte pairs (a[i], b[i]) for i < n, and past n up to a whole chunk
    // of 32 while a's chunk ends inside its plane (which ends at `end`; b
    // lies before a in it): rows past the last column are read in the plane,
    // and nothing beyond it. (Plain loads and a scalar tail: masked loads
    // cost more here.)
    PARVEX_AVX512 static void interleave(const uint8_t *a, const uint8_t *b, uint32_t n, const uint8_t *end,
                                         uint16_t *out) {
        const uint32_t chunks = whole_chunks(n);
        const uint32_t in_plane = static_cast<size_t>(end - a) < chunks ? static_cast<uint32_t>(end - a) : chunks;
        uint32_t i = 0;
        for (; i + 32 <= in_plane; i += 32) {
            const __m512i lo = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i)));
            const __m512i hi = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i)));
            _mm512_storeu_si512(out + i, _mm512_or_si512(lo, _mm512_slli_epi16(hi, 8)));
        }
        for (; i < n; ++i) out[i] = static_cast<uint16_t>(a[i] | b[i] << 8);
    }

    PARVEX_AVX512 static void widen16(const uint8_t *p, uint16_t *out) { avx2::Avx2::widen16(p, out); }
    PARVEX_AVX512 static void direct(const uint8_t *left, const uint8_t *right, uint32_t stride, uint32_t neg,
                                     uint32_t count, uint16_t *out) {
        avx2::Avx2::direct(left, right, stride, neg, count, out);
    }
    // The sequential best / second rule for 16 key points, then the decision
    // and the refinement (as Avx2::decide, with compares into mask registers
    // and the refinement's 16 lanes of 32 bits in one register).
    PARVEX_AVX512 static void decide(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count, uint16_t neg,
                                     fast::Decision *d) {
        __m256i groups[32];
        avx2::Avx2::transpose(costs[0], fast::kMaxShifts, groups);
        avx2::Avx2::transpose(costs[0] + 16, fast::kMaxShifts, groups + 16);
        // One key point per 16-bit lane. The best cost's neighbours are
        // tracked on the way: the cost before a new best, and the one after it.
        const __m256i none = _mm256_set1_epi16(-1);  // 65535
        const __m256i one = _mm256_set1_epi16(1);
        __m256i best = none, second = none, prev = none, next = none, last = none;
        __m256i best_index = _mm256_setzero_si256(), second_index = best_index, index = best_index;
        __mmask16 pending = 0;
        const __m256i *column = groups;
        for (uint32_t i = 0; i < count; ++i, index = _mm256_add_epi16(index, one)) {
            // Shifts 0 .. 15 in lanes 0 .. 15, the rest at the end of the second group.
            if (i == 16) column = groups + 32 - count;
            // Each cost depends on the one before through the min alone: the
            // compares into masks take longer, and only the index, neighbour
            // and second-index moves wait for them. Above the best, a cost
            // below the second takes its place, which a masked min does.
            const __m256i c = column[i];
            const __mmask16 below = _mm256_cmplt_epu16_mask(c, best);
            const __mmask16 above = _mm256_cmpgt_epu16_mask(c, best);
            const __mmask16 between = _mm256_mask_cmplt_epu16_mask(above, c, second);
            second = _mm256_mask_min_epu16(second, above, second, c);
            second_index = _mm256_mask_mov_epi16(second_index, between, index);
            best = _mm256_min_epu16(best, c);
            best_index = _mm256_mask_mov_epi16(best_index, below, index);
            next = _mm256_mask_mov_epi16(next, pending, c);
            prev = _mm256_mask_mov_epi16(prev, below, last);
            pending = below;
            last = c;
        }
        // match::prev_index and next_index: at either end the missing
        // neighbour mirrors the other.
        prev = _mm256_mask_mov_epi16(prev, _mm256_cmpeq_epi16_mask(best_index, _mm256_setzero_si256()), next);
        next = _mm256_mask_mov_epi16(
            next, _mm256_cmpeq_epi16_mask(best_index, _mm256_set1_epi16(static_cast<short>(count - 1))), prev);
        avx2::store256(d->selection.best, best);
        avx2::store256(d->selection.second, second);
        avx2::store256(d->selection.best_index, best_index);
        avx2::store256(d->selection.second_index, second_index);

        // match::accepted in 16-bit lanes.
        const __mmask16 good = _mm256_cmple_epu16_mask(best, _mm256_set1_epi16(match::kMaxAcceptedCost));
        const __m256i bound = _mm256_mullo_epi16(_mm256_add_epi16(best, one), _mm256_set1_epi16(match::kAmbiguityRatio));
        const __mmask16 near = _mm256_cmplt_epu16_mask(second, bound);
        const __mmask16 far = _mm256_cmpgt_epi16_mask(_mm256_abs_epi16(_mm256_sub_epi16(best_index, second_index)),
                                                      _mm256_set1_epi16(match::kAmbiguousDistance - 1));
        const __mmask16 accept = good & static_cast<__mmask16>(~(near & far));
        const __mmask16 saturated = _mm256_cmpeq_epi16_mask(prev, none) | _mm256_cmpeq_epi16_mask(next, none);

        // The refinement in 32 bits: h counts k in 1 .. 4 with k denom <= 4 |diff|.
        const __m512i p = _mm512_cvtepu16_epi32(prev), n = _mm512_cvtepu16_epi32(next);
        const __m512i b = _mm512_cvtepu16_epi32(best);
        const __m512i denom = _mm512_sub_epi32(_mm512_add_epi32(p, n), _mm512_add_epi32(b, b));
        const __m512i diff = _mm512_sub_epi32(p, n);
        const __m512i four = _mm512_slli_epi32(_mm512_abs_epi32(diff), 2);
        const __m512i d2 = _mm512_add_epi32(denom, denom);
        const __m512i one32 = _mm512_set1_epi32(1);
        __m512i h = _mm512_set1_epi32(4);
        h = _mm512_mask_sub_epi32(h, _mm512_cmpgt_epi32_mask(denom, four), h, one32);
        h = _mm512_mask_sub_epi32(h, _mm512_cmpgt_epi32_mask(d2, four), h, one32);
        h = _mm512_mask_sub_epi32(h, _mm512_cmpgt_epi32_mask(_mm512_add_epi32(d2, denom), four), h, one32);
        h = _mm512_mask_sub_epi32(h, _mm512_cmpgt_epi32_mask(_mm512_add_epi32(d2, d2), four), h, one32);
        // The sign of diff, and 0 where prev = next (and so where denom = 0).
        const __m512i zero32 = _mm512_setzero_si512();
        h = _mm512_mask_sub_epi32(h, _mm512_cmplt_epi32_mask(diff, zero32), zero32, h);
        h = _mm512_maskz_mov_epi32(_mm512_cmpneq_epi32_mask(diff, zero32), h);
        const __m512i base =
            _mm512_slli_epi32(_mm512_sub_epi32(_mm512_cvtepu16_epi32(best_index), _mm512_set1_epi32(neg)), 3);
        avx2::store256(reinterpret_cast<uint16_t *>(d->disparity), _mm512_cvtsepi32_epi16(_mm512_add_epi32(base, h)));
        d->matched = static_cast<uint32_t>(accept & static_cast<__mmask16>(~saturated));
        d->recheck = static_cast<uint32_t>(accept & saturated);
    }
    // The results of a batch (see match_strips.h): the disparity plus
    // `zero` (0 .. 248) where the key point matched, else `unmatched`.
    PARVEX_AVX512 static void results(const fast::Decision &d, int32_t zero, uint8_t unmatched, uint8_t *out) {
        const __m256i disparity =
            _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(d.disparity)),
                             _mm256_set1_epi16(static_cast<short>(zero)));
        const __m256i v = _mm256_mask_blend_epi16(static_cast<__mmask16>(d.matched), _mm256_set1_epi16(unmatched),
                                                  disparity);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_cvtepi16_epi8(v));
    }

    // A band's results compacted (see match_strips.h): counted first, then
    // sixteen entries at a time, packed to the front of a register, while
    // the sixteen lanes stored stay within the count.
    PARVEX_AVX512 static uint32_t compact(const uint8_t *results, uint32_t n, int32_t zero, uint8_t unmatched,
                                          int16_t **out) {
        const __m512i none = _mm512_set1_epi8(static_cast<char>(unmatched));
        uint32_t kept = 0, i = 0;
        for (; i + 64 <= n; i += 64) {
            kept += 64 - static_cast<uint32_t>(__builtin_popcountll(
                             _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(results + i), none)));
        }
        for (; i < n; ++i) kept += results[i] != unmatched;
        const __m512i none32 = _mm512_set1_epi32(unmatched);
        const __m512i offset = _mm512_set1_epi32(zero);
        int16_t *o = *out;
        const int16_t *const limit = o + kept;
        for (i = 0; i + 16 <= n && limit - o >= 16; i += 16) {
            const __m512i v =
                _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(results + i)));
            const __mmask16 keep = _mm512_cmpneq_epi32_mask(v, none32);
            const __m512i packed = _mm512_maskz_compress_epi32(keep, _mm512_sub_epi32(v, offset));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), _mm512_cvtepi32_epi16(packed));
            o += __builtin_popcount(keep);
        }
        *out = o;
        return i;
    }

    PARVEX_AVX512 static uint32_t count_marked(const uint8_t *p, uint32_t n) {
        return avx2::Avx2::count_marked(p, n);
    }
    // Bit i set where byte i of the 64 is not 0.
    PARVEX_AVX512 static uint64_t marked_bits(const uint8_t *p) {
        const __m512i v = _mm512_loadu_si512(p);
        return _mm512_test_epi8_mask(v, v);
    }
};

}  // namespace

PARVEX_AVX512 size_t match_key_points_avx512(const MatchJob &job) {
    return fast::match_in_strips<Avx512>(job, match_costs_avx512);
}

PARVEX_AVX512 void decide_saturated_avx512(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count,
                                           uint16_t neg, fast::Decision *decision) {
    fast::decide_batches<Avx512>(costs, count, neg, decision);
}

}  // namespace parvex::kernels

#endif  // defined(__x86_64__)
