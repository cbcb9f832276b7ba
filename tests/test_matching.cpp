// Block matching of one key point and the collection into the histogram.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "kernels/kernels.h"
#include "parvex.h"
#include "support/cost_planes.h"
#include "support/stage_context.h"

namespace {

using parvex::test::Guard;
using parvex::test::GuardedBuffer;
using parvex::test::GuardedStage;
using parvex::test::StageContext;

constexpr int16_t kUntouched = 0x5a5a;

struct MatchCase {
    const char *what;
    uint16_t neg, pos;
    std::vector<int32_t> costs;
    int32_t matched;
    int16_t disparity;  // when matched
};

// Planes crafted so that the costs at the key point are exactly the listed
// ones; the matcher must compute them and then select, test and refine.
TEST(FindSmallestMse, SelectsTestsAndRefinesCraftedCosts) {
    const MatchCase cases[] = {
        {"the running minimum 400 never becomes second", 6, 2, {400, 900, 950, 990, 300, 700, 800, 990}, 1, -15},
        {"second minimum far away and close in cost", 10, 0, {900, 800, 300, 700, 950, 960, 970, 965, 600, 940}, 0, 0},
        {"same costs, split between the extents", 4, 6, {900, 800, 300, 700, 950, 960, 970, 965, 600, 940}, 0, 0},
        {"refinement truncates twice", 6, 2, {900, 800, 700, 320, 300, 400, 800, 990}, 1, -18},
        {"refinement toward the cheaper side", 12, 0, {900, 500, 300, 400, 900, 900, 900, 900, 900, 900, 900, 900}, 1, -79},
        {"q = 25 is never ambiguous", 2, 4, {9, 300, 300, 300, 250, 600}, 1, -16},
        {"q = 24 at distance 1 is accepted", 1, 5, {10, 274, 900, 900, 600, 600}, 1, -8},
        {"q = 24 at distance 3 is accepted", 1, 5, {10, 300, 300, 274, 900, 600}, 1, -8},
        {"q = 24 at distance 4 is ambiguous", 1, 5, {10, 300, 300, 300, 274, 900}, 0, 0},
        {"equal minima: the lower index wins", 2, 4, {700, 300, 700, 300, 700, 900}, 1, -8},
        {"minimum at index 0: no refinement", 6, 2, {300, 500, 900, 900, 900, 900, 900, 900}, 1, -48},
        {"minimum at the last index: no refinement", 6, 2, {900, 900, 900, 900, 900, 900, 500, 300}, 1, 8},
        {"a single candidate", 1, 0, {700}, 1, -8},
    };
    for (const MatchCase &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t x = c.neg + 3u, y = 3;
        StageContext s(uint32_t{c.neg} + c.pos + 7, 7, c.neg, c.pos);
        ASSERT_TRUE(parvex::test::craft_cost_planes(s.left.data(), s.rectified.data(), s.width(), x, y, c.neg,
                                                    c.pos, c.costs));
        int16_t disparity = kUntouched;
        const size_t i = s.at(x, y);
        EXPECT_EQ(s3d_find_smallest_mse(s.get(), s.left.data() + i, s.rectified.data() + i, &disparity),
                  c.matched);
        EXPECT_EQ(s.match_costs, c.costs);
        EXPECT_EQ(disparity, c.matched ? c.disparity : kUntouched);
    }
}

// Equal costs at every shift: best index 0, no refinement, -N x S; a best
// cost of 2499 is the last one accepted.
TEST(FindSmallestMse, FlatCostsAcceptedUpTo2499) {
    for (const int32_t cost : {0, 1, 2499, 2500, 9000}) {
        SCOPED_TRACE(cost);
        StageContext s(37, 7);  // the defaults: shifts -30 .. -1
        parvex::test::fill_flat_cost_planes(s.left.data(), s.rectified.data(), s.width(), 33, 3, 30, 0, cost);
        int16_t disparity = kUntouched;
        const size_t i = s.at(33, 3);
        const int32_t matched =
            s3d_find_smallest_mse(s.get(), s.left.data() + i, s.rectified.data() + i, &disparity);
        EXPECT_EQ(s.match_costs, std::vector<int32_t>(30, cost));
        EXPECT_EQ(matched, cost <= 2499 ? 1 : 0);
        EXPECT_EQ(disparity, cost <= 2499 ? -240 : kUntouched);
    }
}

// Each squared difference is shifted before it is summed: 49 differences of
// 1 cost nothing, 49 of 3 cost 49 x 2.
TEST(FindSmallestMse, ShiftsEachTermBeforeSumming) {
    StageContext s(8, 7, 1, 0);
    std::fill(s.left.begin(), s.left.end(), 100);
    std::fill(s.rectified.begin(), s.rectified.end(), 101);
    int16_t disparity = 0;
    const size_t i = s.at(4, 3);
    EXPECT_EQ(s3d_find_smallest_mse(s.get(), s.left.data() + i, s.rectified.data() + i, &disparity), 1);
    EXPECT_EQ(s.match_costs, std::vector<int32_t>{0});
    std::fill(s.rectified.begin(), s.rectified.end(), 103);
    EXPECT_EQ(s3d_find_smallest_mse(s.get(), s.left.data() + i, s.rectified.data() + i, &disparity), 1);
    EXPECT_EQ(s.match_costs, std::vector<int32_t>{98});
}

TEST(FindSmallestMse, NoCandidateIsNoMatch) {
    StageContext s(7, 7, 0, 0);
    int16_t disparity = kUntouched;
    const size_t i = s.at(3, 3);
    EXPECT_EQ(s3d_find_smallest_mse(s.get(), s.left.data() + i, s.rectified.data() + i, &disparity), 0);
    EXPECT_EQ(disparity, kUntouched);
}

// The selection on cost lists alone, for the cases the crafted planes cannot
// reach cheaply: the largest costs the planes can give, and the 16-bit wrap
// of the disparity for extents near the limit.
TEST(SelectDisparity, LargeCostsAndTheSixteenBitRange) {
    int16_t disparity = 0;
    const int32_t most = 49 * 16256;  // every difference 255
    const std::vector<int32_t> far = {most, most, 2499, most};
    ASSERT_TRUE(parvex::kernels::select_disparity(far.data(), 4, 2, 8, &disparity));
    EXPECT_EQ(disparity, 0);

    std::vector<int32_t> wide(4095, 5000);
    wide[0] = 100;
    ASSERT_TRUE(parvex::kernels::select_disparity(wide.data(), 4095, 4095, 8, &disparity));
    EXPECT_EQ(disparity, -32760);
    wide[0] = 5000;
    wide[4094] = 100;
    ASSERT_TRUE(parvex::kernels::select_disparity(wide.data(), 4095, 0, 8, &disparity));
    EXPECT_EQ(disparity, 32752);
}

// A textured left plane and a right plane holding the same content `shift`
// pixels away (right(x + shift, y) = left(x, y)).
void shifted_texture(StageContext &s, int shift, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> wide(static_cast<size_t>(s.width() + 64) * s.height());
    for (auto &v : wide) v = static_cast<uint8_t>(rng());
    const uint32_t stride = s.width() + 64;
    for (uint32_t y = 0; y < s.height(); ++y) {
        for (uint32_t x = 0; x < s.width(); ++x) {
            s.left[s.at(x, y)] = wide[y * stride + x + 32];
            s.rectified[s.at(x, y)] = wide[y * stride + static_cast<uint32_t>(static_cast<int>(x) + 32 - shift)];
        }
    }
}

uint32_t histogram_total(const StageContext &s) {
    return std::accumulate(s.histogram.begin(), s.histogram.end(), 0u);
}

// With the defaults the shift -1 is the last candidate (bin 232, no
// refinement) and -30 the first (bin 0); bins 233 .. 240 stay empty.
TEST(DisparityVectors, DefaultExtentsFillBins0And232) {
    for (const auto &[shift, bin] : {std::pair{-1, 232u}, std::pair{-30, 0u}}) {
        SCOPED_TRACE(shift);
        StageContext s(64, 16);
        shifted_texture(s, shift, 5);
        std::fill(s.histogram.begin(), s.histogram.end(), 99);
        const std::vector<std::pair<uint32_t, uint32_t>> points = {{33, 3}, {40, 5}, {59, 12}, {45, 10}};
        for (const auto &[x, y] : points) s.key_point_map[s.at(x, y)] = 255;
        s3d_get_disparity_vectors(s.get(), s.left.data(), s.rectified.data());
        ASSERT_EQ(s.histogram.size(), 241u);
        EXPECT_EQ(s.histogram[bin], points.size());
        EXPECT_EQ(histogram_total(s), points.size());
        for (size_t k = 0; k < points.size(); ++k) EXPECT_EQ(s.disparities[k], shift * 8);
    }
}

// Key points outside the scan area (rows 3 .. H - 4, columns N + 3 .. W - P - 4)
// are never matched; those inside are collected in scan order.
TEST(DisparityVectors, ScansRowsThenColumnsInsideTheScanArea) {
    StageContext s(64, 16, 20, 3);
    std::fill(s.left.begin(), s.left.end(), 128);
    std::fill(s.rectified.begin(), s.rectified.end(), 128);
    // Outside: rows 2 and 13, columns 22 and 58.
    for (const auto &[x, y] : {std::pair{30u, 2u}, {30u, 13u}, {22u, 8u}, {58u, 8u}}) {
        s.key_point_map[s.at(x, y)] = 255;
    }
    // Inside, the corners of the area; the bottom right one sees content two
    // pixels to the right (the last candidate), so the list shows the order.
    s.key_point_map[s.at(23, 3)] = 255;
    s.key_point_map[s.at(57, 3)] = 1;  // any nonzero byte marks a key point
    s.key_point_map[s.at(23, 12)] = 255;
    s.key_point_map[s.at(57, 12)] = 255;
    for (uint32_t y = 9; y < 16; ++y) {
        for (uint32_t x = 30; x < 64; ++x) s.rectified[s.at(x, y)] = static_cast<uint8_t>(x * 37 + y * 11);
        for (uint32_t x = 30; x < 62; ++x) s.left[s.at(x, y)] = s.rectified[s.at(x + 2, y)];
    }
    s3d_get_disparity_vectors(s.get(), s.left.data(), s.rectified.data());
    EXPECT_EQ(histogram_total(s), 4u);
    EXPECT_EQ(s.disparities[0], -160);
    EXPECT_EQ(s.disparities[1], -160);
    EXPECT_EQ(s.disparities[2], -160);
    EXPECT_EQ(s.disparities[3], 16);
    EXPECT_EQ(s.histogram[0], 3u);
    EXPECT_EQ(s.histogram[176], 1u);
}

// The window admits columns x .. x + width - 1 and rows y .. y + height - 1;
// a key point outside it is still matched (the scratch costs show it).
TEST(DisparityVectors, WindowEdgesAndEmptyWindows) {
    struct WindowCase {
        uint32_t x, y, width, height;
        uint32_t collected;
    };
    // One key point at (40, 8).
    const WindowCase cases[] = {
        {0, 0, 41, 16, 1},  {0, 0, 40, 16, 0},         {40, 8, 1, 1, 1},       {41, 0, 20, 16, 0},
        {0, 8, 64, 1, 1},   {0, 0, 64, 8, 0},          {0, 9, 64, 7, 0},       {0, 0, 0, 16, 0},
        {40, 8, 0, 1, 0},   {40, 8, 1, 0, 0},          {0, 0, 0, 0, 0},        {41, 9, 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
        {0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 1},
    };
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.width << "x" << c.height);
        StageContext s(64, 16);
        shifted_texture(s, -7, 9);
        s.key_point_map[s.at(40, 8)] = 255;
        s.set_window(c.x, c.y, c.width, c.height);
        std::fill(s.match_costs.begin(), s.match_costs.end(), -1);
        s3d_get_disparity_vectors(s.get(), s.left.data(), s.rectified.data());
        EXPECT_EQ(s.match_costs[23], 0);  // matched whatever the window
        EXPECT_EQ(histogram_total(s), c.collected);
        EXPECT_EQ(s.histogram[240 - 56], c.collected);
    }
}

TEST(DisparityVectors, NoKeyPointsGiveAnEmptyHistogram) {
    StageContext s(64, 16);
    shifted_texture(s, -3, 1);
    std::fill(s.histogram.begin(), s.histogram.end(), 7);
    s3d_get_disparity_vectors(s.get(), s.left.data(), s.rectified.data());
    EXPECT_EQ(s.histogram, std::vector<uint16_t>(241, 0));
}

// More than 65535 disparities in one bin: the count stops at 65535 instead
// of wrapping. One candidate shift keeps the work small.
TEST(DisparityVectors, BinSaturatesAt65535) {
    StageContext s(263, 263, 1, 0);  // 256 x 257 scan positions
    std::fill(s.left.begin(), s.left.end(), 10);
    std::fill(s.rectified.begin(), s.rectified.end(), 10);
    std::fill(s.key_point_map.begin(), s.key_point_map.end(), 255);
    s3d_get_disparity_vectors(s.get(), s.left.data(), s.rectified.data());
    ASSERT_EQ(s.histogram.size(), 9u);
    EXPECT_EQ(s.histogram[0], 65535);
    EXPECT_EQ(s.disparities[256 * 257 - 1], -8);
}

// The clamp keeps out-of-range list values inside the histogram, and the
// histogram never grows past its own size even when the extents do not fit
// the 16-bit disparity range.
TEST(AccumulateHistogram, ClampsAndStaysInsideTheBins) {
    const std::vector<int16_t> values = {-32768, -241, -240, -8, 0, 1, 32767};
    std::vector<uint16_t> histogram(241, 0);
    parvex::kernels::accumulate_histogram_c(values.data(), values.size(), 30, 0, 8, histogram.data(), 241);
    std::vector<uint16_t> expected(241, 0);
    expected[0] = 3;
    expected[232] = 1;
    expected[240] = 3;
    EXPECT_EQ(histogram, expected);

    // 5000 x 8 wraps in 16 bits; nothing may be written outside the bins.
    std::vector<uint16_t> wrapped(40001, 0);
    parvex::kernels::accumulate_histogram_c(values.data(), values.size(), 5000, 0, 8, wrapped.data(), 40001);
    EXPECT_LE(std::accumulate(wrapped.begin(), wrapped.end(), 0u), values.size());
}

// The partial histograms count exactly as the plain kernel: values in and
// out of the extents, long runs of one value, counts that saturate (from a
// cleared histogram and from one already near 65535), extents that wrap the
// 16-bit range, the largest bin count taken and the first one left to the
// plain kernel, and lists around the shortest taken.
TEST(AccumulateHistogram, PartialCountsEqualThePlainOnes) {
    struct Case {
        const char *name;
        uint16_t neg, pos, scale;
        uint32_t bins;
        size_t count;
        uint32_t run;      // values repeated this many times in a row
        uint16_t prefill;  // every bin's count before
    };
    const Case cases[] = {
        {"default range", 16, 16, 8, 257, 100003, 1, 0},
        {"runs", 16, 16, 8, 257, 100001, 5000, 0},
        {"saturating", 20, 12, 8, 257, 300002, 70000, 0},
        {"near the limit", 20, 12, 8, 257, 4099, 3, 65530},
        {"wrapped extents", 5000, 0, 8, 401, 9999, 2, 0},
        {"largest taken", 40, 23, 8, 512, 20000, 1, 7},
        {"left to the plain kernel", 40, 24, 8, 513, 20000, 1, 7},
        {"shortest taken", 16, 16, 8, 257, 64, 1, 0},
        {"shorter", 16, 16, 8, 257, 63, 1, 0},
    };
    std::mt19937 rng(31);
    for (const Case &c : cases) {
        std::vector<int16_t> values(c.count);
        const int32_t lo = -int32_t{c.neg} * c.scale, hi = int32_t{c.pos} * c.scale;
        for (size_t k = 0; k < c.count; k += c.run) {
            // Mostly inside the extents, some beyond either end.
            const int32_t v = lo - 40 + static_cast<int32_t>(rng() % static_cast<uint32_t>(hi - lo + 81));
            const int16_t value = static_cast<int16_t>(rng() % 50 == 0 ? static_cast<int32_t>(rng()) : v);
            for (size_t j = k; j < k + c.run && j < c.count; ++j) values[j] = value;
        }
        std::vector<uint16_t> plain(c.bins, c.prefill), partial(c.bins, c.prefill);
        parvex::kernels::accumulate_histogram_c(values.data(), c.count, c.neg, c.pos, c.scale, plain.data(), c.bins);
        parvex::kernels::accumulate_histogram(values.data(), c.count, c.neg, c.pos, c.scale, partial.data(), c.bins);
        EXPECT_EQ(plain, partial) << c.name;
    }
}

// Tiny and random sizes and extents with every pixel a key point, in
// buffers against inaccessible pages: nothing outside the planes is read or
// written (an access there faults), and an empty scan area collects nothing.
TEST(DisparityVectors, AnySizeStaysInsideThePlanes) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 300; ++round) {
        const uint32_t w = rng() % 48;
        const uint32_t h = rng() % 14;
        const uint16_t neg = static_cast<uint16_t>(rng() % 12);
        const uint16_t pos = static_cast<uint16_t>(rng() % 6);
        const Guard guard = round % 2 ? Guard::after : Guard::before;
        SCOPED_TRACE(testing::Message() << w << "x" << h << " -" << neg << " +" << pos << " guard " << round % 2);
        StageContext s(w, h, neg, pos);
        const uint8_t level = static_cast<uint8_t>(rng());
        for (auto &v : s.left) v = (rng() % 4 == 0) ? static_cast<uint8_t>(rng()) : level;
        for (auto &v : s.rectified) v = (rng() % 4 == 0) ? static_cast<uint8_t>(rng()) : level;
        std::fill(s.key_point_map.begin(), s.key_point_map.end(), 255);
        std::fill(s.histogram.begin(), s.histogram.end(), 3);
        {
            GuardedStage g(s, guard);
            s3d_get_disparity_vectors(s.get(), g.left(), g.rectified());
        }
        const int64_t rows = int64_t{h} - 6;
        const int64_t cols = int64_t{w} - neg - pos - 6;
        const uint32_t total = histogram_total(s);
        if (rows <= 0 || cols <= 0) {
            EXPECT_EQ(total, 0u);
        } else {
            EXPECT_LE(total, rows * cols);
        }
        // The detector and pruner on the same planes, then a second collection.
        GuardedStage g(s, guard);
        s3d_get_key_points(s.get(), g.left(), s.maps());
        s3d_prune_key_points(s.get(), s.maps());
        s3d_get_disparity_vectors(s.get(), g.left(), g.rectified());
    }
}

// Key points from the detector lie on rows 1 .. H - 6, so matching them
// never reads the last row of the rectified plane (which the warp leaves
// unwritten): here that row is an inaccessible page.
TEST(DisparityVectors, DetectorKeyPointsNeverReadTheLastRectifiedRow) {
    std::mt19937 rng(77);
    for (const auto &[w, h] : {std::pair{48u, 10u}, {61u, 7u}, {40u, 23u}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        StageContext s(w, h, 4, 1);
        for (auto &v : s.left) v = static_cast<uint8_t>((rng() % 3) * 120);
        GuardedBuffer short_right(static_cast<size_t>(w) * (h - 1), Guard::after);
        for (size_t i = 0; i < short_right.size(); ++i) {
            short_right.data()[i] = static_cast<uint8_t>((rng() % 3) * 120);
        }
        GuardedStage g(s, Guard::after);
        s3d_get_key_points(s.get(), g.left(), s.maps());
        s3d_prune_key_points(s.get(), s.maps());
        uint32_t marked = 0;
        for (size_t i = 0; i < s.key_point_map.size(); ++i) marked += s->key_point_map[i] != 0;
        ASSERT_GT(marked, 0u);
        s3d_get_disparity_vectors(s.get(), g.left(), short_right.data());
    }
}

}  // namespace
