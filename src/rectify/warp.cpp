// Bilinear warp of a packed plane through the lookup tables, in 1/16-pixel
// steps and integer arithmetic only.
#include "rectify/warp.h"

#include <cstddef>

#include "common/dispatch.h"
#include "parvex.h"

namespace parvex {

void corr_analysis_img_c(const uint8_t *src, uint32_t width, uint32_t height,
                         const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) {
    // A plane narrower or lower than 2 has no pixel pair to interpolate.
    if (width < 2 || height < 2) return;
    // Tables from s3d_create_corr_lookup never exceed these; clamping keeps
    // tables filled elsewhere inside the plane too (fractions are kept).
    const uint32_t max_ix = width - 2;
    const uint32_t max_iy = height - 2;
    const size_t stride = width;

    // The last row and column are left as they were.
    for (uint32_t y = 0; y + 1 < height; ++y) {
        const size_t row = static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x + 1 < width; ++x) {
            const size_t i = row + x;
            uint32_t ix = lookup_x[i] >> 4;
            uint32_t iy = lookup_y[i] >> 4;
            const uint32_t fx = lookup_x[i] & 15u;
            const uint32_t fy = lookup_y[i] & 15u;
            if (ix > max_ix) ix = max_ix;
            if (iy > max_iy) iy = max_iy;
            const uint8_t *s = src + static_cast<size_t>(iy) * stride + ix;
            const uint32_t top = (16u - fx) * s[0] + fx * s[1];
            const uint32_t bottom = (16u - fx) * s[stride] + fx * s[stride + 1];
            dst[i] = static_cast<uint8_t>((top * (16u - fy) + bottom * fy + 128u) >> 8);
        }
    }
}

}  // namespace parvex

extern "C" {

void s3d_corr_analysis_img(const uint8_t *src, uint32_t width, uint32_t height,
                           const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) {
    parvex::kernels().corr_analysis_img(src, width, height, lookup_x, lookup_y, dst);
}

}  // extern "C"
