// Product and inverse of 3x3 single-precision matrices, row-major.
//
// The rounding of every step is fixed: products are single precision, the
// product's sums are double precision, and the inverse divides in double.
#include "rectify/matrix.h"

#include "parvex.h"

namespace parvex::rectify {

bool invert_3x3(const float *in, float *out) {
    // Work on a copy so that out may be in.
    float m[9];
    for (int i = 0; i < 9; ++i) m[i] = in[i];

    // The adjugate; its first column holds the cofactors of the first row.
    float adj[9];
    adj[0] = m[4] * m[8] - m[5] * m[7];
    adj[1] = m[2] * m[7] - m[1] * m[8];
    adj[2] = m[1] * m[5] - m[2] * m[4];
    adj[3] = m[5] * m[6] - m[3] * m[8];
    adj[4] = m[0] * m[8] - m[2] * m[6];
    adj[5] = m[2] * m[3] - m[0] * m[5];
    adj[6] = m[3] * m[7] - m[4] * m[6];
    adj[7] = m[1] * m[6] - m[0] * m[7];
    adj[8] = m[0] * m[4] - m[1] * m[3];

    const float det_single = (m[0] * adj[0] + m[1] * adj[3]) + m[2] * adj[6];
    const double det = static_cast<double>(det_single);
    if (det == 0.0) return false;  // also -0.0; a NaN goes on into the quotients

    for (int i = 0; i < 9; ++i) out[i] = static_cast<float>(static_cast<double>(adj[i]) / det);
    return true;
}

void multiply_3x3(const float *a, const float *b, float *out) {
    // Column by column, each element stored as soon as its sum is complete.
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) {
                const float product = a[3 * r + k] * b[3 * k + c];
                sum += static_cast<double>(product);
            }
            out[3 * r + c] = static_cast<float>(sum);
        }
    }
}

}  // namespace parvex::rectify

extern "C" {

void s3d_mult_3x3matrix(const float *a, const float *b, float *out) {
    parvex::rectify::multiply_3x3(a, b, out);
}

void s3d_inv_3x3matrix(const float *in, float *out) { parvex::rectify::invert_3x3(in, out); }

}  // extern "C"
