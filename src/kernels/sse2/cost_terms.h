// The block match's cost terms in SSE2 registers, shared by the per-key-point
// cost kernel and the strip collector.
#ifndef PARVEX_KERNELS_SSE2_COST_TERMS_H
#define PARVEX_KERNELS_SSE2_COST_TERMS_H

#if defined(__x86_64__)

#include <emmintrin.h>

#include <cstdint>

namespace parvex::kernels::sse2 {

// Sixteen 16-bit lanes as two registers: lanes 0 .. 7 and 8 .. 15.
struct Pair {
    __m128i lo, hi;
};

// The terms (d^2 >> 2) of the left sample in every byte of l against 16
// right samples from `right`, exact in 16 bits (at most 16256 each).
inline Pair terms16(const uint8_t *right, __m128i l) {
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(right));
    const __m128i d = _mm_or_si128(_mm_subs_epu8(r, l), _mm_subs_epu8(l, r));
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(d, zero), hi = _mm_unpackhi_epi8(d, zero);
    return {_mm_srli_epi16(_mm_mullo_epi16(lo, lo), 2), _mm_srli_epi16(_mm_mullo_epi16(hi, hi), 2)};
}

}  // namespace parvex::kernels::sse2

#endif  // defined(__x86_64__)

#endif  // PARVEX_KERNELS_SSE2_COST_TERMS_H
