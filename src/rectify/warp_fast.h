// Vector variants of the bilinear warp. Same arguments and bit-identical
// results as the plain kernel: planes narrower or lower than 2 are left
// untouched, and table entries beyond the plane are clamped to its last
// interpolation cell, min(entry >> 4, size - 2), keeping the fraction.
#ifndef PARVEX_RECTIFY_WARP_FAST_H
#define PARVEX_RECTIFY_WARP_FAST_H

#include <cstddef>
#include <cstdint>

namespace parvex::rectify {

#define PARVEX_WARP_FAST_KERNEL(isa)                                                              \
    void warp_rows_##isa(const uint8_t *src, uint32_t width, uint32_t height,                    \
                         const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst);

#if defined(__x86_64__)
PARVEX_WARP_FAST_KERNEL(sse2)
PARVEX_WARP_FAST_KERNEL(avx2)
#endif
#if defined(__aarch64__)
PARVEX_WARP_FAST_KERNEL(neon)
#endif

#undef PARVEX_WARP_FAST_KERNEL

// One destination pixel, exactly as the plain kernel computes it.
inline uint8_t warp_pixel(const uint8_t *src, uint32_t width, uint32_t height, uint32_t lookup_x,
                          uint32_t lookup_y) {
    const uint32_t ix = (lookup_x >> 4) < width - 2 ? (lookup_x >> 4) : width - 2;
    const uint32_t iy = (lookup_y >> 4) < height - 2 ? (lookup_y >> 4) : height - 2;
    const uint32_t fx = lookup_x & 15;
    const uint32_t fy = lookup_y & 15;
    const uint8_t *p = src + static_cast<size_t>(iy) * width + ix;
    const uint32_t top = (16 - fx) * p[0] + fx * p[1];
    const uint32_t bottom = (16 - fx) * p[width] + fx * p[width + 1];
    return static_cast<uint8_t>((top * (16 - fy) + bottom * fy + 128) >> 8);
}

}  // namespace parvex::rectify

#endif  // PARVEX_RECTIFY_WARP_FAST_H
