// The normalised rectifying homography from two 3x4 projection matrices.
//
// Both 3x3 blocks are brought to a root-mean-square row length of about 1
// before they are inverted and multiplied, so that the arithmetic handles
// values of order one whatever the units of the calibration.
#include <cmath>

#include "parvex.h"
#include "rectify/homography.h"
#include "rectify/matrix.h"

namespace {

// (p*p + q*q) + r*r in single precision, then widened.
double sumsq(float p, float q, float r) { return static_cast<double>((p * p + q * q) + r * r); }

// An element divided by a double-precision scale, rounded back to single.
float divide(float value, double scale) { return static_cast<float>(static_cast<double>(value) / scale); }

// The left 3x3 block of a row-major 3x4 matrix.
void left_block(const float *projection, float *block) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) block[3 * r + c] = projection[4 * r + c];
    }
}

double row_sumsq(const float *m, int row) { return sumsq(m[3 * row], m[3 * row + 1], m[3 * row + 2]); }

}  // namespace

namespace parvex::rectify {

void norm_corr_matrix(const float *left_projection, const float *right_projection,
                      float *norm_correction) {
    float l[9];
    float r[9];
    left_block(left_projection, l);
    left_block(right_projection, r);

    // Left: unit third row, then the first two rows to an RMS length of 1.
    const double s = std::sqrt(row_sumsq(l, 2));
    float l1[9];
    for (int i = 0; i < 9; ++i) l1[i] = divide(l[i], s);
    const double a0 = std::sqrt(row_sumsq(l1, 0));
    const double a1 = std::sqrt(row_sumsq(l1, 1));
    const double f = std::sqrt((a0 * a0 + a1 * a1) / 2.0);
    float l2[9];
    for (int i = 0; i < 6; ++i) l2[i] = divide(l1[i], f);
    for (int i = 6; i < 9; ++i) l2[i] = l1[i];

    // Right: the left camera's f on the first two rows (the normalised units
    // are common to both views), then the whole block to an RMS length of 1.
    float r1[9];
    for (int i = 0; i < 6; ++i) r1[i] = divide(r[i], f);
    for (int i = 6; i < 9; ++i) r1[i] = r[i];
    const double b0 = row_sumsq(r1, 0);
    const double b1 = row_sumsq(r1, 1);
    const double b2 = row_sumsq(r1, 2);
    const double g = std::sqrt(((b0 + b1) + b2) / 3.0);
    float r2[9];
    for (int i = 0; i < 9; ++i) r2[i] = divide(r1[i], g);

    // A singular right block defines no mapping: keep the previous result,
    // exactly as for a singular product below.
    float q[9];
    if (!invert_3x3(r2, q)) return;
    float p[9];
    multiply_3x3(l2, q, p);
    invert_3x3(p, norm_correction);
}

}  // namespace parvex::rectify

extern "C" {

void s3d_calc_norm_corr_matrix(const float *left_projection, const float *right_projection,
                               float *norm_correction) {
    parvex::rectify::norm_corr_matrix(left_projection, right_projection, norm_correction);
}

}  // extern "C"
