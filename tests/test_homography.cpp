// The normalised rectifying homography from two projection matrices.
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "parvex.h"

namespace {

using Mat = std::array<float, 9>;
using Proj = std::array<float, 12>;

bool same_bits(const Mat &a, const Mat &b) { return std::memcmp(a.data(), b.data(), sizeof(Mat)) == 0; }

Mat norm_corr(const Proj &left, const Proj &right, const Mat &initial = Mat{}) {
    Mat out = initial;
    s3d_calc_norm_corr_matrix(left.data(), right.data(), out.data());
    return out;
}

// A 3x4 projection whose left block is `block` and whose last column is `t`.
Proj projection(const Mat &block, std::array<float, 3> t = {0, 0, 0}) {
    Proj p{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) p[4 * r + c] = block[3 * r + c];
        p[4 * r + 3] = t[r];
    }
    return p;
}

Proj scaled(Proj p, float factor) {
    for (float &v : p) v *= factor;
    return p;
}

// K [rotation | t] with focal length 1200, a principal point and a small
// rotation, as a calibration would give.
const Proj kCamera = {1199.5f, -12.25f, 320.75f, -48000.0f, 10.5f, 1200.25f,
                      240.125f, 12.0f,  0.0125f, -0.0075f, 0.99989f, 0.5f};

TEST(NormCorrMatrix, IdenticalProjectionsGiveTheIdentity) {
    const Mat result = norm_corr(kCamera, kCamera);
    const Mat identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(result[i], identity[i], 4 * FLT_EPSILON) << i;
}

TEST(NormCorrMatrix, HalfFocalLengthRightCamera) {
    const Proj left = projection({1000, 0, 0, 0, 1000, 0, 0, 0, 1});
    const Proj right = projection({500, 0, 0, 0, 500, 0, 0, 0, 1});
    const float r = static_cast<float>(std::sqrt(0.5));
    const float two = static_cast<float>(std::sqrt(2.0));
    const Mat expected = {r, 0, 0, 0, r, 0, 0, 0, two};
    EXPECT_EQ(norm_corr(left, right), expected);
}

TEST(NormCorrMatrix, ShiftedPrincipalPointBecomesNormalisedShift) {
    const Proj left = projection({1000, 0, 0, 0, 1000, 0, 0, 0, 1});
    const Proj right = projection({1000, 0, 10, 0, 1000, 0, 0, 0, 1});
    const Mat result = norm_corr(left, right);
    // s = 1, g = sqrt((1.0001 + 1 + 1) / 3): the matrix is (1/g) [[1,0,0.01],[0,1,0],[0,0,1]].
    const double g = std::sqrt((1.0001 + 1.0 + 1.0) / 3.0);
    const Mat expected = {static_cast<float>(1.0 / g), 0, static_cast<float>(0.01 / g),
                          0, static_cast<float>(1.0 / g), 0,
                          0, 0, static_cast<float>(1.0 / g)};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(result[i], expected[i], 2 * FLT_EPSILON) << i;
    // The mapping itself: a shift of 0.01 normalised units.
    EXPECT_NEAR(result[2] / result[8], 0.01f, 1e-8f);
}

TEST(NormCorrMatrix, FourthColumnHasNoInfluence) {
    const Mat reference = norm_corr(kCamera, kCamera);
    Proj left = kCamera;
    Proj right = kCamera;
    left[3] = 1e30f;
    left[7] = -5.0f;
    right[11] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(same_bits(norm_corr(left, right), reference));
}

TEST(NormCorrMatrix, OverallScaleOfEitherProjection) {
    Proj right = kCamera;
    right[2] = 300.0f;  // some rectification to do
    right[6] = 250.0f;
    const Mat reference = norm_corr(kCamera, right);
    // Powers of two scale exactly through every step.
    EXPECT_TRUE(same_bits(norm_corr(scaled(kCamera, 4.0f), right), reference));
    EXPECT_TRUE(same_bits(norm_corr(kCamera, scaled(right, 0.125f)), reference));
    // A negative factor negates the result: the same mapping.
    Mat negated = reference;
    for (float &v : negated) v = -v;
    EXPECT_TRUE(same_bits(norm_corr(scaled(kCamera, -1.0f), right), negated));
    EXPECT_TRUE(same_bits(norm_corr(kCamera, scaled(right, -1.0f)), negated));
    // Any other factor changes the result by rounding only.
    const Mat tripled = norm_corr(scaled(kCamera, 3.0f), right);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(tripled[i], reference[i], 1e-5f) << i;
}

TEST(NormCorrMatrix, SingularCalibrationLeavesPreviousResult) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Mat previous = {nan, 1, 2, 3, -0.0f, 5, 6, 7, 8};
    // Left block with an all-zero first row: the product to invert is singular.
    Proj left = kCamera;
    left[0] = left[1] = left[2] = 0.0f;
    EXPECT_TRUE(same_bits(norm_corr(left, kCamera, previous), previous));
    // A singular right block has no inverse to build the product from; it is
    // treated the same way rather than multiplying whatever the array held.
    const Proj rank_two = projection({0, 0, 0, 0, 1000, 0, 0, 0, 1});
    EXPECT_TRUE(same_bits(norm_corr(kCamera, rank_two, previous), previous));
    const Proj rank_one = projection({1000, 0, 320, 2000, 0, 640, 1, 0, 0.32f});
    EXPECT_TRUE(same_bits(norm_corr(kCamera, rank_one, previous), previous));
}

TEST(NormCorrMatrix, ZeroScalesPassNotANumberOn) {
    // An all-zero right block makes g zero; the 0/0 quotients are not
    // detected and reach the result (the lookup turns them into 0).
    const Proj zero{};
    for (float v : norm_corr(kCamera, zero)) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
