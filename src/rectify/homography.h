// The normalised rectifying homography as the library calls it;
// s3d_calc_norm_corr_matrix forwards to it.
#ifndef PARVEX_RECTIFY_HOMOGRAPHY_H
#define PARVEX_RECTIFY_HOMOGRAPHY_H

namespace parvex::rectify {

// From two 3x4 projection matrices; norm_correction is left as it was when
// either block is singular.
void norm_corr_matrix(const float *left_projection, const float *right_projection,
                      float *norm_correction);

}  // namespace parvex::rectify

#endif  // PARVEX_RECTIFY_HOMOGRAPHY_H
