// Key-point detection and pruning on small hand-made planes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kernels/kernels.h"
#include "parvex.h"
#include "support/stage_context.h"

namespace {

using parvex::test::Guard;
using parvex::test::GuardedStage;
using parvex::test::StageContext;

// Runs the detector and the pruner on the context's left plane.
void detect(StageContext &s) {
    s3d_get_key_points(s.get(), s.left.data(), s.maps());
    s3d_prune_key_points(s.get(), s.maps());
}

bool all_zero(const std::vector<uint8_t> &plane) {
    for (uint8_t v : plane) {
        if (v != 0) return false;
    }
    return true;
}

// Value p in columns below k, q from column k on, in rows first_row and below.
void step_edge(StageContext &s, uint32_t k, uint8_t p, uint8_t q, uint32_t first_row = 0) {
    for (uint32_t y = 0; y < s.height(); ++y) {
        for (uint32_t x = 0; x < s.width(); ++x) s.left[s.at(x, y)] = (y >= first_row && x >= k) ? q : p;
    }
}

// Columns whose map value is nonzero in row y.
std::vector<uint32_t> marked(const StageContext &s, const std::vector<uint8_t> &map, uint32_t y) {
    std::vector<uint32_t> columns;
    for (uint32_t x = 0; x < s.width(); ++x) {
        if (map[s.at(x, y)] != 0) columns.push_back(x);
    }
    return columns;
}

struct StepCase {
    uint8_t p, q;
    std::vector<uint32_t> edges;     // marked columns relative to k
    std::vector<uint8_t> strengths;  // strength at k - 1, k, k + 1
};

// A vertical step of height d: response (6d + 6) / 12 at k, (3d + 6) / 12 at
// its two neighbours. Threshold 30 means d = 60 marks nothing, d = 61 column k,
// d = 200 columns k - 1 .. k + 1; either way one key point per row, at k. The
// direction of the step does not matter.
TEST(KeyPoints, StepEdgeStrengthsAndOneKeyPointPerRow) {
    const StepCase cases[] = {
        {100, 160, {}, {15, 30, 15}},
        {160, 100, {}, {15, 30, 15}},
        {100, 161, {0}, {15, 31, 15}},
        {161, 100, {0}, {15, 31, 15}},
        {20, 220, {-1u, 0, 1}, {50, 100, 50}},
        {220, 20, {-1u, 0, 1}, {50, 100, 50}},
    };
    const uint32_t w = 24, h = 12, k = 9;
    for (const StepCase &c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.p} << " -> " << int{c.q});
        StageContext s(w, h);
        step_edge(s, k, c.p, c.q);
        detect(s);
        std::vector<uint32_t> expected_edges;
        for (uint32_t e : c.edges) expected_edges.push_back(k + e);
        for (uint32_t y = 0; y < h; ++y) {
            const bool visited = y >= 1 && y <= h - 6;
            EXPECT_EQ(marked(s, s.edge_map, y), visited ? expected_edges : std::vector<uint32_t>{}) << y;
            const std::vector<uint32_t> key = marked(s, s.key_point_map, y);
            EXPECT_EQ(key, visited && !expected_edges.empty() ? std::vector<uint32_t>{k} : std::vector<uint32_t>{})
                << y;
            for (uint32_t x = 0; x < w; ++x) {
                uint8_t strength = 0;
                if (visited && x + 1 >= k && x <= k + 1) strength = c.strengths[x + 1 - k];
                EXPECT_EQ(s.edge_strength[s.at(x, y)], strength) << x << "," << y;
            }
            for (uint32_t x : key) EXPECT_EQ(s.key_point_map[s.at(x, y)], 255);
            for (uint32_t x : marked(s, s.edge_map, y)) EXPECT_EQ(s.edge_map[s.at(x, y)], 255);
        }
    }
}

// The visited area ends at column W - 8 and row H - 6: a step at column W - 7
// or one only in the bottom four rows gives nothing, one column or row
// earlier it does.
TEST(KeyPoints, BordersOfTheVisitedArea) {
    const uint32_t w = 20, h = 14;
    {
        StageContext s(w, h);
        step_edge(s, w - 8, 0, 61);
        detect(s);
        EXPECT_EQ(marked(s, s.key_point_map, 1), std::vector<uint32_t>{w - 8});
        EXPECT_EQ(marked(s, s.key_point_map, h - 6), std::vector<uint32_t>{w - 8});
        EXPECT_TRUE(marked(s, s.key_point_map, 0).empty());
        EXPECT_TRUE(marked(s, s.key_point_map, h - 5).empty());
    }
    {
        StageContext s(w, h);
        step_edge(s, w - 7, 0, 61);
        detect(s);
        EXPECT_TRUE(all_zero(s.edge_map));
        EXPECT_TRUE(all_zero(s.key_point_map));
    }
    {
        StageContext s(w, h);
        step_edge(s, 8, 0, 255, h - 4);
        detect(s);
        EXPECT_TRUE(all_zero(s.edge_map));
        EXPECT_TRUE(all_zero(s.key_point_map));
    }
    {
        // A step starting on row H - 5 still reaches row H - 6 through the
        // kernel's lower row, with a third of the response.
        StageContext s(w, h);
        step_edge(s, 8, 0, 255, h - 5);
        detect(s);
        EXPECT_EQ(s.edge_strength[s.at(8, h - 6)], (2 * 255 + 6) / 12);
        EXPECT_EQ(marked(s, s.key_point_map, h - 6), std::vector<uint32_t>{8});
        EXPECT_TRUE(marked(s, s.key_point_map, h - 7).empty());
    }
}

TEST(KeyPoints, UniformPlaneAndHorizontalEdgeGiveNothing) {
    StageContext s(16, 16);
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) s.left[s.at(x, y)] = y < 6 ? 0 : 255;
    }
    detect(s);
    EXPECT_TRUE(all_zero(s.edge_map));
    EXPECT_TRUE(all_zero(s.edge_strength));
    EXPECT_TRUE(all_zero(s.key_point_map));

    std::fill(s.left.begin(), s.left.end(), 77);
    detect(s);
    EXPECT_TRUE(all_zero(s.edge_map));
    EXPECT_TRUE(all_zero(s.edge_strength));
    EXPECT_TRUE(all_zero(s.key_point_map));
}

// Maps written by hand: the pruner keeps the strongest pixel of each run, the
// leftmost of equals, and each run of each row separately.
TEST(PruneKeyPoints, OneKeyPointPerRunAtItsStrongestPixel) {
    StageContext s(16, 3);
    auto run = [&](uint32_t y, uint32_t x0, std::vector<uint8_t> strengths) {
        for (size_t i = 0; i < strengths.size(); ++i) {
            s.edge_map[s.at(x0 + static_cast<uint32_t>(i), y)] = 255;
            s.edge_strength[s.at(x0 + static_cast<uint32_t>(i), y)] = strengths[i];
        }
    };
    run(0, 2, {40, 40, 40, 40});  // equal strengths: leftmost
    run(0, 8, {31});              // an isolated pixel is its own key point
    run(0, 10, {35, 60, 60, 59}); // first of two equal maxima
    run(1, 1, {31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45});  // to the last column
    run(2, 3, {50, 90});
    s.edge_strength[s.at(5, 2)] = 30;  // the pixel after the run is compared but weaker
    s.key_point_map[s.at(0, 2)] = 255;  // stale key points are cleared
    // Hand-made maps only: the unmarked pixel after a run is compared too,
    // so a stronger one there takes the key point.
    run(2, 8, {40});
    s.edge_strength[s.at(9, 2)] = 50;
    s3d_prune_key_points(s.get(), s.maps());
    EXPECT_EQ(marked(s, s.key_point_map, 0), (std::vector<uint32_t>{2, 8, 11}));
    EXPECT_EQ(marked(s, s.key_point_map, 1), (std::vector<uint32_t>{15}));
    EXPECT_EQ(marked(s, s.key_point_map, 2), (std::vector<uint32_t>{4, 9}));
}

// A run that starts in column 0 is not a run start; only marks of exactly 255
// after exactly 0 start a run.
TEST(PruneKeyPoints, RunStartsNeedZeroThenFullMark) {
    StageContext s(8, 1);
    s.edge_map = {255, 255, 0, 254, 0, 1, 255, 0};
    s.edge_strength = {90, 90, 0, 90, 0, 90, 90, 0};
    s3d_prune_key_points(s.get(), s.maps());
    EXPECT_EQ(marked(s, s.key_point_map, 0), std::vector<uint32_t>{});
}

// Sizes whose visited area is empty or tiny, and random sizes, all in
// buffers against inaccessible pages: nothing outside the planes is touched
// (an access there faults), key points lie only inside the visited area, and
// the maps agree with each other.
TEST(KeyPoints, AnySizeStaysInsideThePlanes) {
    std::mt19937 rng(12345);
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (uint32_t w = 0; w <= 12; ++w) {
        for (uint32_t h = 0; h <= 9; ++h) sizes.emplace_back(w, h);
    }
    for (int i = 0; i < 60; ++i) sizes.emplace_back(1 + rng() % 70, 1 + rng() % 40);
    for (const auto &[w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        StageContext s(w, h);
        for (auto &v : s.left) v = (rng() & 1) ? 255 : static_cast<uint8_t>(rng());
        std::fill(s.edge_map.begin(), s.edge_map.end(), 9);
        std::fill(s.edge_strength.begin(), s.edge_strength.end(), 9);
        std::fill(s.key_point_map.begin(), s.key_point_map.end(), 9);
        {
            GuardedStage g(s, (w + h) % 2 ? Guard::after : Guard::before);
            s3d_get_key_points(s.get(), g.left(), s.maps());
        }
        ASSERT_EQ(s.key_point_map, std::vector<uint8_t>(s.key_point_map.size(), 9));  // the pruner's map
        {
            GuardedStage g(s, (w + h) % 2 ? Guard::before : Guard::after);
            s3d_prune_key_points(s.get(), s.maps());
        }
        const auto area = parvex::kernels::detector_area(w, h);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                const size_t i = s.at(x, y);
                const bool inside = y >= 1 && x >= 2 && int64_t{y} <= int64_t{h} - 6 && int64_t{x} <= int64_t{w} - 8;
                ASSERT_EQ(inside, y >= area.first_row && y < area.end_row && x >= area.first_col && x < area.end_col);
                if (!inside) {
                    ASSERT_EQ(s.edge_map[i], 0);
                    ASSERT_EQ(s.edge_strength[i], 0);
                    ASSERT_EQ(s.key_point_map[i], 0);
                }
                ASSERT_LE(s.edge_strength[i], 128);
                ASSERT_EQ(s.edge_map[i], s.edge_strength[i] > 30 ? 255 : 0);
                if (s.key_point_map[i] != 0) {
                    ASSERT_EQ(s.edge_map[i], 255);
                }
            }
        }
    }
}

}  // namespace
