// NEON variant of the bilinear warp, eight pixels at a time in 16-bit lanes.
// NEON has no gather: the sample pairs come from 16-byte windows of the
// source rows through table lookups where the table allows it, and are
// fetched one by one otherwise.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "kernels/kernels.h"
#include "kernels/pixel_rules.h"
#include "kernels/plane_loops.h"

namespace parvex::kernels {
namespace {

// Eight pixels from entry 0 of the given table pointers. Every product and
// sum stays below 2^16, so the 16-bit lanes compute the plain kernel's
// 32-bit values exactly.
inline void warp8(const uint8_t *src, uint32_t width, uint32_t xmax, uint32_t ymax,
                  const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) {
    alignas(16) uint8_t t0[8], t1[8], b0[8], b1[8];
    for (int k = 0; k < 8; ++k) {
        const uint32_t ix = scalar::warp_cell(lookup_x[k], xmax);
        const uint32_t iy = scalar::warp_cell(lookup_y[k], ymax);
        const uint8_t *p = src + static_cast<size_t>(iy) * width + ix;
        t0[k] = p[0];
        t1[k] = p[1];
        b0[k] = p[width];
        b1[k] = p[width + 1];
    }
    const uint32x4_t fifteen = vdupq_n_u32(15);
    const uint16x8_t fx = vcombine_u16(vmovn_u32(vandq_u32(vld1q_u32(lookup_x), fifteen)),
                                       vmovn_u32(vandq_u32(vld1q_u32(lookup_x + 4), fifteen)));
    const uint16x8_t fy = vcombine_u16(vmovn_u32(vandq_u32(vld1q_u32(lookup_y), fifteen)),
                                       vmovn_u32(vandq_u32(vld1q_u32(lookup_y + 4), fifteen)));
    const uint16x8_t sixteen = vdupq_n_u16(16);
    const uint16x8_t gx = vsubq_u16(sixteen, fx);
    const uint16x8_t top = vmlaq_u16(vmulq_u16(vmovl_u8(vld1_u8(t0)), gx), vmovl_u8(vld1_u8(t1)), fx);
    const uint16x8_t bottom = vmlaq_u16(vmulq_u16(vmovl_u8(vld1_u8(b0)), gx), vmovl_u8(vld1_u8(b1)), fx);
    const uint16x8_t sum = vaddq_u16(vmlaq_u16(vmulq_u16(top, vsubq_u16(sixteen, fy)), bottom, fy),
                                     vdupq_n_u16(128));
    vst1_u8(dst, vshrn_n_u16(sum, 8));
}

// Eight pixels whose source cells lie in one source row and within 15
// columns of the first pixel's cell, the usual case for a rectifying
// homography: their pairs come from one 16-byte window per row through a
// table lookup. Returns false, writing nothing, for any other group. Cells
// are compared in 16-bit lanes: xmax and ymax must not exceed 65535.
inline bool warp8_windowed(const uint8_t *src, uint32_t width, uint32_t xmax, uint32_t ymax,
                           const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) {
    const uint32_t ix0 = scalar::warp_cell(lookup_x[0], xmax);
    if (ix0 + 16 > width) return false;  // the window must end inside its row
    const uint32_t iy0 = scalar::warp_cell(lookup_y[0], ymax);
    const uint32x4_t x_lo = vld1q_u32(lookup_x), x_hi = vld1q_u32(lookup_x + 4);
    const uint32x4_t y_lo = vld1q_u32(lookup_y), y_hi = vld1q_u32(lookup_y + 4);
    const uint32x4_t xmax32 = vdupq_n_u32(xmax), ymax32 = vdupq_n_u32(ymax);
    // Cells are at most 65535: the narrowing keeps them.
    const uint16x8_t ix = vcombine_u16(vmovn_u32(vminq_u32(vshrq_n_u32(x_lo, 4), xmax32)),
                                       vmovn_u32(vminq_u32(vshrq_n_u32(x_hi, 4), xmax32)));
    const uint16x8_t iy = vcombine_u16(vmovn_u32(vminq_u32(vshrq_n_u32(y_lo, 4), ymax32)),
                                       vmovn_u32(vminq_u32(vshrq_n_u32(y_hi, 4), ymax32)));
    const uint16x8_t rel = vsubq_u16(ix, vdupq_n_u16(static_cast<uint16_t>(ix0)));
    if (vmaxvq_u16(rel) > 14 || vmaxvq_u16(veorq_u16(iy, vdupq_n_u16(static_cast<uint16_t>(iy0)))) != 0) {
        return false;
    }
    const uint8_t *window = src + static_cast<size_t>(iy0) * width + ix0;
    // Byte indices (rel, rel + 1) pick each pixel's pair out of its window.
    const uint8x16_t pick = vreinterpretq_u8_u16(vorrq_u16(rel, vshlq_n_u16(vaddq_u16(rel, vdupq_n_u16(1)), 8)));
    const uint16x8_t top_pairs = vreinterpretq_u16_u8(vqtbl1q_u8(vld1q_u8(window), pick));
    const uint16x8_t bottom_pairs = vreinterpretq_u16_u8(vqtbl1q_u8(vld1q_u8(window + width), pick));
    const uint32x4_t fifteen = vdupq_n_u32(15);
    const uint16x8_t fx = vcombine_u16(vmovn_u32(vandq_u32(x_lo, fifteen)), vmovn_u32(vandq_u32(x_hi, fifteen)));
    const uint16x8_t fy = vcombine_u16(vmovn_u32(vandq_u32(y_lo, fifteen)), vmovn_u32(vandq_u32(y_hi, fifteen)));
    const uint16x8_t sixteen = vdupq_n_u16(16);
    const uint16x8_t gx = vsubq_u16(sixteen, fx);
    const uint16x8_t low = vdupq_n_u16(0x00ff);
    const uint16x8_t top = vmlaq_u16(vmulq_u16(vandq_u16(top_pairs, low), gx), vshrq_n_u16(top_pairs, 8), fx);
    const uint16x8_t bottom =
        vmlaq_u16(vmulq_u16(vandq_u16(bottom_pairs, low), gx), vshrq_n_u16(bottom_pairs, 8), fx);
    const uint16x8_t sum = vaddq_u16(vmlaq_u16(vmulq_u16(top, vsubq_u16(sixteen, fy)), bottom, fy),
                                     vdupq_n_u16(128));
    vst1_u8(dst, vshrn_n_u16(sum, 8));
    return true;
}

// Windows where the table allows them, otherwise pixel by pixel.
struct Block {
    static constexpr uint32_t kPixels = 8;
    const uint8_t *src;
    uint32_t width, xmax, ymax;
    // The windows keep cells in 16-bit lanes: only while every cell fits.
    bool windowed;
    bool suits() const { return true; }
    void operator()(const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) const {
        if (!windowed || !warp8_windowed(src, width, xmax, ymax, lookup_x, lookup_y, dst)) {
            warp8(src, width, xmax, ymax, lookup_x, lookup_y, dst);
        }
    }
};

}  // namespace

void warp_neon(const uint8_t *src, uint32_t width, uint32_t height, const uint32_t *lookup_x,
               const uint32_t *lookup_y, uint8_t *dst) {
    loops::warp_plane(src, width, height, lookup_x, lookup_y, dst,
                      Block{src, width, width - 2, height - 2, width - 2 <= 0xffffu && height - 2 <= 0xffffu});
}

}  // namespace parvex::kernels

#endif  // defined(__aarch64__)
