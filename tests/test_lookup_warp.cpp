// The per-pixel rectification lookup and the bilinear warp through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "parvex.h"
#include "rectify/lookup.h"

namespace {

using Mat = std::array<float, 9>;

constexpr Mat kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Tables sized exactly for the plane, so that AddressSanitizer sees any overrun.
struct Lookup {
    std::vector<uint32_t> x, y;
    Lookup(const Mat &m, uint32_t width, uint32_t height, uint32_t corner_origin,
           uint32_t fill = 0xDEADBEEFu)
        : x(size_t{width} * height, fill), y(size_t{width} * height, fill) {
        s3d_create_corr_lookup(m.data(), width, height, corner_origin, x.data(), y.data());
    }
};

std::vector<uint8_t> warp(const std::vector<uint8_t> &src, uint32_t width, uint32_t height,
                          const Lookup &lookup, uint8_t fill) {
    std::vector<uint8_t> dst(size_t{width} * height, fill);
    s3d_corr_analysis_img(src.data(), width, height, lookup.x.data(), lookup.y.data(), dst.data());
    return dst;
}

std::vector<uint8_t> ramp(uint32_t width, uint32_t height) {
    std::vector<uint8_t> plane(size_t{width} * height);
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(i * 37 + 11);
    return plane;
}

TEST(CorrLookup, CentredIdentityReproducesTheSource) {
    const uint32_t w = 8, h = 6;
    const Lookup lookup(kIdentity, w, h, 0);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            EXPECT_EQ(lookup.x[y * w + x], 16 * std::min(x, 6u)) << x << "," << y;
            EXPECT_EQ(lookup.y[y * w + x], 16 * std::min(y, 4u)) << x << "," << y;
        }
    }
    const std::vector<uint8_t> src = ramp(w, h);
    const std::vector<uint8_t> dst = warp(src, w, h, lookup, 0xA5);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const bool written = x < w - 1 && y < h - 1;
            EXPECT_EQ(dst[y * w + x], written ? src[y * w + x] : 0xA5) << x << "," << y;
        }
    }
    // Corner origin gives the same tables for the identity; so does any
    // multiple of it.
    const Lookup corner(kIdentity, w, h, 1);
    EXPECT_EQ(corner.x, lookup.x);
    EXPECT_EQ(corner.y, lookup.y);
    const Lookup scaled({-2, 0, 0, 0, -2, 0, 0, 0, -2}, w, h, 0);
    EXPECT_EQ(scaled.x, lookup.x);
    EXPECT_EQ(scaled.y, lookup.y);
}

TEST(CorrLookup, HalfPixelShiftAveragesNeighboursRoundingUp) {
    const uint32_t w = 6, h = 3;
    const Lookup lookup({1, 0, 0.5f, 0, 1, 0, 0, 0, 1}, w, h, 1);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t expected = x + 0.5 <= w - 2 ? 16 * x + 8 : 16 * (w - 2);
            EXPECT_EQ(lookup.x[y * w + x], expected) << x;
            EXPECT_EQ(lookup.y[y * w + x], 16 * std::min(y, h - 2));
        }
    }
    const std::vector<uint8_t> src = {10, 11, 200, 0, 255, 254,  //
                                      1,  2,  3,   4, 5,   6,    //
                                      9,  9,  9,   9, 9,   9};
    const std::vector<uint8_t> dst = warp(src, w, h, lookup, 0);
    EXPECT_EQ(dst[0], 11);   // (10 + 11 + 1) >> 1
    EXPECT_EQ(dst[1], 106);  // (11 + 200 + 1) >> 1
    EXPECT_EQ(dst[2], 100);  // (200 + 0 + 1) >> 1
    EXPECT_EQ(dst[3], 128);  // (0 + 255 + 1) >> 1
    EXPECT_EQ(dst[4], 255);  // clamped to column 4 with no fraction
    EXPECT_EQ(dst[6], 2);    // (1 + 2 + 1) >> 1
}

TEST(CorrLookup, SpecialCoordinates) {
    const uint32_t w = 16, h = 4;
    // Shifted left by 3: the first four columns clamp to 0.
    const Lookup left({1, 0, -3, 0, 1, 0, 0, 0, 1}, w, h, 1);
    for (uint32_t x = 0; x < w; ++x) EXPECT_EQ(left.x[x], x <= 3 ? 0u : 16 * (x - 3)) << x;

    // A constant source column of 10.99 truncates to 10 15/16; exactly
    // width - 2 gives 16 x (width - 2) with no fraction.
    const Lookup fraction({0, 0, 10.99f, 0, 0, 2, 0, 0, 1}, w, h, 1);
    const Lookup edge({0, 0, 14, 0, 0, 3, 0, 0, 1}, w, h, 1);
    for (size_t i = 0; i < fraction.x.size(); ++i) {
        EXPECT_EQ(fraction.x[i], 175u);
        EXPECT_EQ(fraction.y[i], 32u);
        EXPECT_EQ(edge.x[i], 224u);
        EXPECT_EQ(edge.y[i], 32u);  // 3 clamps to height - 2
    }

    // An all-zero matrix: every coordinate is 0 / 0, in either mode.
    for (uint32_t corner : {0u, 1u}) {
        const Lookup zero(Mat{}, w, h, corner);
        EXPECT_TRUE(std::all_of(zero.x.begin(), zero.x.end(), [](uint32_t v) { return v == 0; }));
        EXPECT_TRUE(std::all_of(zero.y.begin(), zero.y.end(), [](uint32_t v) { return v == 0; }));
    }

    // A zero denominator: +inf clamps to the upper bound, -inf to 0, 0 / 0 to 0.
    const Lookup flat({1, 0, 0, 0, -1, 0, 0, 0, 0}, w, h, 1);
    EXPECT_EQ(flat.x[0], 0u);                 // (0, 0): 0 / 0
    EXPECT_EQ(flat.x[1], 16 * (w - 2));        // x = 1: +inf
    EXPECT_EQ(flat.y[1], 0u);                 // y = 0: 0 / 0
    EXPECT_EQ(flat.y[w], 0u);                 // y = 1: -inf
}

TEST(CorrLookup, CentringIsSigned16Bit) {
    // Centred coordinates of an odd size: the halves are integer halves, and
    // a pure shift of the centred coordinates is a shift of the pixels.
    const uint32_t w = 7, h = 5;
    const Lookup shifted({1, 0, 1.25f, 0, 1, -0.5f, 0, 0, 1}, w, h, 0);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            EXPECT_EQ(shifted.x[y * w + x], std::min(16 * x + 20, 16 * (w - 2)));
            EXPECT_EQ(shifted.y[y * w + x], y == 0 ? 0 : std::min(16 * y - 8, 16 * (h - 2)));
        }
    }
    // Mirroring about the centre: x' = -u, so column x maps to 2 * (w >> 1) - x.
    const Lookup mirror({-1, 0, 0, 0, 1, 0, 0, 0, 1}, w, h, 0);
    for (uint32_t x = 0; x < w; ++x) {
        const int32_t source = 2 * static_cast<int32_t>(w >> 1) - static_cast<int32_t>(x);
        EXPECT_EQ(mirror.x[x], static_cast<uint32_t>(16 * std::clamp(source, 0, 5))) << x;
    }
}

TEST(CorrLookup, EntriesStayInsideHugePlanes) {
    // From 2^24 + 3 the single-precision bound width - 2 rounds up to
    // width - 1; the entry must still address a pixel pair inside the plane.
    const uint32_t huge = (1u << 24) + 5;
    for (double coordinate : {static_cast<double>(huge), static_cast<double>(huge - 2),
                              static_cast<double>(kInf), 1e30}) {
        EXPECT_EQ(parvex::rectify::lookup_entry(coordinate, huge), 16u * (huge - 2)) << coordinate;
    }
    EXPECT_EQ(parvex::rectify::lookup_entry(-static_cast<double>(kInf), huge), 0u);
    EXPECT_EQ(parvex::rectify::lookup_entry(static_cast<double>(kNaN), huge), 0u);
    // Where 16 x (size - 2) passes 32 bits the entry saturates, and its pixel
    // (entry >> 4) is still inside.
    const uint32_t widest = 0xFFFFFFFFu;
    EXPECT_EQ(parvex::rectify::lookup_entry(static_cast<double>(kInf), widest), 0xFFFFFFFFu);
    EXPECT_LE(0xFFFFFFFFu >> 4, widest - 2);
    // In the ordinary range the float clamp and the entry agree exactly.
    EXPECT_EQ(parvex::rectify::lookup_entry(637.9999, 640), 16u * 637 + 15);
    EXPECT_EQ(parvex::rectify::lookup_entry(639.0, 640), 16u * 638);
}

TEST(CorrLookup, PlanesNarrowerOrLowerThanTwoGetZeroEntries) {
    for (auto [w, h] : {std::pair{1u, 1u}, std::pair{1u, 9u}, std::pair{9u, 1u}, std::pair{0u, 5u}}) {
        const Lookup lookup({1, 0, 5, 0, 1, 5, 0, 0, 1}, w, h, 1);
        for (size_t i = 0; i < lookup.x.size(); ++i) {
            EXPECT_EQ(lookup.x[i], 0u);
            EXPECT_EQ(lookup.y[i], 0u);
        }
    }
}

TEST(CorrWarp, LeavesLastRowAndColumnAndTinyPlanesAlone) {
    for (auto [w, h] : {std::pair{1u, 1u}, std::pair{1u, 4u}, std::pair{4u, 1u}, std::pair{0u, 0u}}) {
        const Lookup lookup(kIdentity, w, h, 1);
        const std::vector<uint8_t> dst = warp(ramp(w, h), w, h, lookup, 0x5A);
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t v) { return v == 0x5A; }));
    }
}

TEST(CorrWarp, EntriesOutsideThePlaneAreClampedKeepingTheFraction) {
    const uint32_t w = 4, h = 3;
    const std::vector<uint8_t> src = {0, 16, 32, 48,  //
                                      64, 80, 96, 112, //
                                      128, 144, 160, 176};
    Lookup lookup(kIdentity, w, h, 1);
    lookup.x[0] = 16 * 1000 + 8;  // column 2, half way to 3
    lookup.y[0] = 0xFFFFFFFFu;    // row 1, 15/16 of the way to 2
    lookup.x[1] = 0xFFFFFFF0u;    // column 2, no fraction
    lookup.y[1] = 4;              // row 0, a quarter
    const std::vector<uint8_t> dst = warp(src, w, h, lookup, 0);
    // top = 8*96 + 8*112 = 1664, bottom = 8*160 + 8*176 = 2688
    EXPECT_EQ(dst[0], (1664 * 1 + 2688 * 15 + 128) >> 8);
    // top = 16*32, bottom = 16*96
    EXPECT_EQ(dst[1], (512 * 12 + 1536 * 4 + 128) >> 8);
}

float random_value(std::mt19937 &rng) {
    static const float specials[] = {0.0f, -0.0f, kNaN, kInf, -kInf, 1e38f, -1e38f, 1e-38f,
                                     1e-45f, 1.0f, -1.0f, 0.5f, 65535.0f, -65536.0f};
    switch (rng() % 4) {
        case 0: return specials[rng() % std::size(specials)];
        case 1: return std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
        case 2: return std::uniform_real_distribution<float>(-1000.0f, 1000.0f)(rng);
        default: return std::ldexp(std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng),
                                   static_cast<int>(rng() % 200) - 100);
    }
}

TEST(CorrLookupAndWarp, RandomSizesAndMatricesStayInsideTheirBuffers) {
    std::mt19937 rng(20261222);
    for (int round = 0; round < 400; ++round) {
        const uint32_t w = rng() % 4 == 0 ? rng() % 4 : rng() % 48;
        const uint32_t h = rng() % 4 == 0 ? rng() % 4 : rng() % 32;
        Mat m;
        // Mostly near the identity, sometimes anything at all.
        for (int i = 0; i < 9; ++i) {
            m[i] = rng() % 3 == 0 ? random_value(rng)
                                  : kIdentity[i] + 0.05f * std::uniform_real_distribution<float>(-1, 1)(rng);
        }
        const uint32_t corner = rng() % 3;  // any nonzero value means corner origin
        Lookup lookup(m, w, h, corner);
        const uint32_t max_x = w >= 2 ? 16 * (w - 2) : 0;
        const uint32_t max_y = h >= 2 ? 16 * (h - 2) : 0;
        for (size_t i = 0; i < lookup.x.size(); ++i) {
            ASSERT_LE(lookup.x[i], max_x) << w << "x" << h;
            ASSERT_LE(lookup.y[i], max_y) << w << "x" << h;
        }
        const std::vector<uint8_t> src = ramp(w, h);
        std::vector<uint8_t> dst = warp(src, w, h, lookup, 0xC3);
        // The last row and column are never written.
        for (size_t i = 0; i < dst.size(); ++i) {
            if (i % w == w - 1 || i / w == h - 1) {
                ASSERT_EQ(dst[i], 0xC3) << i;
            }
        }
        // Tables of garbage, as a caller might hand over: still inside.
        for (auto &v : lookup.x) v = rng();
        for (auto &v : lookup.y) v = rng() % 3 == 0 ? 0xFFFFFFFFu : rng();
        dst = warp(src, w, h, lookup, 0);
    }
}

}  // namespace
