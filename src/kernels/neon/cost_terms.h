// The block match's cost terms in NEON registers, shared by the per-key-point
// cost kernel and the strip collector.
#ifndef PARVEX_KERNELS_NEON_COST_TERMS_H
#define PARVEX_KERNELS_NEON_COST_TERMS_H

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstdint>

namespace parvex::kernels::neon {

// Sixteen 16-bit lanes as two registers: lanes 0 .. 7 and 8 .. 15.
struct Pair {
    uint16x8_t lo, hi;
};

// The terms (d^2 >> 2) of the left sample in every byte of l against 16
// right samples from `right`, exact in 16 bits (at most 16256 each).
inline Pair terms16(const uint8_t *right, uint8x16_t l) {
    const uint8x16_t r = vld1q_u8(right);
    const uint16x8_t lo = vabdl_u8(vget_low_u8(r), vget_low_u8(l));
    const uint16x8_t hi = vabdl_high_u8(r, l);
    return {vshrq_n_u16(vmulq_u16(lo, lo), 2), vshrq_n_u16(vmulq_u16(hi, hi), 2)};
}

}  // namespace parvex::kernels::neon

#endif  // defined(__aarch64__)

#endif  // PARVEX_KERNELS_NEON_COST_TERMS_H
