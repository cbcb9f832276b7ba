// The 3x3 matrix helpers as the library calls them; the exported
// s3d_mult_3x3matrix and s3d_inv_3x3matrix only forward to these.
#ifndef PARVEX_RECTIFY_MATRIX_H
#define PARVEX_RECTIFY_MATRIX_H

namespace parvex::rectify {

// Writes the inverse of `in` to `out` and returns true, or returns false and
// leaves `out` untouched when the determinant evaluates to zero. `in` and
// `out` may be the same array. Rounding is that of s3d_inv_3x3matrix.
bool invert_3x3(const float *in, float *out);

// out = a x b, the rounding of s3d_mult_3x3matrix; out must not overlap a or b.
void multiply_3x3(const float *a, const float *b, float *out);

}  // namespace parvex::rectify

#endif  // PARVEX_RECTIFY_MATRIX_H
