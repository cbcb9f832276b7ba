// The correction matrix of a normalised homography, for configuration, which
// builds it before the context is READY.
#ifndef PARVEX_RECTIFY_CORRECTION_H
#define PARVEX_RECTIFY_CORRECTION_H

#include <cstdint>

namespace parvex::rectify {

// What s3d_get_correction_matrix hands out for a context whose
// norm_correction is `norm_correction`, without its tests.
void correction_matrix(const float *norm_correction, uint32_t full_width, uint32_t corner_origin,
                       uint32_t width, uint32_t height, float *out);

}  // namespace parvex::rectify

#endif  // PARVEX_RECTIFY_CORRECTION_H
