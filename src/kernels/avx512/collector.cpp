// The AVX-512 collector (see match_strips.h): one register holds the 32
// lanes of a column's or a key point's costs, so that the sliding sums and
// the column sums take half the instructions of AVX2, a row step forms the
// entering row's terms minus the leaving row's in one multiply-add, and the
// selection runs on 32 key points a batch, a shift of all of them in one
// register. The per-key-point costs of sparse strips and the map scans are
// AVX2's. Only functions marked PARVEX_AVX512 or PARVEX_AVX2 contain those
// instructions: the file is built for the baseline.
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
    // Bands of twice the results (about 128 rows of a frame where a fifth of
    // the pixels are key points): every band restarts each strip's sums with
    // seven row additions, a tenth more row work at 64 rows. The stack the
    // ring took holds them too.
    static constexpr uint32_t kBandResults = 49152;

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
        alignas(64) uint32_t left[whole_chunks(kSumColumns)];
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
        interleave_doubled(job.left + row_in, job.left + row_out, columns, left_end, left);
        interleave(job.right + row_in - job.neg, job.right + row_out - job.neg, columns + count - 1, right_end,
                   right);
        const __m512i zero = _mm512_setzero_si512();
        // Kept in a mask register across the loop (GCC reloads a constant mask
        // at every column otherwise).
        uint64_t odd = 0xAAAAAAAAAAAAAAAAull;
        __asm__("" : "+r"(odd));
        const __mmask64 out_bytes = _cvtu64_mask64(odd);
        for (uint32_t j = 0; j < columns; ++j) {
            // Lanes 0 .. 15 from shift 0, lanes 16 .. 31 from shift count - 16.
            const __m512i r = _mm512_inserti64x4(
                _mm512_loadu_si512(right + j),
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(right + j + count - 16)), 1);
            const __m512i l = _mm512_set1_epi32(static_cast<int>(left[j]));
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

    // As interleave, each pair twice in a 32-bit entry (a broadcast of it
    // is a plain load).
    PARVEX_AVX512 static void interleave_doubled(const uint8_t *a, const uint8_t *b, uint32_t n, const uint8_t *end,
                                                 uint32_t *out) {
        const uint32_t chunks = (n + 15) / 16 * 16;
        const uint32_t in_plane = static_cast<size_t>(end - a) < chunks ? static_cast<uint32_t>(end - a) : chunks;
        uint32_t i = 0;
        for (; i + 16 <= in_plane; i += 16) {
            const __m512i lo = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)));
            const __m512i hi = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i)));
            const __m512i pair = _mm512_or_si512(lo, _mm512_slli_epi32(hi, 8));
            _mm512_storeu_si512(out + i, _mm512_or_si512(pair, _mm512_slli_epi32(pair, 16)));
        }
        for (; i < n; ++i) {
            const uint32_t pair = a[i] | uint32_t{b[i]} << 8;
            out[i] = pair | pair << 16;
        }
    }

    PARVEX_AVX512 static void widen16(const uint8_t *p, uint16_t *out) { avx2::Avx2::widen16(p, out); }
    PARVEX_AVX512 static void direct(const uint8_t *left, const uint8_t *right, uint32_t stride, uint32_t neg,
                                     uint32_t count, uint16_t *out) {
        avx2::Avx2::direct(left, right, stride, neg, count, out);
    }
    // 32 key points a batch: one 512-bit register holds a shift's costs of
    // all of them, so that the rule below runs once a shift for 32.
    static constexpr uint32_t kBatch = 32;

    // Lanes from .. from + 15 of rows 0 .. 15 (32 lanes each) transposed by
    // 128-bit quarters: register r is loaded with the 16 lanes of row r in
    // its low half and of row r + 8 in its high one, so that after an 8 x 8
    // transpose in each quarter, t[j] holds lane from + j of rows 0 .. 7 in
    // quarter 0 and of rows 8 .. 15 in quarter 2, and lane from + 8 + j of
    // the same rows in quarters 1 and 3. Written out so that every value
    // stays in a register.
    struct Quarters {
        __m512i t[8];
    };
    PARVEX_AVX512 __attribute__((always_inline)) static inline Quarters transpose_8(
        const uint16_t (*rows)[fast::kMaxShifts], uint32_t from) {
        const auto pair = [rows, from](int r) PARVEX_AVX512 __attribute__((always_inline)) {
            return _mm512_inserti64x4(
                _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[r] + from))),
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[r + 8] + from)), 1);
        };
        const __m512i a0 = pair(0), a1 = pair(1), a2 = pair(2), a3 = pair(3);
        const __m512i a4 = pair(4), a5 = pair(5), a6 = pair(6), a7 = pair(7);
        const __m512i t0 = _mm512_unpacklo_epi16(a0, a1), t1 = _mm512_unpackhi_epi16(a0, a1);
        const __m512i t2 = _mm512_unpacklo_epi16(a2, a3), t3 = _mm512_unpackhi_epi16(a2, a3);
        const __m512i t4 = _mm512_unpacklo_epi16(a4, a5), t5 = _mm512_unpackhi_epi16(a4, a5);
        const __m512i t6 = _mm512_unpacklo_epi16(a6, a7), t7 = _mm512_unpackhi_epi16(a6, a7);
        const __m512i u0 = _mm512_unpacklo_epi32(t0, t2), u1 = _mm512_unpackhi_epi32(t0, t2);
        const __m512i u2 = _mm512_unpacklo_epi32(t1, t3), u3 = _mm512_unpackhi_epi32(t1, t3);
        const __m512i u4 = _mm512_unpacklo_epi32(t4, t6), u5 = _mm512_unpackhi_epi32(t4, t6);
        const __m512i u6 = _mm512_unpacklo_epi32(t5, t7), u7 = _mm512_unpackhi_epi32(t5, t7);
        return {{_mm512_unpacklo_epi64(u0, u4), _mm512_unpackhi_epi64(u0, u4), _mm512_unpacklo_epi64(u1, u5),
                 _mm512_unpackhi_epi64(u1, u5), _mm512_unpacklo_epi64(u2, u6), _mm512_unpackhi_epi64(u2, u6),
                 _mm512_unpacklo_epi64(u3, u7), _mm512_unpackhi_epi64(u3, u7)}};
    }
    // Lane from + j of 32 rows, row k in lane k, from the quarters of rows
    // 0 .. 15 (low) and 16 .. 31 (high): one shuffle of 128-bit quarters.
    PARVEX_AVX512 __attribute__((always_inline)) static inline __m512i column(const Quarters &low,
                                                                             const Quarters &high, int j) {
        return j < 8 ? _mm512_shuffle_i64x2(low.t[j], high.t[j], 0x88)
                     : _mm512_shuffle_i64x2(low.t[j - 8], high.t[j - 8], 0xDD);
    }

    // The sequential best / second rule, one key point per 16-bit lane. The
    // best cost's neighbours are tracked on the way: the cost before a new
    // best, and the one after it.
    struct Rule {
        __m512i best, second, prev, next, last, best_index, second_index, index;
        __mmask32 pending;
        // Each cost depends on the one before through the min alone: the
        // compares into masks take longer, and only the index, neighbour and
        // second-index moves wait for them. Above the best, a cost below the
        // second takes its place, which a masked min does.
        PARVEX_AVX512 __attribute__((always_inline)) inline void step(__m512i c) {
            const __mmask32 below = _mm512_cmplt_epu16_mask(c, best);
            const __mmask32 above = _mm512_cmpgt_epu16_mask(c, best);
            const __mmask32 between = _mm512_mask_cmplt_epu16_mask(above, c, second);
            second = _mm512_mask_min_epu16(second, above, second, c);
            second_index = _mm512_mask_mov_epi16(second_index, between, index);
            best = _mm512_min_epu16(best, c);
            best_index = _mm512_mask_mov_epi16(best_index, below, index);
            next = _mm512_mask_mov_epi16(next, pending, c);
            prev = _mm512_mask_mov_epi16(prev, below, last);
            pending = below;
            last = c;
            index = _mm512_add_epi16(index, _mm512_set1_epi16(1));
        }
    };

    // Lanes 16 h .. 16 h + 15 of v widened to 32 bits.
    PARVEX_AVX512 static __m512i widen(__m512i v, int h) {
        return _mm512_cvtepu16_epi32(h == 0 ? _mm512_castsi512_si256(v) : _mm512_extracti64x4_epi64(v, 1));
    }

    // The rule for 32 key points, then the decision and the refinement (as
    // Avx2::decide, with compares into mask registers and the refinement's
    // 32-bit lanes in two registers). The costs' lanes are transposed 16 at a
    // time and taken by the rule as they come.
    PARVEX_AVX512 static void decide(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count, uint16_t neg,
                                     fast::Decision *d) {
        const __m512i none = _mm512_set1_epi16(-1);  // 65535
        const __m512i one = _mm512_set1_epi16(1);
        Rule rule{none, none, none, none, none, _mm512_setzero_si512(), _mm512_setzero_si512(),
                  _mm512_setzero_si512(), 0};
        {
            // Shifts 0 .. 15 in lanes 0 .. 15.
            const Quarters low = transpose_8(costs, 0), high = transpose_8(costs + 16, 0);
#pragma GCC unroll 16
            for (int j = 0; j < 16; ++j) rule.step(column(low, high, j));
        }
        {
            // The rest at the end of lanes 16 .. 31: shift i in lane i + 32 -
            // count, from lane 48 - count on (entered where its case is).
            const Quarters low = transpose_8(costs, 16), high = transpose_8(costs + 16, 16);
            switch (32 - count) {
#define PARVEX_RULE_CASE(j)                 \
    case j:                                 \
        rule.step(column(low, high, j));    \
        [[fallthrough]];
                PARVEX_RULE_CASE(0) PARVEX_RULE_CASE(1) PARVEX_RULE_CASE(2) PARVEX_RULE_CASE(3)
                PARVEX_RULE_CASE(4) PARVEX_RULE_CASE(5) PARVEX_RULE_CASE(6) PARVEX_RULE_CASE(7)
                PARVEX_RULE_CASE(8) PARVEX_RULE_CASE(9) PARVEX_RULE_CASE(10) PARVEX_RULE_CASE(11)
                PARVEX_RULE_CASE(12) PARVEX_RULE_CASE(13) PARVEX_RULE_CASE(14) PARVEX_RULE_CASE(15)
#undef PARVEX_RULE_CASE
                default:
                    break;
            }
        }
        __m512i best = rule.best, second = rule.second, prev = rule.prev, next = rule.next;
        const __m512i best_index = rule.best_index, second_index = rule.second_index;
        // match::prev_index and next_index: at either end the missing
        // neighbour mirrors the other.
        prev = _mm512_mask_mov_epi16(prev, _mm512_cmpeq_epi16_mask(best_index, _mm512_setzero_si512()), next);
        next = _mm512_mask_mov_epi16(
            next, _mm512_cmpeq_epi16_mask(best_index, _mm512_set1_epi16(static_cast<short>(count - 1))), prev);
        _mm512_storeu_si512(d->selection.best, best);
        _mm512_storeu_si512(d->selection.second, second);
        _mm512_storeu_si512(d->selection.best_index, best_index);
        _mm512_storeu_si512(d->selection.second_index, second_index);

        // match::accepted in 16-bit lanes.
        const __mmask32 good = _mm512_cmple_epu16_mask(best, _mm512_set1_epi16(match::kMaxAcceptedCost));
        const __m512i bound =
            _mm512_mullo_epi16(_mm512_add_epi16(best, one), _mm512_set1_epi16(match::kAmbiguityRatio));
        const __mmask32 near = _mm512_cmplt_epu16_mask(second, bound);
        const __mmask32 far = _mm512_cmpgt_epi16_mask(_mm512_abs_epi16(_mm512_sub_epi16(best_index, second_index)),
                                                      _mm512_set1_epi16(match::kAmbiguousDistance - 1));
        const __mmask32 accept = good & static_cast<__mmask32>(~(near & far));
        const __mmask32 saturated = _mm512_cmpeq_epi16_mask(prev, none) | _mm512_cmpeq_epi16_mask(next, none);

        // The refinement in 32 bits, 16 key points a register: h counts k in
        // 1 .. 4 with k denom <= 4 |diff|.
        for (int half = 0; half < 2; ++half) {
            const __m512i p = widen(prev, half), n = widen(next, half), b = widen(best, half);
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
            const __m512i base = _mm512_slli_epi32(_mm512_sub_epi32(widen(best_index, half), _mm512_set1_epi32(neg)), 3);
            avx2::store256(reinterpret_cast<uint16_t *>(d->disparity + 16 * half),
                           _mm512_cvtsepi32_epi16(_mm512_add_epi32(base, h)));
        }
        d->matched = static_cast<uint32_t>(accept & static_cast<__mmask32>(~saturated));
        d->recheck = static_cast<uint32_t>(accept & saturated);
    }
    // The results of a batch (see match_strips.h): the disparity plus
    // `zero` (0 .. 248) where the key point matched, else `unmatched`.
    PARVEX_AVX512 static void results(const fast::Decision &d, int32_t zero, uint8_t unmatched, uint8_t *out) {
        const __m512i disparity =
            _mm512_add_epi16(_mm512_loadu_si512(d.disparity), _mm512_set1_epi16(static_cast<short>(zero)));
        const __m512i v =
            _mm512_mask_blend_epi16(static_cast<__mmask32>(d.matched), _mm512_set1_epi16(unmatched), disparity);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm512_cvtepi16_epi8(v));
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
