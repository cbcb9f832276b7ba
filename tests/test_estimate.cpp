// The convergence estimate: comfort limit, histogram trims, target placement,
// low-pass filter, hysteresis and depth ratio, on hand-made contexts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "parvex.h"
#include "support/log_capture.h"

namespace {

using parvex::test::LogCapture;
using parvex::test::lib3d_record;

// The exact text expected in the log when the histogram holds no counts.
const char kNoData[] = "s3d_process_disparity: Unexpected: min > max. Probably no key-points found\n";

// Both numbers are whole: callers pass the float results truncated, so a range of 101.25 and a
// shift of 90.625 are expected as 101 and 90. They are in histogram steps, not in pixels.
std::string trace(int range, int shift) {
    return "After adjustment, Range: " + std::to_string(range) + " & Right Shift: " +
           std::to_string(shift) + "\n";
}

// A context as configuration leaves it with the defaults and a window
// 640 pixels wide, plus a histogram of its own.
class Estimate : public ::testing::Test {
protected:
    // Also called by hand inside tests that loop over cases, to drop the filter memory and state
    // left by the case before.
    void SetUp() override {
        std::memset(&ctx_, 0, sizeof ctx_);
        // The copy relies on the parameters lying at the start of the context in the layout of
        // s3d_params_t.
        std::memcpy(&ctx_, &s3d_default_params, sizeof(s3d_params_t));
        ctx_.subpixel_scale = 8;
        ctx_.window = {640, 480, 0, 0};
        // 30 pixels of negative range at 8 steps per pixel, plus one bin for zero. Bin b stands
        // for disparity b - 240, so bin 100 is -140 and bin 240 is 0.
        ctx_.histogram_bins = 241;
        histogram_.assign(241, 0);
        // The context only borrows the vector's storage, so histogram_ must not be resized while
        // ctx_ points to it.
        ctx_.histogram = histogram_.data();
        ctx_.range_state = S3D_RANGE_NO_HISTORY;
    }

    // Sets the histogram from (bin, count) pairs and runs the estimate.
    void estimate(std::initializer_list<std::pair<int, int>> bins) {
        // The estimate trims the counts in place, so each frame has to start from a cleared
        // histogram. The rest of the context is kept, which lets successive calls act as
        // successive frames.
        std::fill(histogram_.begin(), histogram_.end(), 0);
        for (const auto &[bin, count] : bins) histogram_[bin] = static_cast<uint16_t>(count);
        s3d_process_disparity(&ctx_);
    }

    s3d_context_t ctx_;
    std::vector<uint16_t> histogram_;
};

TEST(MaxDisparity, SinglePrecisionStepsWithSaturation) {
    // The limit is acceptable x width x subpixel scale / angle, for example 2 x 640 x 8 / 30 =
    // 341.33, cut to 341. Results beyond int32_t are clamped to its ends, and a NaN becomes 0.
    struct Case {
        float acceptable;
        uint32_t width;
        uint32_t angle;
        int32_t expected;
    } cases[] = {
        {2.0f, 1280, 30, 682},  // 682.67 truncated
        {2.0f, 640, 30, 341},
        {2.0f, 100, 16, 100},
        {2.0f, 640, 0, std::numeric_limits<int32_t>::max()},  // +infinity
        {-2.0f, 640, 0, std::numeric_limits<int32_t>::min()},  // -infinity
        {0.0f, 640, 30, 0},
        {0.0f, 640, 0, 0},  // 0 / 0
        {std::numeric_limits<float>::quiet_NaN(), 640, 30, 0},
        {3.0e9f, 640, 1, std::numeric_limits<int32_t>::max()},
    };
    for (const Case &c : cases) {
        s3d_context_t ctx{};
        ctx.acceptable_angular_disparity = c.acceptable;
        ctx.window.width = c.width;
        ctx.display_angle_of_view = c.angle;
        ctx.subpixel_scale = 8;
        EXPECT_EQ(s3d_get_max_disparity(&ctx), c.expected)
            << c.acceptable << " " << c.width << " " << c.angle;
    }
}

TEST_F(Estimate, WorkedExampleFrameByFrame) {
    LogCapture log;
    // 100 counts, so 5 go from each end. From below, bin 10 loses 3 and bin 100 loses 2; from
    // above, bin 230 loses 2 and bin 200 loses 3. What remains spans -140 to -40.
    estimate({{10, 3}, {100, 40}, {120, 50}, {200, 5}, {230, 2}});
    // Both trims in place: 5 counts gone from each end.
    std::vector<uint16_t> trimmed(241, 0);
    trimmed[100] = 38;
    trimmed[120] = 50;
    trimmed[200] = 2;
    EXPECT_EQ(histogram_, trimmed);
    EXPECT_EQ(ctx_.max_disparity, 341);
    // The target is the minimum plus half the range, negated: -(-140 + 50) = 90. With no history
    // the filter is left out, so the raw value is stored.
    EXPECT_EQ(ctx_.shift, 90.0f);
    EXPECT_EQ(ctx_.prev_shift, 90.0f);
    EXPECT_EQ(ctx_.prev_range, 100.0f);
    EXPECT_EQ(ctx_.range_state, S3D_RANGE_WITHIN);
    EXPECT_EQ(ctx_.depth_ratio, 100.0f / 341.0f);
    // Dividing by the subpixel scale turns the shift into pixels.
    EXPECT_EQ(ctx_.shift / 8.0f, 11.25f);

    estimate({{20, 3}, {80, 40}, {110, 50}, {200, 7}});
    EXPECT_EQ(histogram_[80], 38);
    EXPECT_EQ(histogram_[200], 2);
    // Trimmed, this frame spans -160 to -40: raw shift 100 and raw range 120. The default weight
    // keeps 0.9375 of the old value, so the shift is 90 + 10 / 16 = 90.625 and the range 100 + 20
    // / 16 = 101.25.
    EXPECT_EQ(ctx_.shift, 90.625f);
    EXPECT_EQ(ctx_.prev_shift, 90.625f);
    EXPECT_EQ(ctx_.prev_range, 101.25f);
    EXPECT_EQ(ctx_.range_state, S3D_RANGE_WITHIN);
    EXPECT_EQ(ctx_.depth_ratio, 101.25f / 341.0f);

    EXPECT_EQ(log.records(), (std::vector{lib3d_record(trace(100, 90)), lib3d_record(trace(101, 90))}));
}

TEST_F(Estimate, EmptyHistogramReportsNoData) {
    // Distinct values stand in for an earlier frame. The checks below show that an empty histogram
    // changes only the state and the ratio; even the limit of 77 is not recomputed.
    ctx_.range_state = S3D_RANGE_WITHIN;
    ctx_.shift = 12.5f;
    ctx_.prev_shift = 11.0f;
    ctx_.prev_range = 42.0f;
    ctx_.max_disparity = 77;
    LogCapture log;
    estimate({});
    EXPECT_EQ(ctx_.range_state, S3D_RANGE_EXCEEDED);
    EXPECT_EQ(ctx_.depth_ratio, -1.0f);
    EXPECT_EQ(ctx_.shift, 12.5f);
    EXPECT_EQ(ctx_.prev_shift, 11.0f);
    EXPECT_EQ(ctx_.prev_range, 42.0f);
    EXPECT_EQ(ctx_.max_disparity, 77);
    EXPECT_EQ(log.records(), std::vector{lib3d_record(kNoData)});
}

TEST_F(Estimate, UnfilteredTargetAndTrimCases) {
    struct Case {
        const char *name;
        std::vector<std::pair<int, int>> bins;
        float effect;
        float shift;
        float range;
        uint16_t bin0_after;
    } cases[] = {
        // Fewer than 20 disparities: nothing trimmed.
        {"single -140", {{100, 1}}, 0.5f, 140.0f, 0.0f, 0},
        // The high-end trim never touches bin 0.
        {"all in bin 0", {{0, 50}}, 0.5f, 240.0f, 0.0f, 48},
        {"effect 0", {{100, 10}, {200, 9}}, 0.0f, 140.0f, 100.0f, 0},
        {"effect 1", {{100, 10}, {200, 9}}, 1.0f, 40.0f, 100.0f, 0},
        {"effect 2", {{100, 10}, {200, 9}}, 2.0f, -60.0f, 100.0f, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Back to NO_HISTORY for each case, so the filter stays out and the shift can be compared
        // with the raw target. In the effect cases that is -(-140 + effect x 100).
        SetUp();
        ctx_.adjust_3d_effect = c.effect;
        LogCapture log;
        // Repeats the body of estimate(), which takes an initializer_list and so cannot accept the
        // table's vector.
        std::fill(histogram_.begin(), histogram_.end(), 0);
        for (const auto &[bin, count] : c.bins) histogram_[bin] = static_cast<uint16_t>(count);
        s3d_process_disparity(&ctx_);
        EXPECT_EQ(ctx_.shift, c.shift);
        EXPECT_EQ(ctx_.prev_range, c.range);
        // For 50 counts the trim is 2.5 cut to 2. The low end takes them from bin 0 and the high
        // end takes none, which leaves 48.
        EXPECT_EQ(histogram_[0], c.bin0_after);
        EXPECT_EQ(ctx_.range_state, S3D_RANGE_WITHIN);
        EXPECT_EQ(log.records(), std::vector{lib3d_record(trace(static_cast<int>(c.range),
                                                                  static_cast<int>(c.shift)))});
    }
}

TEST_F(Estimate, HysteresisBoundariesWithLimit100) {
    // 2.0 x 100 x 8 / 16 = 100; the products with 0.9 and 1.1 are exactly 90 and 110.
    struct Case {
        // WITHIN is entered only below 0.9 of the limit and left only above 1.1 of it, both
        // strictly. At 90 and at 110 exactly, the state therefore stays as it was.
        uint32_t from;
        int range;
        uint32_t to;
    } cases[] = {
        {S3D_RANGE_NO_HISTORY, 90, S3D_RANGE_NO_HISTORY},  // never EXCEEDED from NO_HISTORY
        {S3D_RANGE_NO_HISTORY, 89, S3D_RANGE_WITHIN},
        {S3D_RANGE_NO_HISTORY, 200, S3D_RANGE_NO_HISTORY},
        {S3D_RANGE_EXCEEDED, 90, S3D_RANGE_EXCEEDED},
        {S3D_RANGE_EXCEEDED, 89, S3D_RANGE_WITHIN},
        {S3D_RANGE_WITHIN, 110, S3D_RANGE_WITHIN},
        {S3D_RANGE_WITHIN, 111, S3D_RANGE_EXCEEDED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " range " << c.range);
        SetUp();
        ctx_.window.width = 100;
        ctx_.display_angle_of_view = 16;
        ctx_.convergence_lpf_weight = 0.0f;  // the range reaches the test unfiltered
        ctx_.range_state = c.from;
        LogCapture log;
        // Two counts are too few to trim, and with one in bin 0 the other bin's number is the
        // range itself.
        estimate({{0, 1}, {c.range, 1}});
        EXPECT_EQ(ctx_.max_disparity, 100);
        EXPECT_EQ(ctx_.prev_range, static_cast<float>(c.range));
        EXPECT_EQ(ctx_.range_state, c.to);
        // The ratio is reported only in WITHIN; in the other states it is -1.
        EXPECT_EQ(ctx_.depth_ratio,
                  c.to == S3D_RANGE_WITHIN ? static_cast<float>(c.range) / 100.0f : -1.0f);
    }
}

TEST_F(Estimate, FilterWeightZeroAndOne) {
    LogCapture log;
    // Set by hand, since from NO_HISTORY the filter would be bypassed and the weight would have no
    // effect.
    ctx_.range_state = S3D_RANGE_WITHIN;
    ctx_.prev_shift = 90.0f;
    ctx_.prev_range = 100.0f;

    ctx_.convergence_lpf_weight = 1.0f;  // frozen
    estimate({{80, 10}, {200, 9}});
    EXPECT_EQ(ctx_.shift, 90.0f);
    EXPECT_EQ(ctx_.prev_range, 100.0f);
    EXPECT_EQ(ctx_.range_state, S3D_RANGE_WITHIN);

    ctx_.convergence_lpf_weight = 0.0f;  // no filtering: raw = -(-160 + 60)
    estimate({{80, 10}, {200, 9}});
    EXPECT_EQ(ctx_.shift, 100.0f);
    EXPECT_EQ(ctx_.prev_range, 120.0f);
    EXPECT_EQ(ctx_.depth_ratio, 120.0f / 341.0f);
}

TEST_F(Estimate, DisplayAngleZeroGivesLargestLimit) {
    LogCapture log;
    ctx_.display_angle_of_view = 0;
    // 20 counts trim one from each end, so both bins survive and the range stays 240.
    estimate({{0, 10}, {240, 10}});
    EXPECT_EQ(ctx_.max_disparity, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(ctx_.range_state, S3D_RANGE_WITHIN);
    // The largest int32_t has no exact float and rounds up to 2147483648, hence that divisor.
    EXPECT_EQ(ctx_.depth_ratio, 240.0f / 2147483648.0f);
}

TEST_F(Estimate, AcceptableAngleZeroNeverEntersWithin) {
    LogCapture log;
    ctx_.acceptable_angular_disparity = 0.0f;
    for (uint32_t from : {S3D_RANGE_NO_HISTORY, S3D_RANGE_EXCEEDED}) {
        ctx_.range_state = from;
        estimate({{100, 5}});  // range 0 is not below 0.9 x 0
        EXPECT_EQ(ctx_.max_disparity, 0);
        // A range cannot be negative, so with a limit of 0 the strict test for entering fails from
        // either state.
        EXPECT_EQ(ctx_.range_state, from);
        EXPECT_EQ(ctx_.depth_ratio, -1.0f);
    }
}

TEST_F(Estimate, RatioIsZeroNotNanWhenLimitAndRangeAreZeroInWithin) {
    // The limit falls to 0 after WITHIN was entered; a range of 0 keeps the
    // state (0 is not above 1.1 x 0), and 0 / 0 is reported as 0.
    LogCapture log;
    ctx_.range_state = S3D_RANGE_WITHIN;
    ctx_.prev_range = 0.0f;
    // Equal to the raw shift for bin 100, just as the stored range equals the raw range of 0, so
    // the filter has nothing to move.
    ctx_.prev_shift = 140.0f;
    ctx_.acceptable_angular_disparity = 0.0f;
    estimate({{100, 5}});
    EXPECT_EQ(ctx_.max_disparity, 0);
    EXPECT_EQ(ctx_.range_state, S3D_RANGE_WITHIN);
    EXPECT_EQ(ctx_.prev_range, 0.0f);
    EXPECT_EQ(ctx_.depth_ratio, 0.0f);
    // The comparison above would accept -0.0 as well; this check rules it out.
    EXPECT_FALSE(std::signbit(ctx_.depth_ratio));
}

TEST_F(Estimate, RatioIsNeverNanForAWeightThatIsNotANumber) {
    LogCapture log;
    ctx_.range_state = S3D_RANGE_WITHIN;
    ctx_.prev_range = 100.0f;
    ctx_.prev_shift = 90.0f;
    ctx_.convergence_lpf_weight = std::numeric_limits<float>::quiet_NaN();
    estimate({{100, 10}, {200, 9}});
    // The NaN weight spreads into the stored range. It is not above 1.1 x 341, so the state holds,
    // and the ratio falls back to -1 instead of passing the NaN on.
    EXPECT_TRUE(std::isnan(ctx_.prev_range));
    EXPECT_EQ(ctx_.range_state, S3D_RANGE_WITHIN);  // comparisons with NaN fail
    EXPECT_EQ(ctx_.depth_ratio, -1.0f);
}

TEST_F(Estimate, NoHistoryWithTooLargeRangeStaysNoHistoryUnfiltered) {
    LogCapture log;
    // Stale memory far from the new values: had the default filter been applied, the shift would
    // come out as 945 rather than 120.
    ctx_.prev_shift = 1000.0f;
    ctx_.prev_range = 1000.0f;
    estimate({{0, 10}, {240, 10}});  // range 240 with limit 341: enters
    EXPECT_EQ(ctx_.range_state, S3D_RANGE_WITHIN);
    EXPECT_EQ(ctx_.shift, 120.0f);  // unfiltered: -(-240 + 120)

    SetUp();
    ctx_.window.width = 320;  // limit 170: 0.9 x 170 = 153 is not above 240
    estimate({{0, 10}, {240, 10}});
    EXPECT_EQ(ctx_.max_disparity, 170);
    EXPECT_EQ(ctx_.range_state, S3D_RANGE_NO_HISTORY);
    // The state was not entered, so no ratio is given although both the range and the limit are
    // known.
    EXPECT_EQ(ctx_.depth_ratio, -1.0f);
}

}  // namespace
