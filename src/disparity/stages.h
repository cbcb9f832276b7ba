// The disparity stages as the library calls them; the exported s3d_*
// functions of the same names only forward to these.
#ifndef PARVEX_DISPARITY_STAGES_H
#define PARVEX_DISPARITY_STAGES_H

#include <cstdint>

#include "parvex.h"

namespace parvex::disparity {

s3d_status_t subsample_image(const uint8_t *src, uint8_t *dst, uint32_t src_width,
                             uint32_t src_height, uint32_t src_stride, uint32_t dst_width,
                             uint32_t dst_height);
void get_key_points(const s3d_context_t *ctx, const uint8_t *image, uint8_t **maps);
void prune_key_points(const s3d_context_t *ctx, uint8_t **maps);
int32_t find_smallest_mse(s3d_context_t *ctx, const uint8_t *left, const uint8_t *right,
                          int16_t *disparity);
void get_disparity_vectors(s3d_context_t *ctx, const uint8_t *left, const uint8_t *right);

}  // namespace parvex::disparity

#endif  // PARVEX_DISPARITY_STAGES_H
