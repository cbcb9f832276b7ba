// NEON variant of the bilinear warp. NEON has no gather: the four samples of
// each pixel are fetched as two byte pairs and interpolated eight pixels at
// a time in 16-bit lanes.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "rectify/warp.h"

namespace parvex {
namespace {

// Eight pixels from entry 0 of the given table pointers. Every product and
// sum stays below 2^16, so the 16-bit lanes compute the plain kernel's
// 32-bit values exactly.
inline void warp8(const uint8_t *src, uint32_t width, uint32_t xmax, uint32_t ymax,
                  const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) {
    alignas(16) uint8_t t0[8], t1[8], b0[8], b1[8];
    for (int k = 0; k < 8; ++k) {
        const uint32_t ix = (lookup_x[k] >> 4) < xmax ? (lookup_x[k] >> 4) : xmax;
        const uint32_t iy = (lookup_y[k] >> 4) < ymax ? (lookup_y[k] >> 4) : ymax;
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

}  // namespace

void corr_analysis_img_neon(const uint8_t *src, uint32_t width, uint32_t height,
                            const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) {
    if (width < 2 || height < 2) return;
    const uint32_t xmax = width - 2;
    const uint32_t ymax = height - 2;
    const uint32_t columns = width - 1;  // the last column is not written
    for (uint32_t y = 0; y + 1 < height; ++y) {
        const size_t row = static_cast<size_t>(y) * width;
        if (columns < 8) {
            for (uint32_t x = 0; x < columns; ++x) {
                dst[row + x] = warp_pixel(src, width, height, lookup_x[row + x], lookup_y[row + x]);
            }
            continue;
        }
        // The last group is moved back to end at the last written column.
        for (uint32_t x = 0; x < columns; x += 8) {
            if (x + 8 > columns) x = columns - 8;
            warp8(src, width, xmax, ymax, lookup_x + row + x, lookup_y + row + x, dst + row + x);
        }
    }
}

}  // namespace parvex

#endif  // defined(__aarch64__)
