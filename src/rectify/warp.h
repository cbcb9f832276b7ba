// The rectifying warp's kernels. Fast variants live next to the plain one
// and must give the same bytes; the kernel table (engine/dispatch.h) picks
// one of them once.
#ifndef PARVEX_RECTIFY_WARP_H
#define PARVEX_RECTIFY_WARP_H

#include <cstddef>
#include <cstdint>

namespace parvex {

// The warp as the library runs it (what s3d_corr_analysis_img forwards to):
// the kernel of the table in use.
void corr_analysis_img(const uint8_t *src, uint32_t width, uint32_t height,
                       const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst);

// Plain reference kernel of the warp.
void corr_analysis_img_c(const uint8_t *src, uint32_t width, uint32_t height,
                         const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst);

// Vector variants: same arguments, same results, including the untouched
// planes narrower or lower than 2 and the clamping of table entries beyond
// the plane, min(entry >> 4, size - 2) with the fraction kept.
#if defined(__x86_64__)
void corr_analysis_img_sse2(const uint8_t *src, uint32_t width, uint32_t height,
                            const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst);
void corr_analysis_img_avx2(const uint8_t *src, uint32_t width, uint32_t height,
                            const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst);
#endif
#if defined(__aarch64__)
void corr_analysis_img_neon(const uint8_t *src, uint32_t width, uint32_t height,
                            const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst);
#endif

// The source cell of a table entry along one axis: its whole part, clamped
// to the last cell with a right or lower neighbour (max_cell = size - 2).
inline uint32_t warp_cell(uint32_t entry, uint32_t max_cell) {
    return (entry >> 4) < max_cell ? (entry >> 4) : max_cell;
}

// One destination pixel: the warp's arithmetic, written once. The plain
// kernel is built from it and the vector variants use it for their edges.
// Table entries beyond the plane are clamped into it (tables from
// s3d_create_corr_lookup never exceed it), the fractions kept; width and
// height are at least 2.
inline uint8_t warp_pixel(const uint8_t *src, uint32_t width, uint32_t height, uint32_t lookup_x,
                          uint32_t lookup_y) {
    const uint32_t ix = warp_cell(lookup_x, width - 2);
    const uint32_t iy = warp_cell(lookup_y, height - 2);
    const uint32_t fx = lookup_x & 15u;
    const uint32_t fy = lookup_y & 15u;
    const uint8_t *s = src + static_cast<size_t>(iy) * width + ix;
    const uint32_t top = (16u - fx) * s[0] + fx * s[1];
    const uint32_t bottom = (16u - fx) * s[width] + fx * s[width + 1];
    return static_cast<uint8_t>((top * (16u - fy) + bottom * fy + 128u) >> 8);
}

}  // namespace parvex

#endif  // PARVEX_RECTIFY_WARP_H
