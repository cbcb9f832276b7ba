// Vertical subsampling by 2: rounding, rows and columns read, size refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "parvex.h"
#include "support/guarded_buffer.h"
#include "support/log_capture.h"

namespace {

using parvex::test::Guard;
using parvex::test::GuardedBuffer;
using parvex::test::LogCapture;
using parvex::test::lib3d_record;

TEST(Subsample, AveragesRowPairsRoundingDown) {
    const std::vector<uint8_t> src = {10, 20, 30, 11, 21, 255};
    std::vector<uint8_t> dst(3, 0);
    EXPECT_EQ(s3d_subsample_image(src.data(), dst.data(), 3, 2, 3, 3, 1), S3D_SUCCESS);
    EXPECT_EQ(dst, (std::vector<uint8_t>{10, 20, 142}));

    const std::vector<uint8_t> pair = {1, 254, 0, 255, 2, 255, 0, 255};
    std::vector<uint8_t> out(4, 0);
    EXPECT_EQ(s3d_subsample_image(pair.data(), out.data(), 4, 2, 4, 4, 1), S3D_SUCCESS);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 254, 0, 255}));
}

// Rows (0, 1) and (2, 3) of a five-row source are averaged. The source ends
// where row 3's last used column ends and the destination at its last pixel,
// each against an inaccessible page (or starting right after one): reading
// row 4, the bytes past the width of the last row, or anything before either
// buffer faults.
TEST(Subsample, ReadsOnlyTheRowPairsAndColumnsItNeeds) {
    const uint32_t width = 5, stride = 8, src_height = 5, dst_height = 2;
    for (Guard guard : {Guard::after, Guard::before}) {
        GuardedBuffer src(stride * 3 + width, guard);
        std::memset(src.data(), 255, src.size());
        for (uint32_t y = 0; y < 4; ++y) {
            for (uint32_t x = 0; x < width; ++x) src.data()[y * stride + x] = static_cast<uint8_t>(40 * y + x);
        }
        GuardedBuffer dst(width * dst_height, guard);
        std::memset(dst.data(), 7, dst.size());
        ASSERT_EQ(s3d_subsample_image(src.data(), dst.data(), width, src_height, stride, width, dst_height),
                  S3D_SUCCESS);
        for (uint32_t y = 0; y < dst_height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                EXPECT_EQ(dst.data()[y * width + x], (160 * y + 40 + 2 * x) >> 1) << x << "," << y;
            }
        }
    }
}

TEST(Subsample, ZeroDestinationHeightWritesNothing) {
    const std::vector<uint8_t> src(6, 9);
    std::vector<uint8_t> dst(3, 7);
    EXPECT_EQ(s3d_subsample_image(src.data(), dst.data(), 3, 2, 3, 3, 0), S3D_SUCCESS);
    EXPECT_EQ(dst, std::vector<uint8_t>(3, 7));
}

TEST(Subsample, HalvesWidthAndHeightFromTheFirstColumns) {
    const uint32_t src_w = 640, src_h = 480, dst_w = 320, dst_h = 240;
    std::vector<uint8_t> src(src_w * src_h);
    std::mt19937 rng(7);
    for (auto &v : src) v = static_cast<uint8_t>(rng());
    std::vector<uint8_t> dst(dst_w * dst_h, 0);
    ASSERT_EQ(s3d_subsample_image(src.data(), dst.data(), src_w, src_h, src_w, dst_w, dst_h), S3D_SUCCESS);
    for (uint32_t y = 0; y < dst_h; ++y) {
        for (uint32_t x = 0; x < dst_w; ++x) {
            const int a = src[(2 * y) * src_w + x];
            const int b = src[(2 * y + 1) * src_w + x];
            ASSERT_EQ(dst[y * dst_w + x], (a + b) >> 1) << x << "," << y;
        }
    }
}

TEST(Subsample, OddSourceHeightDropsTheLastRow) {
    // 481 rows with equal widths: 240 destination rows from rows 0 .. 479.
    const uint32_t w = 3, src_h = 481;
    std::vector<uint8_t> src(w * src_h, 0);
    for (uint32_t x = 0; x < w; ++x) src[(src_h - 1) * w + x] = 255;
    src[479 * w] = 200;
    std::vector<uint8_t> dst(w * 240, 1);
    ASSERT_EQ(s3d_subsample_image(src.data(), dst.data(), w, src_h, w, w, 240), S3D_SUCCESS);
    EXPECT_EQ(dst[239 * w], 100);
    EXPECT_EQ(dst[239 * w + 1], 0);
}

struct Refusal {
    uint32_t src_w, src_h, dst_w, dst_h;
};

// The size test refuses different widths unless the height halves exactly;
// calls that would need source rows or columns that do not exist are refused
// the same way. Either way the destination is untouched and the log says why.
TEST(Subsample, RefusedSizesLogAndLeaveTheDestination) {
    const Refusal cases[] = {
        {640, 480, 320, 480},  // different widths, same height
        {640, 480, 320, 241},  // different widths, not half the height
        {8, 4, 8, 3},          // equal widths, six rows needed of four
        {8, 5, 8, 3},          // one row short
        {4, 2, 5, 1},          // wider than the source
        {8, 0x80000001u, 8, 0x80000001u},  // 2 x height would wrap in 32 bits
    };
    const std::vector<uint8_t> src(64, 50);
    for (const Refusal &c : cases) {
        SCOPED_TRACE(testing::Message() << c.src_w << "x" << c.src_h << " -> " << c.dst_w << "x" << c.dst_h);
        std::vector<uint8_t> dst(16, 7);
        LogCapture log;
        EXPECT_EQ(s3d_subsample_image(src.data(), dst.data(), c.src_w, c.src_h, c.src_w, c.dst_w, c.dst_h),
                  S3D_ERROR_GENERAL);
        EXPECT_EQ(dst, std::vector<uint8_t>(16, 7));
        const std::string sizes = "srcWidth " + std::to_string(static_cast<int>(c.src_w)) + " srcHeight " +
                                  std::to_string(static_cast<int>(c.src_h)) + " destWidth " +
                                  std::to_string(static_cast<int>(c.dst_w)) + " destHeight " +
                                  std::to_string(static_cast<int>(c.dst_h)) + "\n";
        EXPECT_EQ(log.records(), (std::vector{lib3d_record("Only vertical subsampling by 2 supported\n"),
                                              lib3d_record(sizes)}));
    }
}

TEST(Subsample, RefusalLogsTheSizesAsGiven) {
    std::vector<uint8_t> src(16, 0), dst(16, 3);
    LogCapture log;
    EXPECT_EQ(s3d_subsample_image(src.data(), dst.data(), 640, 480, 640, 320, 480), S3D_ERROR_GENERAL);
    EXPECT_EQ(log.records(),
              (std::vector{lib3d_record("Only vertical subsampling by 2 supported\n"),
                           lib3d_record("srcWidth 640 srcHeight 480 destWidth 320 destHeight 480\n")}));
}

}  // namespace
