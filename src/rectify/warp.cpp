// Bilinear warp of a packed plane through the lookup tables, in 1/16-pixel
// steps and integer arithmetic only.
#include "rectify/warp.h"

#include "kernels/table.h"
#include "parvex.h"

namespace parvex::rectify {

void corr_analysis_img(const uint8_t *src, uint32_t width, uint32_t height,
                       const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) {
    kernels::table().warp(src, width, height, lookup_x, lookup_y, dst);
}

}  // namespace parvex::rectify

extern "C" {

void s3d_corr_analysis_img(const uint8_t *src, uint32_t width, uint32_t height,
                           const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) {
    parvex::rectify::corr_analysis_img(src, width, height, lookup_x, lookup_y, dst);
}

}  // extern "C"
