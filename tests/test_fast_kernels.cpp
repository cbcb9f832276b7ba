// Every vector kernel gives exactly the plain kernel's result, on random
// planes of many sizes, in buffers that end (or begin) at an inaccessible
// page so that any access outside them crashes.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/cpu.h"
#include "kernels/kernels.h"
#include "kernels/match_fast.h"
#include "kernels/table.h"
#include "parvex.h"
#include "rectify/warp.h"
#include "support/allocator.h"
#include "support/guarded_buffer.h"
#include "support/test_main.h"

namespace {

using parvex::test::Guard;
using parvex::test::GuardedBuffer;

// Every vector table against the plain one.
using parvex::kernels::Table;
const Table &reference() { return parvex::testing::kernel_table(0); }
std::vector<const Table *> fast_tables() {
    std::vector<const Table *> tables;
    for (size_t i = 1; i < parvex::testing::kernel_table_count(); ++i) {
        tables.push_back(&parvex::testing::kernel_table(i));
    }
    return tables;
}

// Widths around every vector width (8, 16, 32 lanes), the smallest with a
// detector area, and a few wide ones; heights from the smallest with an area.
const uint32_t kWidths[] = {1, 2, 3, 9, 10, 11, 15, 16, 17, 18, 19, 24, 25, 31, 32, 33, 34, 40, 41, 47, 48, 49,
                            63, 64, 65, 66, 97, 127, 128, 129, 255, 521, 530, 1031};
const uint32_t kHeights[] = {1, 2, 3, 6, 7, 8, 9, 12};
const Guard kGuards[] = {Guard::after, Guard::before};

void fill_random(uint8_t *p, size_t n, std::mt19937 &rng) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
}

// Random planes with long flat stretches and sharp steps, so that the
// detector and the pruner see long runs, isolated marks and empty rows.
void fill_textured(uint8_t *p, uint32_t w, uint32_t h, std::mt19937 &rng) {
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t value = static_cast<uint8_t>(rng());
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t roll = rng() % 16;
            if (roll == 0) value = static_cast<uint8_t>(rng());
            else if (roll == 1) value = static_cast<uint8_t>(value + (rng() % 9) - 4);
            p[size_t{y} * w + x] = value;
        }
    }
}

std::string where(const char *name, uint32_t w, uint32_t h, Guard guard) {
    return std::string(name) + " " + std::to_string(w) + "x" + std::to_string(h) + (guard == Guard::after ? " after" : " before");
}

TEST(FastKernels, SubsampleEqualsPlain) {
    std::mt19937 rng(1);
    for (const Table *v : fast_tables())
        for (uint32_t w : kWidths)
            for (uint32_t h : kHeights)
                for (Guard guard : kGuards) {
                    const uint32_t stride = w + (h % 3);
                    // The source ends with the last byte of the last averaged row.
                    const size_t src_bytes = h == 0 ? 0 : size_t{stride} * (2 * h - 1) + w;
                    GuardedBuffer src(src_bytes, guard), fast(size_t{w} * h, guard);
                    fill_random(src.data(), src_bytes, rng);
                    std::vector<uint8_t> plain(size_t{w} * h);
                    reference().subsample_rows(src.data(), stride, plain.data(), w, h);
                    v->subsample_rows(src.data(), stride, fast.data(), w, h);
                    ASSERT_EQ(0, std::memcmp(plain.data(), fast.data(), plain.size())) << where(v->name, w, h, guard);
                }
}

TEST(FastKernels, WarpEqualsPlainAndKeepsTheLastRowAndColumn) {
    std::mt19937 rng(2);
    for (const Table *v : fast_tables())
        for (uint32_t w : kWidths)
            for (uint32_t h : kHeights)
                for (Guard guard : kGuards) {
                    const size_t n = size_t{w} * h;
                    GuardedBuffer src(n, guard), lx(4 * n, guard), ly(4 * n, guard), fast(n, guard);
                    fill_random(src.data(), n, rng);
                    for (size_t i = 0; i < n; ++i) {
                        // Mostly entries inside the plane, some far outside it
                        // (caller-made tables), which clamp to the last cell.
                        const bool outside = rng() % 8 == 0;
                        lx.as<uint32_t>()[i] = outside ? static_cast<uint32_t>(rng()) : rng() % (16 * w);
                        ly.as<uint32_t>()[i] = outside ? static_cast<uint32_t>(rng()) : rng() % (16 * h);
                    }
                    std::vector<uint8_t> plain(n);
                    fill_random(plain.data(), n, rng);
                    std::memcpy(fast.data(), plain.data(), n);
                    reference().warp(src.data(), w, h, lx.as<uint32_t>(), ly.as<uint32_t>(), plain.data());
                    v->warp(src.data(), w, h, lx.as<uint32_t>(), ly.as<uint32_t>(), fast.data());
                    ASSERT_EQ(0, std::memcmp(plain.data(), fast.data(), n)) << where(v->name, w, h, guard);
                }
}

TEST(FastKernels, WarpEqualsPlainOnRectifyingTables) {
    // Tables from real homographies: neighbouring pixels take neighbouring
    // cells, rows cross now and then, and the right and bottom edges clamp.
    // This is the case the fast kernels shortcut.
    const float matrices[][9] = {
        {1, 0, 0, 0, 1, 0, 0, 0, 1},
        {1, 0, 0.5f, 0, 1, 0.25f, 0, 0, 1},
        {0.9998f, -0.0175f, 3.2f, 0.0175f, 0.9998f, -1.7f, 0.00001f, 0.00002f, 1},
        {1.1f, 0.01f, -2, -0.01f, 0.93f, 1, 0, 0, 1},
        {0.94f, -0.34f, 0, 0.34f, 0.94f, 0, 0, 0, 1},
        {2.0f, 0, 0, 0, 1, 0, 0, 0, 1},
        {2.2f, 0, 0.3f, 0, 1, 0, 0, 0, 1},
        {14.5f, 0, 0, 0, 1, 0, 0, 0, 1},
    };
    std::mt19937 rng(8);
    for (const Table *v : fast_tables())
        for (uint32_t w : {2u, 17u, 18u, 33u, 47u, 130u, 641u})
            for (uint32_t h : {2u, 3u, 9u, 40u})
                for (const float *m : matrices)
                    for (Guard guard : kGuards) {
                        const size_t n = size_t{w} * h;
                        GuardedBuffer src(n, guard), lx(4 * n, guard), ly(4 * n, guard), fast(n, guard);
                        fill_random(src.data(), n, rng);
                        s3d_create_corr_lookup(m, w, h, 0, lx.as<uint32_t>(), ly.as<uint32_t>());
                        std::vector<uint8_t> plain(n, 3);
                        std::memset(fast.data(), 3, n);
                        reference().warp(src.data(), w, h, lx.as<uint32_t>(), ly.as<uint32_t>(), plain.data());
                        v->warp(src.data(), w, h, lx.as<uint32_t>(), ly.as<uint32_t>(), fast.data());
                        ASSERT_EQ(0, std::memcmp(plain.data(), fast.data(), n)) << where(v->name, w, h, guard);
                    }
}

TEST(FastKernels, WarpEqualsPlainWhereCellsStepARow) {
    // Each group of eight pixels along a row takes cells `spread` columns
    // apart (a group spans 7 or 14 columns) in one source row up to its pixel
    // `at` and `step` rows above or below it from there on, the rows running
    // from the first to below the last (clamped): a kernel that follows a
    // step within a group must take each pixel's pairs from its own rows and
    // read no row past the plane, and a step of two rows must not be taken
    // for one.
    std::mt19937 rng(12);
    for (const Table *v : fast_tables())
        for (uint32_t w : {33u, 48u, 65u, 130u})
            for (uint32_t h : {2u, 3u, 4u, 9u})
                for (uint32_t spread : {1u, 2u})
                    for (int step : {-2, -1, 1, 2})
                        for (uint32_t at = 1; at < 8; ++at)
                            for (Guard guard : kGuards) {
                                const size_t n = size_t{w} * h;
                                GuardedBuffer src(n, guard), lx(4 * n, guard), ly(4 * n, guard), fast(n, guard);
                                fill_random(src.data(), n, rng);
                                for (size_t i = 0; i < n; ++i) {
                                    const uint32_t x = static_cast<uint32_t>(i % w);
                                    const int row = static_cast<int>(i / w * 3 % h);
                                    const int cell_y = std::max(0, row + (x % 8 >= at ? step : 0));
                                    const uint32_t cell_x = std::min(x / 8 * 8 + x % 8 * spread, w - 1);
                                    lx.as<uint32_t>()[i] = 16 * cell_x + static_cast<uint32_t>(i * 7 % 16);
                                    ly.as<uint32_t>()[i] = 16 * static_cast<uint32_t>(cell_y) + static_cast<uint32_t>(i * 5 % 16);
                                }
                                std::vector<uint8_t> plain(n, 9);
                                std::memset(fast.data(), 9, n);
                                reference().warp(src.data(), w, h, lx.as<uint32_t>(), ly.as<uint32_t>(), plain.data());
                                v->warp(src.data(), w, h, lx.as<uint32_t>(), ly.as<uint32_t>(), fast.data());
                                ASSERT_EQ(0, std::memcmp(plain.data(), fast.data(), n))
                                    << where(v->name, w, h, guard) << " spread " << spread << " step " << step
                                    << " at " << at;
                            }
}

TEST(FastKernels, WarpReadsTheCornerSamplesOfThePlane) {
    // Every pixel taken from the last interpolation cell, and every pixel from
    // the first: the gathers touch the plane's first and last bytes only.
    for (const Table *v : fast_tables())
        for (uint32_t w : {2u, 17u, 33u, 100u})
            for (uint32_t h : {2u, 3u, 9u})
                for (Guard guard : kGuards)
                    for (uint32_t corner : {0u, 1u}) {
                        const size_t n = size_t{w} * h;
                        GuardedBuffer src(n, guard), lx(4 * n, guard), ly(4 * n, guard), fast(n, guard);
                        for (size_t i = 0; i < n; ++i) src.data()[i] = static_cast<uint8_t>(i * 37 + 11);
                        for (size_t i = 0; i < n; ++i) {
                            lx.as<uint32_t>()[i] = corner ? 16 * (w - 2) + 15 : 0;
                            ly.as<uint32_t>()[i] = corner ? 16 * (h - 2) + 15 : 0;
                        }
                        std::vector<uint8_t> plain(n, 7);
                        std::memset(fast.data(), 7, n);
                        reference().warp(src.data(), w, h, lx.as<uint32_t>(), ly.as<uint32_t>(), plain.data());
                        v->warp(src.data(), w, h, lx.as<uint32_t>(), ly.as<uint32_t>(), fast.data());
                        ASSERT_EQ(0, std::memcmp(plain.data(), fast.data(), n)) << where(v->name, w, h, guard);
                    }
}

// Planes whose interpolation cells pass 65535 across or down, a stage
// caller's sizes (configuration stops at 65535): a fast kernel's shortcut
// that keeps cells in 16-bit lanes must not take them. In each group of eight
// pixels along a row the first takes one cell and the others cells that
// 16-bit lanes would place next to it: 65536 further on (wrapped), or
// beyond 65535 (saturated), or a homography's neighbouring cells across the
// boundary. Sizes around the last one whose cells fit in 16 bits (65537).
TEST(FastKernels, WarpEqualsPlainBeyondSixteenBitCells) {
    struct Cell {
        uint32_t x, y;
    };
    using Rule = Cell (*)(uint32_t x, uint32_t y, uint32_t xmax, uint32_t ymax);
    struct Case {
        const char *name;
        uint32_t w, h;
        Rule rule;
    };
    const Rule wrapped_across = [](uint32_t x, uint32_t y, uint32_t xmax, uint32_t ymax) {
        const uint32_t first = x / 8 % 6 * 8;
        return Cell{x % 8 == 0 ? first : std::min(first + 65536 + x % 8, xmax), std::min(y, ymax)};
    };
    const Rule saturated_across = [](uint32_t x, uint32_t y, uint32_t xmax, uint32_t ymax) {
        return Cell{std::min(x % 8 == 0 ? 65530u : 65536u + x % 8, xmax), std::min(y, ymax)};
    };
    const Rule neighbours = [](uint32_t x, uint32_t y, uint32_t xmax, uint32_t ymax) {
        return Cell{std::min(x + 3, xmax), std::min(y, ymax)};
    };
    const Rule wrapped_down = [](uint32_t x, uint32_t y, uint32_t xmax, uint32_t ymax) {
        const uint32_t first = y % 64;
        return Cell{std::min(x, xmax), x % 8 == 0 ? first : std::min(first + 65536, ymax)};
    };
    const Rule saturated_down = [](uint32_t x, uint32_t, uint32_t xmax, uint32_t ymax) {
        return Cell{std::min(x, xmax), std::min(x % 8 == 0 ? 65535u : 65536u + x % 8, ymax)};
    };
    const Case cases[] = {
        {"wrapped across", 65537, 2, wrapped_across},   {"wrapped across", 65538, 2, wrapped_across},
        {"wrapped across", 65600, 2, wrapped_across},   {"saturated across", 65537, 2, saturated_across},
        {"saturated across", 65538, 3, saturated_across}, {"saturated across", 65600, 2, saturated_across},
        {"neighbours", 65536, 2, neighbours},           {"neighbours", 65600, 2, neighbours},
        {"wrapped down", 24, 65537, wrapped_down},      {"wrapped down", 24, 65538, wrapped_down},
        {"saturated down", 24, 65537, saturated_down},  {"saturated down", 24, 65538, saturated_down},
    };
    for (const Table *v : fast_tables())
        for (const Case &c : cases) {
            const size_t n = size_t{c.w} * c.h;
            GuardedBuffer src(n), lx(4 * n), ly(4 * n), fast(n);
            for (size_t i = 0; i < n; ++i) {
                // A hash of the position: rows and columns 65536 apart differ.
                uint32_t hash = static_cast<uint32_t>(i) * 2654435761u;
                hash = (hash ^ (hash >> 15)) * 2246822519u;
                src.data()[i] = static_cast<uint8_t>(hash >> 24);
                const Cell cell = c.rule(static_cast<uint32_t>(i % c.w), static_cast<uint32_t>(i / c.w),
                                         c.w - 2, c.h - 2);
                lx.as<uint32_t>()[i] = 16 * cell.x + static_cast<uint32_t>(i * 7 % 16);
                ly.as<uint32_t>()[i] = 16 * cell.y + static_cast<uint32_t>(i * 5 % 16);
            }
            std::vector<uint8_t> plain(n, 5);
            std::memset(fast.data(), 5, n);
            reference().warp(src.data(), c.w, c.h, lx.as<uint32_t>(), ly.as<uint32_t>(), plain.data());
            v->warp(src.data(), c.w, c.h, lx.as<uint32_t>(), ly.as<uint32_t>(), fast.data());
            size_t differ = 0;
            for (size_t i = 0; i < n; ++i) differ += plain[i] != fast.data()[i];
            EXPECT_EQ(differ, 0u) << c.name << " " << where(v->name, c.w, c.h, Guard::after);
        }
}

TEST(FastKernels, KeyPointResponseEqualsPlain) {
    std::mt19937 rng(3);
    for (const Table *v : fast_tables())
        for (uint32_t w : kWidths)
            for (uint32_t h : kHeights)
                for (Guard guard : kGuards)
                    for (int texture = 0; texture < 2; ++texture) {
                        const size_t n = size_t{w} * h;
                        GuardedBuffer image(n, guard), edge(n, guard), strength(n, guard);
                        if (texture) fill_textured(image.data(), w, h, rng);
                        else fill_random(image.data(), n, rng);
                        // Whatever the maps held: the area is overwritten,
                        // the rest kept.
                        std::vector<uint8_t> plain_edge(n), plain_strength(n);
                        fill_random(plain_edge.data(), n, rng);
                        fill_random(plain_strength.data(), n, rng);
                        std::memcpy(edge.data(), plain_edge.data(), n);
                        std::memcpy(strength.data(), plain_strength.data(), n);
                        reference().key_point_response(image.data(), w, h, plain_edge.data(), plain_strength.data());
                        v->key_point_response(image.data(), w, h, edge.data(), strength.data());
                        ASSERT_EQ(0, std::memcmp(plain_edge.data(), edge.data(), n)) << where(v->name, w, h, guard);
                        ASSERT_EQ(0, std::memcmp(plain_strength.data(), strength.data(), n))
                            << where(v->name, w, h, guard);
                    }
}

TEST(FastKernels, KeyPointResponseOverTheWholeRangeOfSums) {
    // Every kernel sum from -1530 to 1530 once, through the division by 12:
    // column group k (columns 4k .. 4k + 3, rows 0 .. 2) is the window of
    // the output at column 4k + 2 of row 1 and carries sum k - 1530.
    constexpr int kMaxSum = 1530;
    const uint32_t groups = 2 * kMaxSum + 1;
    const uint32_t w = 4 * groups + 8, h = 7;
    std::vector<uint8_t> image(size_t{w} * h, 0);
    for (uint32_t k = 0; k < groups; ++k) {
        const int sum = static_cast<int>(k) - kMaxSum;
        int left = sum < 0 ? -sum : sum;
        const uint32_t first = 4 * k + (sum < 0 ? 0 : 2);  // the -1 or the +1 columns
        for (uint32_t r = 0; r < 3; ++r)
            for (uint32_t c = first; c < first + 2; ++c) {
                const int value = left < 255 ? left : 255;
                image[r * w + c] = static_cast<uint8_t>(value);
                left -= value;
            }
    }
    for (const Table *v : fast_tables()) {
        std::vector<uint8_t> plain_edge(image.size(), 0), plain_strength(image.size(), 0);
        std::vector<uint8_t> edge(image.size(), 0), strength(image.size(), 0);
        reference().key_point_response(image.data(), w, h, plain_edge.data(), plain_strength.data());
        v->key_point_response(image.data(), w, h, edge.data(), strength.data());
        ASSERT_EQ(plain_strength[w + 2 + 4 * kMaxSum], 0) << "sum 0";
        ASSERT_EQ(plain_strength[w + 2], 128) << "sum -1530";
        ASSERT_EQ(plain_edge, edge) << v->name;
        ASSERT_EQ(plain_strength, strength) << v->name;
    }
}

TEST(FastKernels, PruneEqualsPlain) {
    std::mt19937 rng(4);
    for (const Table *v : fast_tables())
        for (uint32_t w : kWidths)
            for (uint32_t h : kHeights)
                for (Guard guard : kGuards)
                    for (uint32_t density : {2u, 8u, 64u}) {
                        const size_t n = size_t{w} * h;
                        GuardedBuffer edge(n, guard), strength(n, guard), fast(n, guard);
                        // Runs of 255, zeros, and now and then a value that is
                        // neither (maps made by a caller).
                        uint8_t mark = 0;
                        for (size_t i = 0; i < n; ++i) {
                            const uint32_t roll = rng() % density;
                            if (roll == 0) mark = mark ? 0 : 255;
                            edge.data()[i] = rng() % 97 == 0 ? static_cast<uint8_t>(rng()) : mark;
                            strength.data()[i] = static_cast<uint8_t>(rng() % 5 == 0 ? 40 : rng());
                        }
                        std::vector<uint8_t> plain(n, 0);
                        std::memset(fast.data(), 0, n);
                        reference().prune_runs(edge.data(), strength.data(), w, h, plain.data());
                        v->prune_runs(edge.data(), strength.data(), w, h, fast.data());
                        ASSERT_EQ(0, std::memcmp(plain.data(), fast.data(), n)) << where(v->name, w, h, guard);
                    }
}

// One run of every length up to 40 at every column of a row, so that runs
// begin, end and cross every vector and block edge, with strength profiles
// that put the key point at either end, in the middle, at the first of
// equals or (in maps a caller made) on the pixel after the run. The run
// follows a 0 (a run start), a value neither 0 nor 255 (no start) or the
// row's first column; a short second run follows one pixel after it.
TEST(FastKernels, PruneEqualsPlainForEveryRunPlace) {
    constexpr uint32_t kRow = 100;
    struct Profile {
        const char *name;
        uint8_t (*strength)(uint32_t i, uint32_t length);  // i = 0 .. length (the pixel after)
    };
    const Profile profiles[] = {
        {"flat", [](uint32_t, uint32_t) -> uint8_t { return 40; }},
        {"zero", [](uint32_t, uint32_t) -> uint8_t { return 0; }},
        {"rising", [](uint32_t i, uint32_t) { return static_cast<uint8_t>(31 + 5 * i); }},
        {"falling", [](uint32_t i, uint32_t) { return static_cast<uint8_t>(250 - 5 * i); }},
        {"peak", [](uint32_t i, uint32_t n) { return static_cast<uint8_t>(i == n / 2 ? 200 : 100); }},
        {"two equal peaks", [](uint32_t i, uint32_t n) {
             return static_cast<uint8_t>(i == n / 3 || i == n - 1 ? 255 : 60);
         }},
        {"strongest after the run", [](uint32_t i, uint32_t n) { return static_cast<uint8_t>(i == n ? 90 : 50); }},
    };
    std::mt19937 rng(9);
    GuardedBuffer edge(kRow, Guard::after), strength(kRow, Guard::after), fast(kRow, Guard::after);
    for (const Table *v : fast_tables())
        for (const Profile &profile : profiles)
            for (uint8_t lead : {uint8_t{0}, uint8_t{7}})
                for (uint32_t length = 1; length <= 40; ++length)
                    for (uint32_t at = lead == 0 ? 0 : 1; at + length <= kRow; ++at) {
                        std::memset(edge.data(), 0, kRow);
                        fill_random(strength.data(), kRow, rng);
                        if (at > 0) edge.data()[at - 1] = lead;
                        std::memset(edge.data() + at, 255, length);
                        for (uint32_t i = 0; i <= length && at + i < kRow; ++i) {
                            strength.data()[at + i] = profile.strength(i, length);
                        }
                        const uint32_t second = at + length + 1;
                        if (second + 3 <= kRow) std::memset(edge.data() + second, 255, 3);
                        std::vector<uint8_t> plain(kRow, 0);
                        std::memset(fast.data(), 0, kRow);
                        reference().prune_runs(edge.data(), strength.data(), kRow, 1, plain.data());
                        v->prune_runs(edge.data(), strength.data(), kRow, 1, fast.data());
                        ASSERT_EQ(0, std::memcmp(plain.data(), fast.data(), kRow))
                            << v->name << " " << profile.name << " lead " << int{lead} << " run " << at
                            << " + " << length;
                    }
}

TEST(FastKernels, MatchCostsEqualPlainForEveryRangeWidth) {
    std::mt19937 rng(5);
    for (const Table *v : fast_tables())
        for (uint32_t neg = 0; neg <= 40; neg += (neg < 20 ? 1 : 7))
            for (uint32_t pos = 0; pos <= 40; pos += (pos < 20 ? 1 : 7))
                for (Guard guard : kGuards) {
                    // The smallest planes that hold the block and all its
                    // shifted copies: the reads reach both ends of the buffers.
                    // The left block ends at column x + 3, the right copies
                    // at x + 2 + pos, both in the seventh row.
                    const uint32_t w = neg + pos + 7, x = neg + 3;
                    const uint32_t count = neg + pos;
                    GuardedBuffer left(size_t{6} * w + x + 4, guard), right(size_t{6} * w + x + 3 + pos, guard);
                    fill_random(left.data(), left.size(), rng);
                    fill_random(right.data(), right.size(), rng);
                    if (rng() % 2) std::memcpy(right.data(), left.data(), std::min(left.size(), right.size()));
                    const size_t at = size_t{3} * w + x;
                    std::vector<int32_t> plain(count + 1, -1), fast(count + 1, -1);
                    reference().match_costs(left.data() + at, right.data() + at, w, neg, pos, plain.data());
                    v->match_costs(left.data() + at, right.data() + at, w, neg, pos, fast.data());
                    ASSERT_EQ(plain, fast) << v->name << " neg " << neg << " pos " << pos;
                }
}

TEST(FastKernels, MatchCostsEqualPlainOnExtremeSamplesAndWideRanges) {
    // Blocks of 0 against 255 give the largest terms; wide ranges take many
    // vector groups.
    std::mt19937 rng(6);
    for (const Table *v : fast_tables())
        for (uint32_t neg : {30u, 64u, 100u, 255u})
            for (uint32_t pos : {0u, 1u, 17u}) {
                const uint32_t w = neg + pos + 6 + 11, h = 9;
                std::vector<uint8_t> left(size_t{w} * h), right(size_t{w} * h);
                for (size_t i = 0; i < left.size(); ++i) {
                    left[i] = rng() % 3 == 0 ? 0 : 255;
                    right[i] = rng() % 3 == 0 ? 255 : static_cast<uint8_t>(rng());
                }
                for (uint32_t y = 3; y + 3 < h; ++y)
                    for (uint32_t x = neg + 3; x + 3 + pos <= w; x += 5) {
                        const size_t at = size_t{y} * w + x;
                        std::vector<int32_t> plain(neg + pos), fast(neg + pos);
                        reference().match_costs(left.data() + at, right.data() + at, w, neg, pos, plain.data());
                        v->match_costs(left.data() + at, right.data() + at, w, neg, pos, fast.data());
                        ASSERT_EQ(plain, fast) << v->name << " neg " << neg << " pos " << pos;
                    }
            }
}

// A plane pair where most blocks of the right plane repeat the left one a
// few columns over (so that matches, refinements and rejections all occur),
// with flat patches (equal costs), noise, extreme samples (saturated costs)
// and stripes that repeat (ambiguous matches).
void fill_match_planes(uint8_t *left, uint8_t *right, uint32_t w, uint32_t h, std::mt19937 &rng) {
    const size_t n = size_t{w} * h;
    fill_textured(left, w, h, rng);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t roll = rng() % 64;
        if (roll == 0) left[i] = rng() % 2 ? 255 : 0;
        else if (roll == 1) left[i] = static_cast<uint8_t>((i % 6) * 40);
    }
    // Mostly the negative disparities of the default range.
    const int64_t shift = rng() % 4 == 0 ? -static_cast<int64_t>(rng() % 12) : 1 + rng() % 24;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const size_t i = size_t{y} * w + x;
            const int64_t from = int64_t{x} + shift;
            const uint32_t roll = rng() % 32;
            if (roll == 0 || from < 0 || from >= w) right[i] = static_cast<uint8_t>(rng());
            else right[i] = static_cast<uint8_t>(left[static_cast<size_t>(int64_t(i) + shift)] + (roll < 4 ? roll : 0));
        }
}

// Key points at random with the given share in 256ths, some bands of rows
// all but empty and some dense, and marks outside the scan area too.
void fill_key_points(uint8_t *map, uint32_t w, uint32_t h, uint32_t share, std::mt19937 &rng) {
    for (uint32_t y = 0; y < h; ++y) {
        const uint32_t row_share = (y / 16) % 3 == 2 ? share / 16 : share;
        for (uint32_t x = 0; x < w; ++x) {
            map[size_t{y} * w + x] = rng() % 256 < row_share ? static_cast<uint8_t>(1 + rng() % 255) : 0;
        }
    }
}

struct MatchOutcome {
    size_t count;
    std::vector<int16_t> disparities;
    std::vector<int32_t> costs;
    bool operator==(const MatchOutcome &o) const {
        return count == o.count && disparities == o.disparities && costs == o.costs;
    }
};

MatchOutcome match_with(const Table &table, parvex::kernels::MatchJob job, size_t list) {
    // Patterns in both outputs: what a collector does not write must stay.
    MatchOutcome out{0, std::vector<int16_t>(list, 0x5a5a), std::vector<int32_t>(job.neg + job.pos + 1, -7)};
    job.disparities = out.disparities.data();
    job.costs = out.costs.data();
    out.count = table.match_key_points(job);
    return out;
}

TEST(FastKernels, MatchKeyPointsEqualsPlain) {
    // Range widths inside and around the 16 to 32 shifts of the vector
    // collectors; planes with one strip and several, bands of rows shorter
    // and longer than one; sparse and dense key points; windows whole,
    // partial and empty. The planes end (or begin) at an inaccessible page.
    struct Range {
        uint16_t neg, pos;
    };
    const Range ranges[] = {{30, 0}, {16, 0}, {0, 16}, {8, 9}, {20, 12}, {31, 1}, {15, 0}, {30, 3}, {9, 4}};
    const std::pair<uint32_t, uint32_t> sizes[] = {{39, 7}, {64, 12}, {150, 40}, {301, 75}};
    std::mt19937 rng(9);
    for (const Table *v : fast_tables())
        for (const Range &range : ranges)
            for (const auto &size : sizes)
                for (uint32_t share : {4u, 64u, 160u}) {
                    // The guard page after the planes, or before them, in turn.
                    const Guard guard = kGuards[(share + size.first + range.neg) % 2];
                    {
                        const uint32_t w = size.first, h = size.second;
                        if (w < uint32_t{range.neg} + range.pos + 7u) continue;
                        // Several bands and strips: with three of the ranges.
                        if (h > 64 && &range - ranges > 2) continue;
                        const size_t n = size_t{w} * h;
                        GuardedBuffer left(n, guard), right(n, guard), map(n, guard);
                        fill_match_planes(left.data(), right.data(), w, h, rng);
                        fill_key_points(map.data(), w, h, share, rng);
                        parvex::kernels::MatchJob job{left.data(), right.data(), map.data(), w, h,
                                                        range.neg, range.pos, 8, 0, 0, w, h, nullptr, nullptr};
                        const int window = static_cast<int>(rng() % 4);
                        if (window == 1) {
                            job.window_x = rng() % w;
                            job.window_y = rng() % h;
                            job.window_width = rng() % w;
                            job.window_height = rng() % h;
                        } else if (window == 2) {
                            job.window_width = 0;
                        }
                        const MatchOutcome plain = match_with(reference(), job, n + 3);
                        const MatchOutcome fast = match_with(*v, job, n + 3);
                        ASSERT_TRUE(plain == fast) << where(v->name, w, h, guard) << " range " << range.neg << "/"
                                                   << range.pos << " share " << share << " window " << window
                                                   << " counts " << plain.count << " " << fast.count;
                    }
                }
}

// The vector kernels keep partial block costs in 16-bit lanes: sums of a
// few terms of at most 255^2 / 4 = 16256 that must not wrap, and saturating
// sums whose saturation must not change a decision. These planes drive every
// such sum to its largest values and across 65535.
struct ExtremePlanes {
    const char *name;
    // The sample of the left (side 0) or right (side 1) plane at (x, y).
    uint8_t (*sample)(int side, uint32_t x, uint32_t y);
};
const ExtremePlanes kExtremePlanes[] = {
    {"0 against 255", [](int side, uint32_t, uint32_t) -> uint8_t { return side ? 255 : 0; }},
    {"255 against 0", [](int side, uint32_t, uint32_t) -> uint8_t { return side ? 0 : 255; }},
    // Largest terms in every second, third .. seventh column or row only, so
    // that each group of columns or rows a lane holds reaches its own most.
    {"columns mod 2", [](int side, uint32_t x, uint32_t) -> uint8_t { return side && x % 2 == 0 ? 255 : 0; }},
    {"columns mod 3", [](int side, uint32_t x, uint32_t) -> uint8_t { return side && x % 3 != 0 ? 255 : 0; }},
    {"columns mod 5", [](int side, uint32_t x, uint32_t) -> uint8_t { return side && x % 5 != 1 ? 255 : 0; }},
    {"columns mod 7", [](int side, uint32_t x, uint32_t) -> uint8_t { return side && x % 7 != 3 ? 255 : 0; }},
    {"rows mod 2", [](int side, uint32_t, uint32_t y) -> uint8_t { return side && y % 2 == 0 ? 255 : 0; }},
    {"rows mod 3", [](int side, uint32_t, uint32_t y) -> uint8_t { return side && y % 3 != 0 ? 255 : 0; }},
    {"rows mod 7", [](int side, uint32_t, uint32_t y) -> uint8_t { return side && y % 7 != 5 ? 255 : 0; }},
    {"rows mod 7, two", [](int side, uint32_t, uint32_t y) -> uint8_t { return side && y % 7 < 5 ? 255 : 0; }},
};

TEST(FastKernels, MatchCostsEqualPlainOnExtremeBlocks) {
    struct Range {
        uint32_t neg, pos;
    };
    const Range ranges[] = {{16, 0}, {8, 9}, {20, 12}, {31, 1}, {30, 3}, {9, 4}, {0, 40}, {64, 1}};
    for (const Table *v : fast_tables())
        for (const ExtremePlanes &planes : kExtremePlanes)
            for (const Range &range : ranges) {
                const uint32_t w = range.neg + range.pos + 6 + 16, h = 14;
                std::vector<uint8_t> left(size_t{w} * h), right(size_t{w} * h);
                for (uint32_t y = 0; y < h; ++y)
                    for (uint32_t x = 0; x < w; ++x) {
                        left[size_t{y} * w + x] = planes.sample(0, x, y);
                        right[size_t{y} * w + x] = planes.sample(1, x, y);
                    }
                for (uint32_t y = 3; y + 3 < h; ++y)
                    // The left block ends at x + 3, the right one at x + pos + 2.
                    for (uint32_t x = range.neg + 3; x + 3 + std::max(range.pos, 1u) <= w; ++x) {
                        const size_t at = size_t{y} * w + x;
                        std::vector<int32_t> plain(range.neg + range.pos), fast(range.neg + range.pos);
                        reference().match_costs(left.data() + at, right.data() + at, w, range.neg, range.pos,
                                                plain.data());
                        v->match_costs(left.data() + at, right.data() + at, w, range.neg, range.pos, fast.data());
                        ASSERT_EQ(plain, fast) << v->name << " " << planes.name << " neg " << range.neg << " pos "
                                               << range.pos << " at " << x << "," << y;
                    }
            }
}

// Planes whose blocks match at one shift with cost 0 while the shifts around
// it sum a few large terms: a background with thin vertical segments of
// other values, 1 .. 7 rows long, and the right plane the left one moved by
// `shift`. The best cost's neighbours then take every total from 0 to far
// past 65535, and columns of up to seven largest terms fill each 16-bit
// sum of the sliding collector.
void fill_segment_planes(uint8_t *left, uint8_t *right, uint32_t w, uint32_t h, int64_t shift, uint8_t background,
                         std::mt19937 &rng) {
    static const uint8_t kValues[] = {255, 254, 250, 200, 181, 180, 128, 127, 91, 64, 46, 45, 23, 9, 1, 0};
    std::fill(left, left + size_t{w} * h, background);
    for (uint32_t x = 0; x < w; ++x)
        for (uint32_t y = 0; y < h; y += 1 + rng() % 9) {
            if (rng() % 3 != 0) continue;
            const uint8_t value = kValues[rng() % (sizeof kValues)];
            const uint32_t length = 1 + rng() % 7;
            for (uint32_t r = y; r < y + length && r < h; ++r) left[size_t{r} * w + x] = value;
        }
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const int64_t from = int64_t{x} - shift;
            right[size_t{y} * w + x] = from >= 0 && from < w ? left[size_t{y} * w + static_cast<size_t>(from)]
                                                             : background;
        }
}

// Every key point of the first 128 scan columns (from column first_col: the
// strips the collector slides down), and one in 50 of the others,
// whose costs it computes key point by key point.
void fill_strip_key_points(uint8_t *map, uint32_t w, uint32_t h, uint32_t first_col, std::mt19937 &rng) {
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const bool dense = x >= first_col && x < first_col + 128;
            map[size_t{y} * w + x] = dense || rng() % 50 == 0 ? 255 : 0;
        }
}

TEST(FastKernels, MatchKeyPointsEqualsPlainOnSaturatingSums) {
    // The segment planes, and the extreme planes, where every cost saturates
    // and a wrapped sum would be the only one below 65535.
    struct Range {
        uint16_t neg, pos;
    };
    const Range ranges[] = {{30, 0}, {16, 0}, {20, 12}, {9, 9}};
    const uint32_t w = 300, h = 80;
    std::mt19937 rng(12);
    for (const Table *v : fast_tables())
        for (const Range &range : ranges) {
            std::vector<uint8_t> left(size_t{w} * h), right(left.size()), map(left.size());
            const parvex::kernels::MatchJob job{left.data(), right.data(), map.data(), w, h, range.neg, range.pos,
                                                8, 0, 0, w, h, nullptr, nullptr};
            const auto check = [&](const std::string &what) {
                fill_strip_key_points(map.data(), w, h, range.neg + 3u, rng);
                const MatchOutcome plain = match_with(reference(), job, left.size());
                ASSERT_TRUE(plain == match_with(*v, job, left.size()))
                    << v->name << " range " << range.neg << "/" << range.pos << " " << what;
            };
            for (uint8_t background : {0, 255, 128})
                for (int round = 0; round < 3; ++round) {
                    const int64_t shift = static_cast<int64_t>(rng() % (range.neg + range.pos)) - range.neg;
                    fill_segment_planes(left.data(), right.data(), w, h, shift, background, rng);
                    check("segments on " + std::to_string(background) + ", shift " + std::to_string(shift));
                }
            for (const ExtremePlanes &planes : kExtremePlanes) {
                for (uint32_t y = 0; y < h; ++y)
                    for (uint32_t x = 0; x < w; ++x) {
                        left[size_t{y} * w + x] = planes.sample(0, x, y);
                        right[size_t{y} * w + x] = planes.sample(1, x, y);
                    }
                check(planes.name);
            }
        }
}

TEST(FastKernels, MatchKeyPointsEqualsPlainOnRowsWiderThanABand) {
    // A row with more key points than any band holds (65536 at most),
    // between ordinary rows, and another scale than 8: both go one key point
    // at a time.
    std::mt19937 rng(10);
    const uint32_t w = 66000, h = 9;
    std::vector<uint8_t> left(size_t{w} * h), right(left.size()), map(left.size(), 0);
    fill_match_planes(left.data(), right.data(), w, h, rng);
    for (uint32_t x = 0; x < w; ++x) map[size_t{4} * w + x] = 255;  // 66000 key points
    for (uint32_t x = 0; x < w; x += 7) map[size_t{3} * w + x] = map[size_t{5} * w + x] = 255;
    for (const Table *v : fast_tables())
        for (uint16_t scale : {8, 5}) {
            const parvex::kernels::MatchJob job{left.data(), right.data(), map.data(), w, h, 30, 0, scale,
                                                  0, 0, w, h, nullptr, nullptr};
            const MatchOutcome plain = match_with(reference(), job, left.size());
            ASSERT_GT(plain.count, 10000u);
            ASSERT_TRUE(plain == match_with(*v, job, left.size())) << v->name << " scale " << scale;
        }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PARVEX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PARVEX_TEST_SANITIZED 1
#endif
#endif

// The collectors work in bands and strips on the stack, allocating nothing:
// at most 80 KiB of it (see match_strips.h) on a full-width frame dense with
// key points, measured on a thread whose stack is a buffer filled with a
// pattern, as the depth of the deepest byte that changed.
TEST(FastKernels, MatchKeyPointsStaysWithinItsStackBound) {
#if defined(PARVEX_TEST_SANITIZED)
    GTEST_SKIP() << "sanitizers enlarge every frame";
#else
    if (const char *by = parvex::test::stack_replaced_by()) GTEST_SKIP() << by << " runs the collector's thread";
    constexpr size_t kBound = 80 * 1024;
    constexpr size_t kStack = 1024 * 1024;
    constexpr uint8_t kPattern = 0xA5;
    const uint32_t w = 1920, h = 160;
    std::mt19937 rng(13);
    std::vector<uint8_t> left(size_t{w} * h), right(left.size()), map(left.size());
    fill_match_planes(left.data(), right.data(), w, h, rng);
    fill_key_points(map.data(), w, h, 128, rng);
    std::vector<int16_t> disparities(left.size());
    std::vector<int32_t> costs(32);
    struct Run {
        const Table *table;
        parvex::kernels::MatchJob job;
        size_t count;
    };
    for (size_t t = 0; t < parvex::testing::kernel_table_count(); ++t) {
        Run run{&parvex::testing::kernel_table(t),
                {left.data(), right.data(), map.data(), w, h, 30, 0, 8, 0, 0, w, h, disparities.data(), costs.data()},
                0};
        void *stack = nullptr;
        ASSERT_EQ(0, posix_memalign(&stack, 4096, kStack));
        std::memset(stack, kPattern, kStack);
        pthread_attr_t attr;
        ASSERT_EQ(0, pthread_attr_init(&attr));
        ASSERT_EQ(0, pthread_attr_setstack(&attr, stack, kStack));
        pthread_t thread;
        const auto body = [](void *arg) -> void * {
            Run *r = static_cast<Run *>(arg);
            r->count = r->table->match_key_points(r->job);
            return nullptr;
        };
        ASSERT_EQ(0, pthread_create(&thread, &attr, body, &run));
        ASSERT_EQ(0, pthread_join(thread, nullptr));
        pthread_attr_destroy(&attr);
        const uint8_t *bytes = static_cast<const uint8_t *>(stack);
        size_t untouched = 0;
        while (untouched < kStack && bytes[untouched] == kPattern) ++untouched;
        std::free(stack);
        EXPECT_GT(run.count, size_t{w} * h / 8) << run.table->name;  // dense: full bands
        EXPECT_LE(kStack - untouched, kBound) << run.table->name;
    }
#endif
}

TEST(FastKernels, SelectionOnSaturatedCostsDecidesAsThePlainSelection) {
    // Cost sequences of 16 to 32 shifts: random, small (many equal costs),
    // with the minimum at either end, with a second-best seen before the
    // best, flat, around the acceptance limit and the ambiguity bound, and
    // above the 16-bit range; a best at every cost around the acceptance
    // limit with neighbours at every cost around 65535. Each vector selection
    // over the saturated costs gives the plain saturated selection's lanes,
    // and the decision and disparity of the plain selection over the exact
    // costs, for every key point of 32 (one batch, or two of 16).
    namespace f = parvex::kernels::fast;
    std::mt19937 rng(11);
    for (const Table *v : fast_tables())
        for (uint32_t count = f::kMinShifts; count <= f::kMaxShifts; ++count)
            for (int round = 0; round < 40; ++round) {
                int32_t exact[f::kMaxBatch][f::kMaxShifts];
                alignas(64) uint16_t lanes[f::kMaxBatch][f::kMaxShifts];
                for (uint32_t k = 0; k < f::kMaxBatch; ++k) {
                    const uint32_t kind = (round * f::kMaxBatch + k) % 11;
                    const int32_t base = static_cast<int32_t>(rng() % 2600);
                    for (uint32_t i = 0; i < count; ++i) {
                        int32_t c = 0;
                        switch (kind) {
                            case 0: c = static_cast<int32_t>(rng() % 800000); break;
                            case 1: c = static_cast<int32_t>(rng() % 6); break;  // many equal costs
                            case 2: c = base + static_cast<int32_t>(i == 0 ? 0 : 1 + rng() % 70000); break;
                            case 3: c = base + static_cast<int32_t>(i == count - 1 ? 0 : 1 + rng() % 70000); break;
                            case 4: c = 2499; break;  // flat, accepted
                            case 5: c = 65530 + static_cast<int32_t>(rng() % 12); break;
                            case 6: c = 25 * (base + 1) + static_cast<int32_t>(rng() % 3) - 1; break;
                            case 9: c = 2500; break;  // flat, refused
                            case 10: c = 65533 + static_cast<int32_t>(rng() % 5); break;
                            default: c = base + static_cast<int32_t>(rng() % 300); break;
                        }
                        exact[k][i] = c;
                    }
                    if (kind == 10) {
                        // A best at the acceptance bound, its neighbours
                        // around the 16-bit limit.
                        const uint32_t at = rng() % count;
                        exact[k][at] = 2497 + static_cast<int32_t>(rng() % 6);
                    }
                    if (kind == 6 || kind == 7) {
                        // The best late, a near second early, both far apart.
                        const uint32_t at = count - 1 - rng() % 4;
                        exact[k][at] = base;
                        exact[k][rng() % 4] = base + 1 + static_cast<int32_t>(rng() % 3);
                    }
                    for (uint32_t i = 0; i < count; ++i) {
                        const int32_t c = exact[k][i];
                        lanes[k][f::lane_of_shift(i, count)] = static_cast<uint16_t>(c < 65535 ? c : 65535);
                    }
                }
                f::Decision want{}, got{};
                f::decide_each(lanes, count, 20, &want);
                v->decide_saturated(lanes, count, 20, &got);
                for (uint32_t k = 0; k < f::kMaxBatch; ++k) {
                    const std::string what = std::string(v->name) + " count " + std::to_string(count) +
                                             " key point " + std::to_string(k);
                    ASSERT_EQ(want.selection.best[k], got.selection.best[k]) << what;
                    ASSERT_EQ(want.selection.best_index[k], got.selection.best_index[k]) << what;
                    ASSERT_EQ(want.selection.second[k], got.selection.second[k]) << what;
                    ASSERT_EQ(want.selection.second_index[k], got.selection.second_index[k]) << what;
                    const bool matched = (got.matched >> k) & 1, recheck = (got.recheck >> k) & 1;
                    ASSERT_EQ((want.matched >> k) & 1, matched) << what;
                    ASSERT_EQ((want.recheck >> k) & 1, recheck) << what;
                    int16_t plain = 0;
                    const bool plain_match = parvex::kernels::select_disparity(exact[k], count, 20, 8, &plain);
                    // A neighbour that saturated is recomputed from the planes
                    // (the collector tests cover it); the tests before it pass.
                    if (recheck) {
                        ASSERT_TRUE(plain_match) << what;
                        continue;
                    }
                    ASSERT_EQ(plain_match, matched) << what;
                    if (matched) {
                        ASSERT_EQ(plain, got.disparity[k]) << what;
                        ASSERT_EQ(want.disparity[k], got.disparity[k]) << what;
                    }
                }
            }
}

TEST(FastKernels, RefinementWithoutDivisionEqualsTheDivisions) {
    // Every (prev - next, denom) with |prev - next| <= denom up to 1200, and
    // the steps of larger ones: the count form against both truncating
    // divisions at scale 8.
    auto divided = [](int64_t diff, int64_t denom) { return static_cast<int32_t>((8 * diff / denom) / 2); };
    for (int32_t denom = 1; denom <= 1200; ++denom)
        for (int32_t diff = -denom; diff <= denom; ++diff) {
            // prev + next - 2 best = denom and prev - next = diff, best 100.
            if ((denom + diff) % 2 != 0) continue;
            const int32_t prev = 100 + (denom + diff) / 2, next = 100 + (denom - diff) / 2;
            ASSERT_EQ(divided(diff, denom), parvex::kernels::fast::refine_eighths(prev, next, 100))
                << diff << " / " << denom;
        }
    for (int32_t denom : {1601, 99999, 796000, 1592502})
        for (int32_t k = 0; k <= 4; ++k)
            for (int32_t e = -1; e <= 1; ++e) {
                const int32_t diff = (k * denom) / 4 + e;  // around k x denom = 4 x diff
                if (diff > denom || (denom + diff) % 2 != 0) continue;
                for (int32_t sign : {1, -1}) {
                    const int32_t prev = (denom + sign * diff) / 2, next = (denom - sign * diff) / 2;
                    ASSERT_EQ(divided(sign * diff, denom), parvex::kernels::fast::refine_eighths(prev, next, 0))
                        << sign * diff << " / " << denom;
                }
            }
}

}  // namespace

namespace {

TEST(KernelTables, PlainFirstChosenLastAndTheTestSwitch) {
    namespace t = parvex::testing;
    const size_t count = t::kernel_table_count();
    ASSERT_GE(count, 1u);
    EXPECT_STREQ(t::kernel_table(0).name, "c");
#if defined(__x86_64__)
    const parvex::kernels::CpuFeatures &cpu = parvex::kernels::cpu_features();
    ASSERT_EQ(count, 2u + cpu.avx2 + cpu.avx512);
    EXPECT_STREQ(t::kernel_table(1).name, "sse2");
    if (cpu.avx2) {
        EXPECT_STREQ(t::kernel_table(2).name, "avx2");
    }
    if (cpu.avx512) {
        EXPECT_STREQ(t::kernel_table(3).name, "avx512");
    }
#elif defined(__aarch64__)
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(t::kernel_table(1).name, "neon");
#endif
    const size_t in_use = t::kernel_table_in_use();
    t::force_plain_kernels(false);
    EXPECT_EQ(&parvex::kernels::table(), &t::kernel_table(count - 1));
    t::force_plain_kernels(true);
    EXPECT_EQ(&parvex::kernels::table(), &t::kernel_table(0));
    for (size_t i = 0; i < count; ++i) {
        t::use_kernel_table(i);
        EXPECT_EQ(&parvex::kernels::table(), &t::kernel_table(i));
        EXPECT_EQ(t::kernel_table_in_use(), i);
        EXPECT_EQ(t::plain_kernels_forced(), i == 0);
    }
    t::use_kernel_table(count);
    EXPECT_EQ(&parvex::kernels::table(), &t::kernel_table(count - 1));
    t::use_kernel_table(in_use);
}

// The test main's --kernels switch holds from the first test on: the library
// runs the table asked for, not its own choice under another name; without
// the switch it runs its own choice.
TEST(KernelTables, TheTestMainsSwitchSelectsTheTable) {
    namespace t = parvex::testing;
    const char *requested = parvex::test::requested_kernels();
    if (requested == nullptr) {
        EXPECT_EQ(&parvex::kernels::table(), &t::kernel_table(t::kernel_table_count() - 1));
    } else {
        EXPECT_STREQ(parvex::kernels::table().name, requested);
    }
}

}  // namespace
