// The AVX-512 collector (see match_strips.h): one register holds the 32
// lanes of a column's or a key point's costs, so that the sliding sums and
// the column sums take half the instructions of AVX2. The per-key-point
// costs of sparse strips, the selection and the map scans are AVX2's. Only
// functions marked PARVEX_AVX512 or PARVEX_AVX2 contain those instructions:
// the file is built for the baseline.
#if defined(__x86_64__)

#include <immintrin.h>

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

struct Avx512 {
    using V = __m512i;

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

    PARVEX_AVX512 static void widen16(const uint8_t *p, uint16_t *out) { avx2::Avx2::widen16(p, out); }
    PARVEX_AVX512 static void direct(const uint8_t *left, const uint8_t *right, uint32_t stride, uint32_t neg,
                                     uint32_t count, uint16_t *out) {
        avx2::Avx2::direct(left, right, stride, neg, count, out);
    }
    PARVEX_AVX512 static void decide(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count, uint16_t neg,
                                     fast::Decision *d) {
        avx2::Avx2::decide(costs, count, neg, d);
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
    return fast::match_in_strips<Avx512>(job, match_costs_avx2);
}

}  // namespace parvex::kernels

#endif  // defined(__x86_64__)
