// The rectification lookup as the library calls it (s3d_create_corr_lookup
// forwards to it), and its pieces, shared with the tests.
#ifndef PARVEX_RECTIFY_LOOKUP_H
#define PARVEX_RECTIFY_LOOKUP_H

#include <cstdint>

namespace parvex::rectify {

// One lookup entry, in 1/16 pixel, from a source coordinate along an axis of
// `size` pixels (at least 2): rounded to single precision, clamped to
// [0, size - 2] in single precision, scaled by 16 and truncated (not a number
// gives 0). The entry never exceeds 16 x (size - 2), also for sizes whose
// bound size - 2 single precision cannot hold exactly.
uint32_t lookup_entry(double coordinate, uint32_t size);

// Tabulates a homography (destination to source) per pixel; see
// s3d_create_corr_lookup.
void create_corr_lookup(const float *matrix, uint32_t width, uint32_t height,
                        uint32_t corner_origin, uint32_t *lookup_x, uint32_t *lookup_y);

}  // namespace parvex::rectify

#endif  // PARVEX_RECTIFY_LOOKUP_H
