// The rectifying warp's kernels. Fast variants live next to the plain one
// and must give the same bytes.
#ifndef PARVEX_RECTIFY_WARP_H
#define PARVEX_RECTIFY_WARP_H

#include <cstdint>

namespace parvex {

// Plain reference kernel of s3d_corr_analysis_img.
void corr_analysis_img_c(const uint8_t *src, uint32_t width, uint32_t height,
                         const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst);

}  // namespace parvex

#endif  // PARVEX_RECTIFY_WARP_H
