// Digests of every output and working buffer of a set of end-to-end runs.
//
// The library's results are meant to be the same to the bit on every
// architecture (no contraction, no fast-math, explicit conversions), so the
// expected digests below hold unchanged on x86-64 and arm64, with the fast
// kernels and with the plain ones; CI runs this test in each of those builds.
//
// Each case has two digests: one of its inputs (the scene generator's planes
// and matrices, so that a difference there is not blamed on the library) and
// one of everything the library produced over the case's frames: the three
// results and the status of every run, the context's scalar results, the
// matrices, the lookup tables, and every working buffer over its whole
// allocated size (filled with a fixed pattern after configuration, so that
// bytes a stage does not write are part of the digest too).
//
// Remaking the digests, when a change of results is intended: build on
// x86-64 and run `build/tests/test_digest`; every case that differs prints
// its line of kExpected ready to paste. Then check that the arm64 build
// (.ci/steps/40-arm64.sh) agrees before landing.
#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "parvex.h"
#include "scene.h"
#include "support/log_capture.h"

namespace {

// FNV-1a, 64 bits, fed byte by byte; multi-byte values go in little-endian
// order whatever the host, so the digest does not depend on it.
class Digest {
public:
    void byte(uint8_t b) {
        hash_ ^= b;
        hash_ *= 0x100000001b3ULL;
    }
    void bytes(const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; ++i) byte(p[i]);
    }
    void u16(uint16_t v) {
        byte(static_cast<uint8_t>(v));
        byte(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u32(bits);
    }
    void u16s(const uint16_t *p, size_t n) {
        for (size_t i = 0; i < n; ++i) u16(p[i]);
    }
    void i16s(const int16_t *p, size_t n) {
        for (size_t i = 0; i < n; ++i) u16(static_cast<uint16_t>(p[i]));
    }
    void u32s(const uint32_t *p, size_t n) {
        for (size_t i = 0; i < n; ++i) u32(p[i]);
    }
    void i32s(const int32_t *p, size_t n) {
        for (size_t i = 0; i < n; ++i) u32(static_cast<uint32_t>(p[i]));
    }
    void f32s(const float *p, size_t n) {
        for (size_t i = 0; i < n; ++i) f32(p[i]);
    }
    uint64_t value() const { return hash_; }

private:
    uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// A small generator of our own, so that the random planes are the same
// everywhere.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ULL + 1) {}
    uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545f4914f6cdd1dULL;
    }
    uint8_t byte() { return static_cast<uint8_t>(next() >> 56); }

private:
    uint64_t state_;
};

struct Frame {
    std::vector<uint8_t> left, right;
    uint32_t left_stride = 0, right_stride = 0;
};

struct Case {
    std::string name;
    uint32_t width = 0, height = 0, full_height = 1;
    std::array<float, 12> left_projection{}, right_projection{};
    std::vector<Frame> frames;
    uint16_t search_range_pos = 0;                   // loaded through s3d_default_params
    std::function<void(s3d_context_t *)> tune;      // after configuration, may be empty
};

// Copies a packed plane into one with a wider stride; the padding holds junk
// that must not matter.
std::vector<uint8_t> with_stride(const std::vector<uint8_t> &packed, uint32_t width,
                                 uint32_t height, uint32_t stride, Random &random) {
    std::vector<uint8_t> plane(static_cast<size_t>(stride) * height);
    for (auto &b : plane) b = random.byte();
    for (uint32_t y = 0; y < height; ++y) {
        std::memcpy(&plane[static_cast<size_t>(y) * stride], &packed[static_cast<size_t>(y) * width],
                    width);
    }
    return plane;
}

Case scene_case(const std::string &name, const parvex::scene::Layout &first, uint32_t full_height,
                int frames, uint32_t left_pad, uint32_t right_pad) {
    Case c;
    c.name = name;
    c.width = first.width;
    c.height = first.height;
    c.full_height = full_height;
    Random junk(first.seed);
    for (int i = 0; i < frames; ++i) {
        parvex::scene::Layout layout = first;
        layout.seed = first.seed + static_cast<uint64_t>(i);  // new noise, same geometry
        const parvex::scene::Scene scene = parvex::scene::render(layout);
        if (i == 0) {
            std::copy(scene.left_projection.begin(), scene.left_projection.end(),
                      c.left_projection.begin());
            std::copy(scene.right_projection.begin(), scene.right_projection.end(),
                      c.right_projection.begin());
        }
        Frame f;
        f.left_stride = c.width + left_pad;
        f.right_stride = c.width + right_pad;
        f.left = with_stride(scene.left, c.width, c.height, f.left_stride, junk);
        f.right = with_stride(scene.right, c.width, c.height, f.right_stride, junk);
        c.frames.push_back(std::move(f));
    }
    return c;
}

// Random texture: a pair whose right view is the left one moved by a few
// pixels with noise added, then a pair of unrelated planes (no data), then
// the first pair again.
Case random_case() {
    Case c;
    c.name = "random_planes";
    c.width = 136;
    c.height = 98;
    c.full_height = 0;
    c.search_range_pos = 2;
    // The calibration of an unrotated pair, so that the warp keeps the fine
    // random texture matchable.
    parvex::scene::Layout layout = parvex::scene::demo_layout(c.width, c.height, 5);
    layout.rotation = {};
    const parvex::scene::Scene calibration = parvex::scene::render(layout);
    std::copy(calibration.left_projection.begin(), calibration.left_projection.end(),
              c.left_projection.begin());
    std::copy(calibration.right_projection.begin(), calibration.right_projection.end(),
              c.right_projection.begin());
    Random random(42);
    const size_t n = static_cast<size_t>(c.width) * c.height;
    Frame shifted;
    shifted.left_stride = shifted.right_stride = c.width;
    shifted.left.resize(n);
    shifted.right.resize(n);
    for (auto &b : shifted.left) b = random.byte();
    for (uint32_t y = 0; y < c.height; ++y) {
        for (uint32_t x = 0; x < c.width; ++x) {
            const uint32_t sx = x + 6 < c.width ? x + 6 : c.width - 1;  // disparity -6
            const int v = shifted.left[y * c.width + sx] + static_cast<int>(random.next() % 9) - 4;
            shifted.right[y * c.width + x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    Frame unrelated;
    unrelated.left_stride = unrelated.right_stride = c.width;
    unrelated.left.resize(n);
    unrelated.right.resize(n);
    for (auto &b : unrelated.left) b = random.byte();
    for (auto &b : unrelated.right) b = random.byte();
    c.frames = {shifted, unrelated, shifted};
    return c;
}

std::vector<Case> cases() {
    using namespace parvex::scene;
    std::vector<Case> all;
    all.push_back(scene_case("demo_full_height", demo_layout(320, 240, 1), 1, 3, 0, 0));
    all.push_back(scene_case("high_texture_subsampled", high_texture_layout(256, 161, 2), 0, 2, 13, 5));
    Case low = scene_case("low_texture_tuned", low_texture_layout(320, 200, 3), 1, 2, 0, 8);
    low.tune = [](s3d_context_t *ctx) {
        ASSERT_EQ(s3d_adjust_3d_effect(ctx, 0.25f), S3D_SUCCESS);
        ASSERT_EQ(s3d_set_convergence_lpf_weight(ctx, 0.5f), S3D_SUCCESS);
        ASSERT_EQ(s3d_set_display_angle_of_view(ctx, 40), S3D_SUCCESS);
        ASSERT_EQ(s3d_set_acceptable_angular_disparity(ctx, 1.5f), S3D_SUCCESS);
        const s3d_window_t window{16, 8, 150, 100};
        ASSERT_EQ(s3d_set_active_analysis_window(ctx, &window), S3D_SUCCESS);
    };
    all.push_back(std::move(low));
    all.push_back(random_case());
    return all;
}

struct Expected {
    const char *name;
    uint64_t inputs;
    uint64_t outputs;
};

// Made on x86-64; see the top of the file for how to remake them.
constexpr Expected kExpected[] = {
    {"demo_full_height", 0x98293936dae6723aULL, 0x53ae4a43d3a776b3ULL},
    {"high_texture_subsampled", 0xb416e5ac81b90cc2ULL, 0x3155784ffe44beafULL},
    {"low_texture_tuned", 0x8dbab3b33d23f5d8ULL, 0x463b24ac8383c8f2ULL},
    {"random_planes", 0x7ec12afe71092221ULL, 0x14e3f4347a02282eULL},
};

uint64_t digest_inputs(const Case &c) {
    Digest d;
    d.u32(c.width);
    d.u32(c.height);
    d.f32s(c.left_projection.data(), 12);
    d.f32s(c.right_projection.data(), 12);
    for (const Frame &f : c.frames) {
        for (uint32_t y = 0; y < c.height; ++y) {
            d.bytes(&f.left[static_cast<size_t>(y) * f.left_stride], c.width);
            d.bytes(&f.right[static_cast<size_t>(y) * f.right_stride], c.width);
        }
    }
    return d.value();
}

// Everything a run leaves in the context, over the buffers' allocated sizes.
void digest_context(Digest &d, const s3d_context_t &ctx) {
    const size_t a = static_cast<size_t>(ctx.analysis_width) * ctx.analysis_height;
    const size_t p = static_cast<size_t>(ctx.input_width) * ctx.input_height;
    const size_t r = static_cast<size_t>(ctx.search_range_neg) + ctx.search_range_pos;
    d.u32(ctx.state);
    d.u32(ctx.analysis_width);
    d.u32(ctx.analysis_height);
    d.f32s(ctx.norm_correction, 9);
    d.f32s(ctx.correction, 9);
    d.u32s(ctx.lookup_x, a);
    d.u32s(ctx.lookup_y, a);
    d.bytes(ctx.left_analysis, a);
    d.bytes(ctx.right_analysis, a);
    d.bytes(ctx.right_rectified, a);
    d.bytes(ctx.edge_map, p);
    d.bytes(ctx.key_point_map, p);
    d.bytes(ctx.edge_strength, p);
    d.i16s(ctx.disparities, p);
    d.u32(ctx.histogram_bins);
    d.u16s(ctx.histogram, ctx.histogram_bins);
    d.i32s(ctx.match_costs, r);
    d.u32(ctx.range_state);
    d.f32(ctx.depth_ratio);
    d.u32(static_cast<uint32_t>(ctx.max_disparity));
    d.f32(ctx.prev_range);
    d.f32(ctx.shift);
    d.f32(ctx.prev_shift);
}

// Fills the buffers that the runs write with a fixed pattern, so that what
// malloc left there does not reach the digest.
void fill_run_buffers(s3d_context_t &ctx) {
    const size_t a = static_cast<size_t>(ctx.analysis_width) * ctx.analysis_height;
    const size_t p = static_cast<size_t>(ctx.input_width) * ctx.input_height;
    const size_t r = static_cast<size_t>(ctx.search_range_neg) + ctx.search_range_pos;
    std::memset(ctx.left_analysis, 0xa5, a);
    std::memset(ctx.right_analysis, 0xa5, a);
    std::memset(ctx.right_rectified, 0xa5, a);
    std::memset(ctx.edge_map, 0xa5, p);
    std::memset(ctx.key_point_map, 0xa5, p);
    std::memset(ctx.edge_strength, 0xa5, p);
    std::memset(ctx.disparities, 0xa5, 2 * p);
    std::memset(ctx.histogram, 0xa5, 2 * static_cast<size_t>(ctx.histogram_bins));
    std::memset(ctx.match_costs, 0xa5, 4 * r);
}

class DefaultsGuard {
public:
    DefaultsGuard() : saved_(s3d_default_params) {}
    ~DefaultsGuard() { s3d_default_params = saved_; }
    DefaultsGuard(const DefaultsGuard &) = delete;
    DefaultsGuard &operator=(const DefaultsGuard &) = delete;

private:
    s3d_params_t saved_;
};

uint64_t digest_runs(const Case &c) {
    DefaultsGuard guard;
    s3d_default_params.search_range_pos = c.search_range_pos;
    s3d_context_t *ctx = nullptr;
    EXPECT_EQ(s3d_create(&ctx), S3D_SUCCESS);
    if (ctx == nullptr) return 0;
    const s3d_config_t config{c.width, c.height, c.full_height, c.left_projection.data(),
                              c.right_projection.data()};
    EXPECT_EQ(s3d_config(ctx, &config), S3D_SUCCESS);
    if (ctx->state != S3D_STATE_READY) {
        s3d_destroy(ctx);
        return 0;
    }
    fill_run_buffers(*ctx);
    if (c.tune) c.tune(ctx);

    Digest d;
    for (const Frame &f : c.frames) {
        uint32_t range = 0xffffffffu;
        float shift = -1234.5f, ratio = -1234.5f;
        const s3d_status_t status = s3d_run_convergence(ctx, f.left.data(), f.left_stride,
                                                        f.right.data(), f.right_stride, &range,
                                                        &shift, &ratio);
        EXPECT_EQ(status, S3D_SUCCESS) << c.name;
        d.u32(status);
        d.u32(range);
        d.f32(shift);
        d.f32(ratio);
        digest_context(d, *ctx);
    }
    s3d_destroy(ctx);
    return d.value();
}

TEST(CrossArchitectureDigest, EndToEndRunsMatchTheRecordedDigests) {
    parvex::test::LogCapture quiet;  // the estimate traces every frame
    const std::vector<Case> all = cases();
    ASSERT_EQ(all.size(), std::size(kExpected));
    std::string remade;
    for (size_t i = 0; i < all.size(); ++i) {
        const Case &c = all[i];
        ASSERT_EQ(c.name, kExpected[i].name);
        const uint64_t inputs = digest_inputs(c);
        const uint64_t outputs = digest_runs(c);
        EXPECT_EQ(inputs, kExpected[i].inputs) << c.name << ": the scene generator's output differs";
        EXPECT_EQ(outputs, kExpected[i].outputs) << c.name << ": the library's results differ";
        char line[160];
        std::snprintf(line, sizeof line, "    {\"%s\", 0x%016" PRIx64 "ULL, 0x%016" PRIx64 "ULL},\n",
                      c.name.c_str(), inputs, outputs);
        remade += line;
    }
    if (::testing::Test::HasFailure()) {
        std::printf("If the change of results is intended, remake kExpected (on x86-64):\n%s",
                    remade.c_str());
    }
}

}  // namespace
