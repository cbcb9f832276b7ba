// The rectifying warp as the library runs it (what s3d_corr_analysis_img
// forwards to): the warp kernel of the table in use.
#ifndef PARVEX_RECTIFY_WARP_H
#define PARVEX_RECTIFY_WARP_H

#include <cstdint>

namespace parvex::rectify {

void corr_analysis_img(const uint8_t *src, uint32_t width, uint32_t height,
                       const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst);

}  // namespace parvex::rectify

#endif  // PARVEX_RECTIFY_WARP_H
