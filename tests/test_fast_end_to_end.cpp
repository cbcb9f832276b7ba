// Whole runs with the plain kernels and with every vector table give the
// same results and the same working buffers, frame after frame, on the
// synthetic scenes and on noise, at many sizes and search ranges.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/table.h"
#include "parvex.h"
#include "scene.h"
#include "support/guarded_buffer.h"
#include "support/stereo.h"

namespace {

using parvex::test::Context;
using parvex::test::Guard;
using parvex::test::GuardedBuffer;

// Restores the kernel switch and the default parameters after a test.
class FastEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        parvex::testing::use_kernel_table(in_use_);
        s3d_default_params = saved_defaults_;
    }
    const size_t in_use_ = parvex::testing::kernel_table_in_use();
    const s3d_params_t saved_defaults_ = s3d_default_params;
};

// Everything a run defines: its results, the filter memory and every byte of
// the working buffers that a run writes.
struct Snapshot {
    s3d_status_t status;
    uint32_t range_state;
    float shift, ratio;
    float ctx_shift, prev_shift, prev_range, depth_ratio;
    int32_t max_disparity;
    std::vector<uint8_t> left, right, rectified, edge, key_points, strength;
    std::vector<uint16_t> histogram;
    std::vector<int16_t> disparities;
    std::vector<int32_t> match_costs;

    bool operator==(const Snapshot &o) const {
        auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
        return status == o.status && range_state == o.range_state && same(shift, o.shift) &&
               same(ratio, o.ratio) && same(ctx_shift, o.ctx_shift) && same(prev_shift, o.prev_shift) &&
               same(prev_range, o.prev_range) && same(depth_ratio, o.depth_ratio) &&
               max_disparity == o.max_disparity && left == o.left && right == o.right &&
               rectified == o.rectified && edge == o.edge && key_points == o.key_points &&
               strength == o.strength && histogram == o.histogram && disparities == o.disparities &&
               match_costs == o.match_costs;
    }
};

Snapshot run_and_snapshot(s3d_context_t *ctx, const uint8_t *left, const uint8_t *right, uint32_t stride) {
    Snapshot s{};
    s.status = s3d_run_convergence(ctx, left, stride, right, stride, &s.range_state, &s.shift, &s.ratio);
    const uint32_t w = ctx->analysis_width, h = ctx->analysis_height;
    const size_t n = size_t{w} * h;
    s.ctx_shift = ctx->shift;
    s.prev_shift = ctx->prev_shift;
    s.prev_range = ctx->prev_range;
    s.depth_ratio = ctx->depth_ratio;
    s.max_disparity = ctx->max_disparity;
    s.left.assign(ctx->left_analysis, ctx->left_analysis + n);
    s.right.assign(ctx->right_analysis, ctx->right_analysis + n);
    s.rectified.assign(ctx->right_rectified, ctx->right_rectified + n);
    s.edge.assign(ctx->edge_map, ctx->edge_map + n);
    s.key_points.assign(ctx->key_point_map, ctx->key_point_map + n);
    s.strength.assign(ctx->edge_strength, ctx->edge_strength + n);
    s.histogram.assign(ctx->histogram, ctx->histogram + ctx->histogram_bins);
    s.disparities.assign(ctx->disparities, ctx->disparities + size_t{ctx->input_width} * ctx->input_height);
    s.match_costs.assign(ctx->match_costs,
                         ctx->match_costs + ctx->search_range_neg + ctx->search_range_pos);
    return s;
}

void fill_buffers(s3d_context_t *ctx) {
    const size_t n = size_t{ctx->analysis_width} * ctx->analysis_height;
    for (uint8_t *plane : {ctx->left_analysis, ctx->right_analysis, ctx->right_rectified, ctx->edge_map,
                           ctx->key_point_map, ctx->edge_strength}) {
        std::memset(plane, 0x5a, n);
    }
    std::memset(ctx->disparities, 0x5a, size_t{ctx->input_width} * ctx->input_height * sizeof(int16_t));
    std::memset(ctx->histogram, 0x5a, ctx->histogram_bins * sizeof(uint16_t));
    std::memset(ctx->match_costs, 0x5a, (ctx->search_range_neg + ctx->search_range_pos) * sizeof(int32_t));
}

struct Pair {
    uint32_t width, height, stride;
    std::vector<uint8_t> left, right;
    parvex::scene::Scene scene;  // its projections configure the contexts
};

// The planes in buffers that end at an inaccessible page, with a row stride
// wider than the row, so that a read past the last row's last sample crashes.
void compare_runs(const Pair &pair, uint32_t full_height, int frames, const std::string &what) {
    const uint32_t stride = pair.stride;
    const size_t bytes = size_t{stride} * (pair.height - 1) + pair.width;
    GuardedBuffer left(bytes, Guard::after), right(bytes, Guard::after);
    for (uint32_t y = 0; y < pair.height; ++y) {
        std::memcpy(left.data() + size_t{y} * stride, pair.left.data() + size_t{y} * pair.width, pair.width);
        std::memcpy(right.data() + size_t{y} * stride, pair.right.data() + size_t{y} * pair.width, pair.width);
    }
    // Every vector table against the plain one, each pair of contexts
    // starting from the same bytes, so that what a run leaves alone (the
    // warp's last row and column, the list's unused tail) compares too.
    for (size_t table = 1; table < parvex::testing::kernel_table_count(); ++table) {
        Context plain_ctx, fast_ctx;
        ASSERT_EQ(parvex::test::configure_for(plain_ctx.get(), pair.scene, full_height), S3D_SUCCESS) << what;
        ASSERT_EQ(parvex::test::configure_for(fast_ctx.get(), pair.scene, full_height), S3D_SUCCESS) << what;
        fill_buffers(plain_ctx.get());
        fill_buffers(fast_ctx.get());
        for (int frame = 0; frame < frames; ++frame) {
            parvex::testing::force_plain_kernels(true);
            const Snapshot plain = run_and_snapshot(plain_ctx.get(), left.data(), right.data(), stride);
            parvex::testing::use_kernel_table(table);
            const Snapshot fast = run_and_snapshot(fast_ctx.get(), left.data(), right.data(), stride);
            ASSERT_EQ(plain.status, S3D_SUCCESS) << what;
            ASSERT_TRUE(plain == fast) << what << " frame " << frame << " kernels " << parvex::kernels::table().name;
        }
    }
}

Pair scene_pair(bool high_texture, uint32_t w, uint32_t h, uint64_t seed) {
    Pair pair{w, h, w + 3, {}, {}, {}};
    pair.scene = parvex::scene::render(high_texture ? parvex::scene::high_texture_layout(w, h, seed)
                                                    : parvex::scene::low_texture_layout(w, h, seed));
    pair.left = pair.scene.left;
    pair.right = pair.scene.right;
    return pair;
}

TEST_F(FastEndToEnd, ScenesAtManySizesBothHeightsAndSeveralRanges) {
    struct Range {
        uint16_t neg, pos;
    };
    // The default range, one below a vector of shifts, one with positive
    // shifts over several vector groups.
    const Range ranges[] = {{30, 0}, {9, 4}, {40, 9}};
    const std::pair<uint32_t, uint32_t> sizes[] = {{64, 32}, {65, 33}, {97, 61}, {130, 71}, {203, 117}, {320, 240}};
    uint64_t seed = 1;
    for (const Range &range : ranges)
        for (const auto &size : sizes)
            for (bool high : {true, false})
                for (uint32_t full : {1u, 0u}) {
                    s3d_default_params.search_range_neg = range.neg;
                    s3d_default_params.search_range_pos = range.pos;
                    const Pair pair = scene_pair(high, size.first, size.second, seed++);
                    compare_runs(pair, full, 2,
                                 std::to_string(size.first) + "x" + std::to_string(size.second) +
                                     (high ? " high" : " low") + (full ? " full" : " half") + " range " +
                                     std::to_string(range.neg) + "/" + std::to_string(range.pos));
                }
}

TEST_F(FastEndToEnd, NoiseAndTheSmallestPlanesWithAKeyPointArea) {
    // Noise gives key points nearly everywhere; the small sizes have the
    // smallest detector and matcher areas (and none at all).
    std::mt19937 rng(7);
    const parvex::scene::Scene calibration = parvex::scene::render(parvex::scene::demo_layout(64, 32));
    const std::pair<uint32_t, uint32_t> sizes[] = {{37, 7}, {37, 8}, {38, 9}, {45, 14}, {61, 13}, {127, 19}, {256, 64}};
    for (const auto &size : sizes)
        for (uint32_t full : {1u, 0u}) {
            Pair pair{size.first, size.second, size.first + 1, {}, {}, calibration};
            pair.scene.width = size.first;
            pair.scene.height = size.second;
            pair.left.resize(size_t{size.first} * size.second);
            pair.right.resize(pair.left.size());
            for (size_t i = 0; i < pair.left.size(); ++i) {
                pair.left[i] = static_cast<uint8_t>(rng());
                // The right view: the left one shifted by a few columns, plus noise.
                pair.right[i] = static_cast<uint8_t>(pair.left[(i + 5) % pair.left.size()] + rng() % 7);
            }
            compare_runs(pair, full, 2, std::to_string(size.first) + "x" + std::to_string(size.second));
        }
}

}  // namespace
