// Product and inverse of 3x3 matrices: exact results, rounding and the
// singular case.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "parvex.h"

namespace {

using Mat = std::array<float, 9>;

constexpr Mat kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

Mat mult(const Mat &a, const Mat &b) {
    Mat out{};
    s3d_mult_3x3matrix(a.data(), b.data(), out.data());
    return out;
}

bool same_bits(const Mat &a, const Mat &b) { return std::memcmp(a.data(), b.data(), sizeof(Mat)) == 0; }

TEST(Mult3x3, IdentityOnEitherSideReturnsTheOtherFactor) {
    const Mat m = {1.5f, -2.25f, 3e-7f, 1e20f, -0.0f, 7.0f, 0.1f, 0.2f, 0.3f};
    // Compared with ==: the sums start at +0.0, so a -0.0 element comes back as +0.0.
    EXPECT_EQ(mult(kIdentity, m), m);
    EXPECT_EQ(mult(m, kIdentity), m);
}

TEST(Mult3x3, SumsTheSingleProductsInDouble) {
    // (1, 1, 1) . (1, 2^-24, 2^-24): a float running sum would stay at 1.
    const float tiny = std::ldexp(1.0f, -24);
    const Mat a = {1, 1, 1, 0, 0, 0, 0, 0, 0};
    const Mat b = {1, 0, 0, tiny, 0, 0, tiny, 0, 0};
    EXPECT_EQ(mult(a, b)[0], std::nextafter(1.0f, 2.0f));

    // Each product is rounded to single before it is summed: (1 + 2^-23)^2
    // becomes 1 + 2^-22, dropping the 2^-46 that a double product would keep,
    // so adding -(1 + 2^-22) gives exactly zero.
    const float above_one = std::nextafter(1.0f, 2.0f);
    const Mat lhs = {above_one, 1, 0, 0, 0, 0, 0, 0, 0};
    const Mat rhs = {above_one, 0, 0, -1.0f - std::ldexp(1.0f, -22), 0, 0, 0, 0, 0};
    EXPECT_EQ(mult(lhs, rhs)[0], 0.0f);
}

TEST(Mult3x3, GeneralProduct) {
    const Mat a = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Mat b = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    const Mat expected = {30, 24, 18, 84, 69, 54, 138, 114, 90};
    EXPECT_EQ(mult(a, b), expected);
}

Mat inverse_over(const Mat &in, const Mat &initial) {
    Mat out = initial;
    s3d_inv_3x3matrix(in.data(), out.data());
    return out;
}

TEST(Inv3x3, ExactInverses) {
    struct Case {
        Mat in;
        Mat expected;
    };
    const Case cases[] = {
        {kIdentity, kIdentity},
        {{2, 0, 0, 0, 4, 0, 0, 0, 8}, {0.5f, 0, 0, 0, 0.25f, 0, 0, 0, 0.125f}},
        {{1, 2, 0, 0, 1, 0, 0, 0, 1}, {1, -2, 0, 0, 1, 0, 0, 0, 1}},
        {{1, 2, 3, 0, 1, 4, 5, 6, 0}, {-24, 18, 5, 20, -15, -4, -5, 4, 1}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(inverse_over(c.in, Mat{}), c.expected);
        // In place gives the same result.
        Mat in_place = c.in;
        s3d_inv_3x3matrix(in_place.data(), in_place.data());
        EXPECT_EQ(in_place, c.expected);
    }
}

TEST(Inv3x3, InPlaceMatchesSeparateOutputBitForBit) {
    const Mat m = {0.3f, -1.7f, 2.9f, 11.0f, 0.01f, -4.4f, 5.5f, 6.25f, -0.125f};
    const Mat separate = inverse_over(m, Mat{});
    Mat in_place = m;
    s3d_inv_3x3matrix(in_place.data(), in_place.data());
    EXPECT_TRUE(same_bits(in_place, separate));
    // And it is an inverse, up to rounding.
    const Mat product = mult(m, separate);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(product[i], kIdentity[i], 1e-5f) << i;
}

TEST(Inv3x3, ZeroDeterminantLeavesOutputUntouched) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Mat sentinel = {nan, -0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f};
    const Mat singular[] = {
        {1, 2, 3, 0, 0, 0, 4, 5, 6},    // zero row
        {0, 2, 3, 0, 5, 6, 0, 8, 9},    // zero first column
        {1, 2, 3, 2, 4, 6, 7, 8, 9},    // dependent rows
        {-1, -0.0f, -0.0f, 0, 0, 0, 0, 0, 0},  // determinant -0.0
        {},                             // all zero
    };
    for (const Mat &m : singular) EXPECT_TRUE(same_bits(inverse_over(m, sentinel), sentinel));
}

TEST(Inv3x3, NotANumberDeterminantIsWritten) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Mat m = {nan, 0, 0, 0, 1, 0, 0, 0, 1};
    for (float v : inverse_over(m, kIdentity)) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
