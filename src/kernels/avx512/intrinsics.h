// <immintrin.h> for the AVX-512 kernel files.
//
// GCC 12 takes the undefined source that some 512-bit intrinsics pass to
// their builtins (_mm512_inserti64x4, _mm512_cvtepu16_epi32,
// _mm512_castsi128_si512) for an uninitialised value.
#ifndef PARVEX_KERNELS_AVX512_INTRINSICS_H
#define PARVEX_KERNELS_AVX512_INTRINSICS_H

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // PARVEX_KERNELS_AVX512_INTRINSICS_H
