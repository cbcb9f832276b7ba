// The collector's vector operations in AVX2 registers (see match_strips.h),
// for the AVX2 collector and for the AVX-512 one, which keeps the AVX2
// per-key-point costs, selection and map scans.
#ifndef PARVEX_KERNELS_AVX2_COLLECTOR_OPS_H
#define PARVEX_KERNELS_AVX2_COLLECTOR_OPS_H

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/avx2/cost_terms.h"
#include "kernels/kernels.h"
#include "kernels/match_fast.h"
#include "kernels/target.h"

namespace parvex::kernels::avx2 {
namespace {


PARVEX_AVX2 inline __m256i left_pair(const uint8_t *l) {
    uint16_t both;
    std::memcpy(&both, l, sizeof both);  // l[0] in the low byte of each lane
    return _mm256_set1_epi16(static_cast<short>(both));
}

PARVEX_AVX2 inline __m256i load256(const uint16_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}
PARVEX_AVX2 inline void store256(uint16_t *p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}
// Eight lanes from lo in the low half, eight from hi in the high one.
PARVEX_AVX2 inline __m256i load_halves(const uint16_t *lo, const uint16_t *hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lo))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi)), 1);
}

// Lanes 8h .. 8h + 7 of v widened to 32 bits.
PARVEX_AVX2 inline __m256i widen(__m256i v, int h) {
    return _mm256_cvtepu16_epi32(h == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1));
}

// Bit k set where 16-bit lane k of the mask (each lane 0 or all ones) is set.
PARVEX_AVX2 inline uint32_t bits(__m256i mask) {
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm256_castsi256_si128(mask), _mm256_extracti128_si256(mask, 1))));
}

// Bytes of b where the mask's byte is set, of a elsewhere: one vpblendvb.
// GCC 12 turns _mm256_blendv_epi8 into a select on the mask's sign and forms
// that again from the mask of 16-bit lanes before every blend.
PARVEX_AVX2 inline __m256i select(__m256i a, __m256i b, __m256i mask) {
    __m256i r;
    __asm__("vpblendvb %3, %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b), "x"(mask));
    return r;
}

// Lane k of row i holds i: the shift indices of the selection.
alignas(32) constexpr uint16_t kShiftIndex[fast::kMaxShifts][16] = {
#define PARVEX_ROW(i) {i, i, i, i, i, i, i, i, i, i, i, i, i, i, i, i}
    PARVEX_ROW(0),  PARVEX_ROW(1),  PARVEX_ROW(2),  PARVEX_ROW(3),  PARVEX_ROW(4),  PARVEX_ROW(5),  PARVEX_ROW(6),
    PARVEX_ROW(7),  PARVEX_ROW(8),  PARVEX_ROW(9),  PARVEX_ROW(10), PARVEX_ROW(11), PARVEX_ROW(12), PARVEX_ROW(13),
    PARVEX_ROW(14), PARVEX_ROW(15), PARVEX_ROW(16), PARVEX_ROW(17), PARVEX_ROW(18), PARVEX_ROW(19), PARVEX_ROW(20),
    PARVEX_ROW(21), PARVEX_ROW(22), PARVEX_ROW(23), PARVEX_ROW(24), PARVEX_ROW(25), PARVEX_ROW(26), PARVEX_ROW(27),
    PARVEX_ROW(28), PARVEX_ROW(29), PARVEX_ROW(30), PARVEX_ROW(31),
#undef PARVEX_ROW
};

// For each mask of eight 16-bit lanes to drop (bit i for lane i), the
// byte shuffle that moves the other lanes to the front, in order.
struct CompactShuffles {
    alignas(16) uint8_t bytes[256][16];
    constexpr CompactShuffles() : bytes() {
        for (uint32_t mask = 0; mask < 256; ++mask) {
            uint32_t to = 0;
            for (uint32_t lane = 0; lane < 8; ++lane) {
                if ((mask >> lane) & 1) continue;
                bytes[mask][to++] = static_cast<uint8_t>(2 * lane);
                bytes[mask][to++] = static_cast<uint8_t>(2 * lane + 1);
            }
            while (to < 16) bytes[mask][to++] = 0x80;  // zero
        }
    }
};
constexpr CompactShuffles kCompactShuffles{};

struct Avx2 {
    // The 32 lanes in two registers: group a's 16 shifts, then group b's.
    struct V {
        __m256i a, b;
    };

    PARVEX_AVX2 static V zero() { return {_mm256_setzero_si256(), _mm256_setzero_si256()}; }
    PARVEX_AVX2 static V load(const uint16_t *p) { return {load256(p), load256(p + 16)}; }
    PARVEX_AVX2 static void store(uint16_t *p, V v) {
        store256(p, v.a);
        store256(p + 16, v.b);
    }
    PARVEX_AVX2 static V add(V x, V y) { return {_mm256_add_epi16(x.a, y.a), _mm256_add_epi16(x.b, y.b)}; }
    PARVEX_AVX2 static V sub(V x, V y) { return {_mm256_sub_epi16(x.a, y.a), _mm256_sub_epi16(x.b, y.b)}; }
    PARVEX_AVX2 static V adds(V x, V y) { return {_mm256_adds_epu16(x.a, y.a), _mm256_adds_epu16(x.b, y.b)}; }

    // The terms of left sample *l against 16 right samples from ra and from rb.
    PARVEX_AVX2 static V terms(const uint8_t *ra, const uint8_t *rb, const uint16_t *l) {
        const __m256i lv = _mm256_set1_epi16(static_cast<short>(*l));
        const __m256i da = _mm256_sub_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(ra))), lv);
        const __m256i db = _mm256_sub_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rb))), lv);
        return {_mm256_srli_epi16(_mm256_mullo_epi16(da, da), 2), _mm256_srli_epi16(_mm256_mullo_epi16(db, db), 2)};
    }
    PARVEX_AVX2 static void widen16(const uint8_t *p, uint16_t *out) {
        store256(out, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))));
    }

    // The saturated costs of one key point into the 32-lane layout.
    PARVEX_AVX2 static void direct(const uint8_t *left, const uint8_t *right, uint32_t stride,
                                           uint32_t neg, uint32_t count, uint16_t *out) {
        const ptrdiff_t step = static_cast<ptrdiff_t>(stride);
        const __m256i last_only = _mm256_set1_epi16(static_cast<short>(0xFF00));
        __m256i lo = _mm256_setzero_si256();  // shifts 0-7 of each group
        __m256i hi = _mm256_setzero_si256();  // shifts 8-15
        for (ptrdiff_t r = -3; r <= 3; ++r) {
            const uint8_t *l = left + r * step;
            const uint8_t *sa = right + r * step - static_cast<ptrdiff_t>(neg);
            const uint8_t *sb = sa + count - 16;
            const __m256i x0 = load_groups(sa - 3, sb - 3), x1 = load_groups(sa - 2, sb - 2);
            const __m256i x2 = load_groups(sa - 1, sb - 1), x3 = load_groups(sa, sb);
            const __m256i x4 = load_groups(sa + 1, sb + 1), x5 = load_groups(sa + 2, sb + 2);
            const __m256i x6 = load_groups(sa + 3, sb + 3);
            __m256i both = left_pair(l - 3);
            lo = _mm256_adds_epu16(lo, pair_terms(_mm256_unpacklo_epi8(x0, x1), both));
            hi = _mm256_adds_epu16(hi, pair_terms(_mm256_unpackhi_epi8(x0, x1), both));
            both = left_pair(l - 1);
            lo = _mm256_adds_epu16(lo, pair_terms(_mm256_unpacklo_epi8(x2, x3), both));
            hi = _mm256_adds_epu16(hi, pair_terms(_mm256_unpackhi_epi8(x2, x3), both));
            both = left_pair(l + 1);
            lo = _mm256_adds_epu16(lo, pair_terms(_mm256_unpacklo_epi8(x4, x5), both));
            hi = _mm256_adds_epu16(hi, pair_terms(_mm256_unpackhi_epi8(x4, x5), both));
            // Column 3 alone: the pair (2, 3) with the terms of column 2
            // multiplied by 0.
            both = left_pair(l + 2);
            const __m256i plo = _mm256_unpacklo_epi8(x5, x6), phi = _mm256_unpackhi_epi8(x5, x6);
            for (int h = 0; h < 2; ++h) {
                const __m256i right_pair = h == 0 ? plo : phi;
                const __m256i diff =
                    _mm256_or_si256(_mm256_subs_epu8(right_pair, both), _mm256_subs_epu8(both, right_pair));
                const __m256i up = _mm256_avg_epu8(diff, _mm256_setzero_si256());
                const __m256i down = _mm256_and_si256(_mm256_sub_epi8(diff, up), last_only);
                const __m256i t = _mm256_maddubs_epi16(up, down);
                if (h == 0) lo = _mm256_adds_epu16(lo, t);
                else hi = _mm256_adds_epu16(hi, t);
            }
        }
        store256(out, _mm256_permute2x128_si256(lo, hi, 0x20));
        store256(out + 16, _mm256_permute2x128_si256(lo, hi, 0x31));
    }

    // Rows 0 .. 15 (16 lanes each, `stride` elements apart) into columns:
    // out[j] holds column j, row k in lane k. Each register is loaded with
    // eight columns of row r in its low half and of row r + 8 in its high
    // one, so that an 8 x 8 transpose in each half leaves the columns
    // whole. Written out so that every value stays in a register.
    PARVEX_AVX2 static void transpose_8(const uint16_t *rows, size_t stride, __m256i out[8]) {
        const uint16_t *const r0 = rows, *const r8 = rows + 8 * stride;
        const __m256i a0 = load_halves(r0, r8), a1 = load_halves(r0 + stride, r8 + stride);
        const __m256i a2 = load_halves(r0 + 2 * stride, r8 + 2 * stride);
        const __m256i a3 = load_halves(r0 + 3 * stride, r8 + 3 * stride);
        const __m256i a4 = load_halves(r0 + 4 * stride, r8 + 4 * stride);
        const __m256i a5 = load_halves(r0 + 5 * stride, r8 + 5 * stride);
        const __m256i a6 = load_halves(r0 + 6 * stride, r8 + 6 * stride);
        const __m256i a7 = load_halves(r0 + 7 * stride, r8 + 7 * stride);
        const __m256i t0 = _mm256_unpacklo_epi16(a0, a1), t1 = _mm256_unpackhi_epi16(a0, a1);
        const __m256i t2 = _mm256_unpacklo_epi16(a2, a3), t3 = _mm256_unpackhi_epi16(a2, a3);
        const __m256i t4 = _mm256_unpacklo_epi16(a4, a5), t5 = _mm256_unpackhi_epi16(a4, a5);
        const __m256i t6 = _mm256_unpacklo_epi16(a6, a7), t7 = _mm256_unpackhi_epi16(a6, a7);
        const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
        const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
        const __m256i u4 = _mm256_unpacklo_epi32(t4, t6), u5 = _mm256_unpackhi_epi32(t4, t6);
        const __m256i u6 = _mm256_unpacklo_epi32(t5, t7), u7 = _mm256_unpackhi_epi32(t5, t7);
        out[0] = _mm256_unpacklo_epi64(u0, u4);
        out[1] = _mm256_unpackhi_epi64(u0, u4);
        out[2] = _mm256_unpacklo_epi64(u1, u5);
        out[3] = _mm256_unpackhi_epi64(u1, u5);
        out[4] = _mm256_unpacklo_epi64(u2, u6);
        out[5] = _mm256_unpackhi_epi64(u2, u6);
        out[6] = _mm256_unpacklo_epi64(u3, u7);
        out[7] = _mm256_unpackhi_epi64(u3, u7);
    }
    PARVEX_AVX2 static void transpose(const uint16_t *rows, size_t stride, __m256i out[16]) {
        transpose_8(rows, stride, out);
        transpose_8(rows + 8, stride, out + 8);
    }

    // The sequential best / second rule for 16 key points, then the decision
    // and the refinement.
    PARVEX_AVX2 static void decide(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count, uint16_t neg,
                                   fast::Decision *d) {
        __m256i groups[32];
        transpose(costs[0], fast::kMaxShifts, groups);
        transpose(costs[0] + 16, fast::kMaxShifts, groups + 16);
        // The rule in 16-bit lanes, one key point per lane. The best cost's
        // neighbours are tracked on the way: the cost before a new best, and
        // the one after it. The indices are rows of a table.
        const __m256i none = _mm256_set1_epi16(-1);  // 65535
        __m256i best = none, second = none, prev = none, next = none, last = none;
        __m256i best_index = _mm256_setzero_si256(), second_index = best_index;
        __m256i kept_before = none;
        const __m256i *index = reinterpret_cast<const __m256i *>(kShiftIndex);
        // One shift: `kept` where its cost is no new best; `kept_before`
        // where the shift before it was none. Each compare tests what a min
        // kept, so that the unsigned order needs no offset. A cost above the
        // best is a candidate for the second, any other stands as 65535: the
        // second follows by a min, and each chain (the best, the second)
        // waits one instruction a shift.
#define PARVEX_SELECT_STEP(cost, i, kept, kept_before)                                             \
    {                                                                                              \
        const __m256i c = cost;                                                                    \
        const __m256i low = _mm256_min_epu16(best, c);                                             \
        kept = _mm256_cmpeq_epi16(low, best);                                                      \
        const __m256i candidate = _mm256_or_si256(c, _mm256_cmpeq_epi16(low, c));                  \
        const __m256i second_low = _mm256_min_epu16(second, candidate);                            \
        second_index = select(index[i], second_index, _mm256_cmpeq_epi16(second_low, second));     \
        second = second_low;                                                                       \
        best_index = select(index[i], best_index, kept);                                           \
        prev = select(last, prev, kept);                                                           \
        next = select(c, next, kept_before);                                                       \
        best = low;                                                                                \
        last = c;                                                                                  \
    }
        // Shifts 0 .. 15 in groups 0 .. 15, the rest at the end of the
        // second group: shift i in group i + 32 - count. Two shifts a step,
        // so that each one's mask stays in a register for the next.
        __m256i other;
        for (uint32_t i = 0; i < 16; i += 2) {
            PARVEX_SELECT_STEP(groups[i], i, other, kept_before)
            PARVEX_SELECT_STEP(groups[i + 1], i + 1, kept_before, other)
        }
        const __m256i *column = groups + 48 - count;  // shift 16
        index += 16;
        if (count % 2 != 0) {
            PARVEX_SELECT_STEP(column[0], 0, other, kept_before)
            kept_before = other;
            ++column;
            ++index;
        }
        for (; column < groups + 32; column += 2, index += 2) {
            PARVEX_SELECT_STEP(column[0], 0, other, kept_before)
            PARVEX_SELECT_STEP(column[1], 1, kept_before, other)
        }
#undef PARVEX_SELECT_STEP
        // match::prev_index and next_index: at either end the missing
        // neighbour mirrors the other.
        const __m256i at_first = _mm256_cmpeq_epi16(best_index, _mm256_setzero_si256());
        const __m256i at_last = _mm256_cmpeq_epi16(best_index, _mm256_set1_epi16(static_cast<short>(count - 1)));
        prev = _mm256_blendv_epi8(prev, next, at_first);
        next = _mm256_blendv_epi8(next, prev, at_last);
        store256(d->selection.best, best);
        store256(d->selection.second, second);
        store256(d->selection.best_index, best_index);
        store256(d->selection.second_index, second_index);

        // match::accepted in 16-bit lanes.
        const __m256i one = _mm256_set1_epi16(1);
        const __m256i good = _mm256_cmpeq_epi16(_mm256_min_epu16(best, _mm256_set1_epi16(match::kMaxAcceptedCost)), best);
        const __m256i bound = _mm256_mullo_epi16(_mm256_add_epi16(best, one), _mm256_set1_epi16(match::kAmbiguityRatio));
        const __m256i offset = _mm256_set1_epi16(static_cast<short>(0x8000));
        const __m256i near = _mm256_cmpgt_epi16(_mm256_xor_si256(bound, offset), _mm256_xor_si256(second, offset));
        const __m256i far = _mm256_cmpgt_epi16(_mm256_abs_epi16(_mm256_sub_epi16(best_index, second_index)),
                                               _mm256_set1_epi16(match::kAmbiguousDistance - 1));
        const __m256i accept = _mm256_andnot_si256(_mm256_and_si256(near, far), good);
        const __m256i saturated = _mm256_or_si256(_mm256_cmpeq_epi16(prev, none), _mm256_cmpeq_epi16(next, none));

        // The refinement in 32 bits: h counts k in 1 .. 4 with k denom <= 4 |diff|.
        __m256i disparity[2];
        for (int half = 0; half < 2; ++half) {
            const __m256i p = widen(prev, half);
            const __m256i n = widen(next, half);
            const __m256i b = widen(best, half);
            const __m256i bi = widen(best_index, half);
            const __m256i denom = _mm256_sub_epi32(_mm256_add_epi32(p, n), _mm256_add_epi32(b, b));
            const __m256i diff = _mm256_sub_epi32(p, n);
            const __m256i four = _mm256_slli_epi32(_mm256_abs_epi32(diff), 2);
            const __m256i d2 = _mm256_add_epi32(denom, denom);
            __m256i h = _mm256_set1_epi32(4);
            h = _mm256_add_epi32(h, _mm256_cmpgt_epi32(denom, four));
            h = _mm256_add_epi32(h, _mm256_cmpgt_epi32(d2, four));
            h = _mm256_add_epi32(h, _mm256_cmpgt_epi32(_mm256_add_epi32(d2, denom), four));
            h = _mm256_add_epi32(h, _mm256_cmpgt_epi32(_mm256_add_epi32(d2, d2), four));
            h = _mm256_sign_epi32(h, diff);  // 0 where prev = next, and so where denom = 0
            const __m256i base = _mm256_slli_epi32(_mm256_sub_epi32(bi, _mm256_set1_epi32(neg)), 3);
            disparity[half] = _mm256_add_epi32(base, h);
        }
        store256(reinterpret_cast<uint16_t *>(d->disparity),
              _mm256_permute4x64_epi64(_mm256_packs_epi32(disparity[0], disparity[1]), 0xD8));
        d->matched = bits(_mm256_andnot_si256(saturated, accept));
        d->recheck = bits(_mm256_and_si256(saturated, accept));
    }

    // The results of a batch (see match_strips.h): the disparity plus
    // `zero` where the key point matched, 0 .. 248 as a byte, else
    // `unmatched`.
    PARVEX_AVX2 static void results(const fast::Decision &d, int32_t zero, uint8_t unmatched, uint8_t *out) {
        const __m256i bit = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192,
                                              16384, static_cast<short>(0x8000));
        const __m256i matched =
            _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_set1_epi16(static_cast<short>(d.matched)), bit), bit);
        const __m256i disparity = _mm256_add_epi16(load256(reinterpret_cast<const uint16_t *>(d.disparity)),
                                                   _mm256_set1_epi16(static_cast<short>(zero)));
        const __m256i v = _mm256_blendv_epi8(_mm256_set1_epi16(unmatched), disparity, matched);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                         _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
    }

    // A band's results compacted (see match_strips.h): counted first, then
    // eight entries at a time while the eight lanes stored stay within the
    // count.
    PARVEX_AVX2 static uint32_t compact(const uint8_t *results, uint32_t n, int32_t zero, uint8_t unmatched,
                                        int16_t **out) {
        const __m256i none32 = _mm256_set1_epi8(static_cast<char>(unmatched));
        uint32_t kept = 0, i = 0;
        for (; i + 32 <= n; i += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(results + i));
            kept += 32 - static_cast<uint32_t>(__builtin_popcount(
                             static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, none32)))));
        }
        for (; i < n; ++i) kept += results[i] != unmatched;
        const __m128i none = _mm256_castsi256_si128(none32);
        const __m128i offset = _mm_set1_epi16(static_cast<short>(zero));
        int16_t *o = *out;
        const int16_t *const limit = o + kept;
        for (i = 0; i + 8 <= n && limit - o >= 8; i += 8) {
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(results + i));
            const uint32_t drop = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, none))) & 0xFF;
            const __m128i words = _mm_sub_epi16(_mm_cvtepu8_epi16(bytes), offset);
            const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i *>(kCompactShuffles.bytes[drop]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_shuffle_epi8(words, order));
            o += 8 - __builtin_popcount(drop);
        }
        *out = o;
        return i;
    }

    PARVEX_AVX2 static uint32_t count_marked(const uint8_t *p, uint32_t n) {
        uint32_t marked = 0, i = 0;
        const __m256i zero = _mm256_setzero_si256();
        for (; i + 32 <= n; i += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
            marked += 32 - static_cast<uint32_t>(__builtin_popcount(
                               static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero)))));
        }
        if (i < n && n >= 32) {
            // The rest from the 32 bytes that end at the last one.
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + n - 32));
            const uint32_t set = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero)));
            return marked + static_cast<uint32_t>(__builtin_popcount(set >> (32 - (n - i))));
        }
        for (; i < n; ++i) marked += p[i] != 0;
        return marked;
    }

    // Bit i set where byte i of the 64 is not 0.
    PARVEX_AVX2 static uint64_t marked_bits(const uint8_t *p) {
        const __m256i zero = _mm256_setzero_si256();
        const uint32_t a = static_cast<uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), zero)));
        const uint32_t b = static_cast<uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32)), zero)));
        return ~(uint64_t{a} | uint64_t{b} << 32);
    }
};

}  // namespace
}  // namespace parvex::kernels::avx2

#endif  // defined(__x86_64__)

#endif  // PARVEX_KERNELS_AVX2_COLLECTOR_OPS_H
