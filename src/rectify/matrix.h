// Internal form of the 3x3 inverse, for callers that must know whether it
// produced a matrix.
#ifndef PARVEX_RECTIFY_MATRIX_H
#define PARVEX_RECTIFY_MATRIX_H

namespace parvex {

// Writes the inverse of `in` to `out` and returns true, or returns false and
// leaves `out` untouched when the determinant evaluates to zero. `in` and
// `out` may be the same array. Rounding is that of s3d_inv_3x3matrix.
bool invert_3x3(const float *in, float *out);

}  // namespace parvex

#endif  // PARVEX_RECTIFY_MATRIX_H
