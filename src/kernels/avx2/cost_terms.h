// The block match's cost terms in AVX2 registers, shared by the per-key-point
// cost kernel and the strip collector.
#ifndef PARVEX_KERNELS_AVX2_COST_TERMS_H
#define PARVEX_KERNELS_AVX2_COST_TERMS_H

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#include "kernels/target.h"

namespace parvex::kernels::avx2 {

// Sixteen shifts of one block sample for group a in the low lane and group b
// in the high one.
PARVEX_AVX2 inline __m256i load_groups(const uint8_t *a, const uint8_t *b) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(b)), 1);
}

// For byte pairs (column c, column c + 1) of one shift against the left
// samples `both`: (d^2 >> 2) of both columns summed per 16-bit lane, with
// d^2 >> 2 = (d >> 1) x ((d + 1) >> 1), a product of bytes of at most 127
// and 128 (one signed, one unsigned byte operand), at most 2 x 16256.
PARVEX_AVX2 inline __m256i pair_terms(__m256i right, __m256i both) {
    const __m256i diff = _mm256_or_si256(_mm256_subs_epu8(right, both), _mm256_subs_epu8(both, right));
    const __m256i up = _mm256_avg_epu8(diff, _mm256_setzero_si256());  // (d + 1) >> 1
    const __m256i down = _mm256_sub_epi8(diff, up);                     // d >> 1
    return _mm256_maddubs_epi16(up, down);
}

}  // namespace parvex::kernels::avx2

#endif  // defined(__x86_64__)

#endif  // PARVEX_KERNELS_AVX2_COST_TERMS_H
