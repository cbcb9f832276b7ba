// The normalised homography scaled to pixel units of an image.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "parvex.h"

namespace {

using Mat = std::array<float, 9>;

constexpr Mat kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Compares bytes rather than values, so 0.0 and -0.0 count as different and a NaN equals a NaN of
// the same bits. The zero-scale test relies on the latter: under == a matrix holding a NaN does
// not even equal itself.
bool same_bits(const Mat &a, const Mat &b) { return std::memcmp(a.data(), b.data(), sizeof(Mat)) == 0; }

// A hand-made ready context holding a given normalised homography.
struct ReadyContext {
    s3d_context_t ctx{};
    // Skips configuration altogether: beyond the zeroed context only the state and the normalised
    // matrix are set. The context is a plain member with no buffers behind it, so nothing here
    // passes it to s3d_destroy.
    explicit ReadyContext(const Mat &norm) {
        ctx.state = S3D_STATE_READY;
        std::memcpy(ctx.norm_correction, norm.data(), sizeof(Mat));
    }
    Mat get(uint32_t full_width, uint32_t corner_origin, uint32_t width, uint32_t height) {
        Mat out{};
        EXPECT_EQ(s3d_get_correction_matrix(&ctx, full_width, corner_origin, width, height, out.data()),
                  S3D_SUCCESS);
        return out;
    }
};

TEST(GetCorrectionMatrix, RefusesNullPointersAndContextsThatAreNotReady) {
    // No entry is zero or repeated, so a refused call that wrote into the output would show in the
    // comparison at the end of the test.
    const Mat sentinel = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    Mat out = sentinel;
    EXPECT_EQ(s3d_get_correction_matrix(nullptr, 1, 0, 640, 480, out.data()), S3D_ERROR_GENERAL);
    ReadyContext ready(kIdentity);
    EXPECT_EQ(s3d_get_correction_matrix(&ready.ctx, 1, 0, 640, 480, nullptr), S3D_ERROR_GENERAL);

    s3d_context_t *created = nullptr;
    ASSERT_EQ(s3d_create(&created), S3D_SUCCESS);
    EXPECT_EQ(s3d_get_correction_matrix(created, 1, 0, 640, 480, out.data()), S3D_ERROR_INVALID_STATE);
    for (uint32_t state : {uint32_t{S3D_STATE_RUNNING}, uint32_t{S3D_STATE_ABORTING}, 7u}) {
        // Writes the state directly, without starting a run. The last value, 7, is still there
        // when s3d_destroy is called, which is expected to succeed all the same.
        created->state = state;
        EXPECT_EQ(s3d_get_correction_matrix(created, 1, 0, 640, 480, out.data()),
                  S3D_ERROR_INVALID_STATE);
    }
    EXPECT_TRUE(same_bits(out, sentinel));
    EXPECT_EQ(s3d_destroy(created), S3D_SUCCESS);
}

TEST(GetCorrectionMatrix, IdentityStaysIdentityForEveryFlagAndSize) {
    ReadyContext ready(kIdentity);
    // The widths start at 2 because a full-width frame of 1 has scale 0, and the zero perspective
    // terms would then become 0 / 0, a NaN, even for the identity.
    for (uint32_t width : {2u, 3u, 640u, 641u, 65535u, 0x7FFFFFFFu}) {
        for (uint32_t height : {0u, 1u, 480u, 481u}) {
            for (uint32_t full_width : {0u, 1u, 5u}) {
                for (uint32_t corner : {0u, 1u, 2u}) {
                    EXPECT_EQ(ready.get(full_width, corner, width, height), kIdentity)
                        << width << "x" << height << " full " << full_width << " corner " << corner;
                }
            }
        }
    }
}

TEST(GetCorrectionMatrix, NormalisedShiftInPixels) {
    const Mat shift = {1, 0, 0.01f, 0, 1, 0, 0, 0, 1};
    ReadyContext ready(shift);
    // Pixels per normalised unit: half of the 640-pixel width over 0.4986. A shift of 0.01
    // therefore becomes about 6.418 pixels.
    const float scale = 320.0f / 0.4986f;
    EXPECT_FLOAT_EQ(scale, 641.797f);

    const Mat centre = ready.get(1, 0, 640, 480);
    const Mat expected = {1, 0, 0.01f * scale, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(centre, expected);
    EXPECT_NEAR(centre[2], 6.418f, 0.0005f);

    // Corner origin: the same shift, but for low-order bits lost in the products.
    const Mat corner = ready.get(1, 1, 640, 480);
    EXPECT_NEAR(corner[2], centre[2], 1e-4f);
    // Moving the origin is itself a translation, and translations commute, so the eight entries
    // other than the x shift must equal the identity's exactly.
    for (int i : {0, 1, 3, 4, 5, 6, 7, 8}) EXPECT_EQ(corner[i], kIdentity[i]) << i;

    // Half-resolution x: same frame, same scale, half the shift.
    const Mat half = ready.get(0, 0, 320, 240);
    // Exact equality is fair here, since halving a float of this size loses no bits.
    EXPECT_EQ(half[2], centre[2] / 2.0f);
    EXPECT_NEAR(half[2], 3.209f, 0.0003f);
    // An odd width loses its last half pixel in the scale.
    EXPECT_EQ(ready.get(1, 0, 641, 480), centre);
}

TEST(GetCorrectionMatrix, CornerOriginCentresOnTheHalfPixel) {
    // x doubled about the centre: in corner coordinates x' = 2x - tx.
    ReadyContext ready({2, 0, 0, 0, 3, 0, 0, 0, 1});
    const Mat odd = ready.get(1, 1, 641, 481);
    // The centre of 641 columns is 320.5, so x' = 2(x - 320.5) + 320.5 = 2x - 320.5. The half
    // pixel counts for the centre, although the scale drops it.
    EXPECT_EQ(odd[2], -320.5f);
    EXPECT_EQ(odd[5], -2.0f * 240.5f);
    // On a half-resolution axis the centre of a 320-column image is 160.
    const Mat half = ready.get(0, 1, 320, 240);
    EXPECT_EQ(half[2], -160.0f);
    // The y axis is tripled about 120, which gives 3y - 240.
    EXPECT_EQ(half[5], -240.0f);
    // Any corner_origin other than 1 means centre origin.
    EXPECT_EQ(ready.get(1, 2, 641, 481)[2], 0.0f);
}

TEST(GetCorrectionMatrix, HalfResolutionConjugatesTheXAxis) {
    const Mat h = {1.5f, 0.25f, 0.01f, 0.75f, 1.25f, -0.02f, 0.001f, -0.002f, 1};
    ReadyContext ready(h);
    const Mat out = ready.get(0, 0, 320, 240);
    const float scale = 320.0f / 0.4986f;
    // With x halved, row 0 yields x and is divided by 2, while column 0 takes x and is multiplied
    // by 2; entry 0 gets both and stays 1.5. The parentheses fix the order of the float
    // operations, because the comparison is exact.
    const Mat expected = {1.5f, 0.25f / 2, (0.01f * scale) / 2,
                          0.75f * 2, 1.25f, -0.02f * scale,
                          (0.001f / scale) * 2, -0.002f / scale, 1};
    EXPECT_EQ(out, expected);
}

TEST(CalcCorrMatrix, MatchesTheContextFormAndWorksInPlace) {
    const Mat h = {1.5f, 0.25f, 0.01f, 0.75f, 1.25f, -0.02f, 0.001f, -0.002f, 1};
    ReadyContext ready(h);
    const float scale = 320.0f / 0.4986f;
    for (uint32_t full_width : {0u, 1u}) {
        Mat out{};
        s3d_calc_corr_matrix(h.data(), scale, full_width, out.data());
        // Full width 640 and half-resolution width 320 both describe a 640-pixel frame, so one
        // scale serves both passes of the loop.
        EXPECT_TRUE(same_bits(out, ready.get(full_width, 0, full_width ? 640 : 320, 480)));
        Mat in_place = h;
        // Input and output are the same array, so an entry overwritten before its last use would
        // show as a difference from the separate-output result.
        s3d_calc_corr_matrix(in_place.data(), scale, full_width, in_place.data());
        EXPECT_TRUE(same_bits(in_place, out));
    }
    // Scale 1 at full width: unchanged.
    Mat same = h;
    s3d_calc_corr_matrix(same.data(), 1.0f, 1, same.data());
    EXPECT_TRUE(same_bits(same, h));
}

TEST(CalcCorrMatrix, ZeroScaleGivesZeroShiftsAndUnboundedPerspective) {
    const Mat h = {1, 0, 0.5f, 0, 1, 0.5f, 0.25f, 0, 1};
    Mat out{};
    s3d_calc_corr_matrix(h.data(), 0.0f, 1, out.data());
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[5], 0.0f);
    // 0.25 / 0 is infinite, whereas the zero beside it in the bottom row gives a NaN.
    EXPECT_TRUE(std::isinf(out[6]));
    EXPECT_TRUE(std::isnan(out[7]));  // 0 / 0
    // A frame narrower than 2 gives the same scale of 0.
    ReadyContext ready(h);
    EXPECT_TRUE(same_bits(ready.get(1, 0, 1, 1), out));
}

}  // namespace
