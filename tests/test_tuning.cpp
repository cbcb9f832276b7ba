// Tuning controls: status codes and their order, storage of the parameters
// and refusal of non-finite ones, the analysis window's bounds and its
// conversion to analysis rows, and the history reset.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "parvex.h"

namespace {

using Setter = std::function<s3d_status_t(s3d_context_t *)>;

// Lies well within the sizes used here, so a refusal in the tests that use it comes from the
// context and not from the window.
const s3d_window_t kWindow{0, 0, 8, 8};

// The six setters that accept only a READY context.
std::vector<std::pair<const char *, Setter>> setters() {
    // Each entry binds a valid argument, leaving the context as the only possible reason for a
    // refusal. The name only labels failure messages.
    return {
        {"angle", [](s3d_context_t *c) { return s3d_set_display_angle_of_view(c, 40); }},
        {"distance", [](s3d_context_t *c) { return s3d_set_display_distance(c, 3.0f); }},
        {"acceptable", [](s3d_context_t *c) { return s3d_set_acceptable_angular_disparity(c, 1.0f); }},
        {"weight", [](s3d_context_t *c) { return s3d_set_convergence_lpf_weight(c, 0.5f); }},
        {"effect", [](s3d_context_t *c) { return s3d_adjust_3d_effect(c, 0.25f); }},
        {"window", [](s3d_context_t *c) { return s3d_set_active_analysis_window(c, &kWindow); }},
    };
}

// A created context given, by hand, the size fields and state that a
// configuration of width x height would leave.
class Tuning : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(s3d_create(&ctx_), S3D_SUCCESS); }
    // Destruction has to succeed, so a test that writes a run's state into the context must put
    // another state back before it ends.
    void TearDown() override { EXPECT_EQ(s3d_destroy(ctx_), S3D_SUCCESS); }

    void make_ready(uint32_t width, uint32_t height, bool full_height) {
        // Copies the defaults over the start of the context, which relies on the parameters being
        // its leading members in the same layout as s3d_params_t.
        std::memcpy(ctx_, &s3d_default_params, sizeof(s3d_params_t));
        ctx_->input_width = width;
        ctx_->input_height = height;
        ctx_->full_height = full_height ? 1 : 0;
        ctx_->analysis_width = width;
        // Halving drops an odd last row: 481 input rows give 240 analysis rows.
        ctx_->analysis_height = full_height ? height : height >> 1;
        // The stored window lists its size before its position, whereas s3d_window_t starts with x
        // and y. This one covers the whole analysis image.
        ctx_->window = {width, ctx_->analysis_height, 0, 0};
        ctx_->subpixel_scale = 8;
        ctx_->state = S3D_STATE_READY;
    }

    // Copies the raw bytes that precede the lock, so that a refused call can be shown to have
    // changed none of them. The lock is left out because taking and releasing it may alter its
    // bytes. Members placed after the lock would not be compared.
    std::vector<unsigned char> snapshot() const {
        const auto *bytes = reinterpret_cast<const unsigned char *>(ctx_);
        return {bytes, bytes + offsetof(s3d_context_t, lock)};
    }

    s3d_context_t *ctx_ = nullptr;
};

TEST_F(Tuning, NullContextIsInvalidParamEverywhere) {
    for (const auto &[name, set] : setters()) EXPECT_EQ(set(nullptr), S3D_ERROR_INVALID_PARAM) << name;
    EXPECT_EQ(s3d_reset_history(nullptr), S3D_ERROR_INVALID_PARAM);
    EXPECT_EQ(s3d_set_active_analysis_window(nullptr, nullptr), S3D_ERROR_INVALID_PARAM);
}

TEST_F(Tuning, SettersRefuseEveryStateButReadyAndChangeNothing) {
    for (uint32_t state : {S3D_STATE_UNCONFIGURED, S3D_STATE_RUNNING, S3D_STATE_ABORTING}) {
        ctx_->state = state;
        // Starts from something other than S3D_RANGE_NO_HISTORY, so that a reset that takes effect
        // can be told from one that is refused.
        ctx_->range_state = S3D_RANGE_WITHIN;
        // Taken after the state and range state are written, so both are part of what must stay
        // the same.
        const std::vector<unsigned char> before = snapshot();
        for (const auto &[name, set] : setters()) {
            EXPECT_EQ(set(ctx_), S3D_ERROR_INVALID_STATE) << name << " in state " << state;
        }
        // The state test comes before the window pointer's.
        EXPECT_EQ(s3d_set_active_analysis_window(ctx_, nullptr), S3D_ERROR_INVALID_STATE);
        // The history reset only refuses a run in progress, whose estimate
        // reads and writes the range state.
        const bool running = state != S3D_STATE_UNCONFIGURED;
        EXPECT_EQ(s3d_reset_history(ctx_), running ? S3D_ERROR_INVALID_STATE : S3D_SUCCESS);
        if (running) {
            // Covers the setters and the refused reset together. An unconfigured context cannot be
            // compared this way, because there the reset succeeds and changes the range state.
            EXPECT_EQ(snapshot(), before) << "state " << state;
        } else {
            EXPECT_EQ(ctx_->range_state, S3D_RANGE_NO_HISTORY);
        }
    }
    ctx_->state = S3D_STATE_UNCONFIGURED;  // destruction refuses a run's state
}

TEST_F(Tuning, ParametersAreStoredUnchanged) {
    make_ready(640, 480, true);
    EXPECT_EQ(s3d_set_display_angle_of_view(ctx_, 0), S3D_SUCCESS);
    EXPECT_EQ(s3d_set_display_distance(ctx_, 0.0f), S3D_SUCCESS);
    // Negative values, and weights above 1, are stored as given: the setters test that a value is
    // finite, not that it lies in a sensible range.
    EXPECT_EQ(s3d_set_acceptable_angular_disparity(ctx_, -1.5f), S3D_SUCCESS);
    EXPECT_EQ(s3d_set_convergence_lpf_weight(ctx_, 2.0f), S3D_SUCCESS);
    EXPECT_EQ(s3d_adjust_3d_effect(ctx_, -0.75f), S3D_SUCCESS);
    EXPECT_EQ(ctx_->display_angle_of_view, 0u);
    EXPECT_EQ(ctx_->display_distance, 0.0f);
    EXPECT_EQ(ctx_->acceptable_angular_disparity, -1.5f);
    EXPECT_EQ(ctx_->convergence_lpf_weight, 2.0f);
    EXPECT_EQ(ctx_->adjust_3d_effect, -0.75f);
    // The largest finite float and the smallest subnormal are the extremes that must still be
    // accepted. Flushing the subnormal to zero on the way would fail the comparison below.
    const float largest = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    EXPECT_EQ(s3d_set_display_distance(ctx_, largest), S3D_SUCCESS);
    EXPECT_EQ(s3d_adjust_3d_effect(ctx_, -tiny), S3D_SUCCESS);
    EXPECT_EQ(ctx_->display_distance, largest);
    EXPECT_EQ(ctx_->adjust_3d_effect, -tiny);
    EXPECT_EQ(ctx_->state, S3D_STATE_READY);
}

// A value that is not a number or infinite would reach the estimate's
// filter memory and stay there: every float setter refuses it.
TEST_F(Tuning, NonFiniteValuesAreRefusedAndChangeNothing) {
    make_ready(640, 480, true);
    using FloatSetter = s3d_status_t (*)(s3d_context_t *, float);
    // Plain function pointers here, not the Setter list, because the value has to vary from call
    // to call.
    const std::pair<const char *, FloatSetter> float_setters[] = {
        {"distance", s3d_set_display_distance},
        {"acceptable", s3d_set_acceptable_angular_disparity},
        {"weight", s3d_set_convergence_lpf_weight},
        {"effect", s3d_adjust_3d_effect},
    };
    const float refused[] = {std::numeric_limits<float>::quiet_NaN(),
                             -std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::signaling_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    // Taken while READY, so the state switched inside the loop must be restored before the final
    // comparison.
    const std::vector<unsigned char> before = snapshot();
    for (const auto &[name, set] : float_setters) {
        for (float value : refused) {
            EXPECT_EQ(set(ctx_, value), S3D_ERROR_INVALID_PARAM) << name << " " << value;
        }
        EXPECT_EQ(set(nullptr, refused[0]), S3D_ERROR_INVALID_PARAM) << name;
        ctx_->state = S3D_STATE_UNCONFIGURED;  // the state is tested first
        EXPECT_EQ(set(ctx_, refused[0]), S3D_ERROR_INVALID_STATE) << name;
        // Without this the next setter would answer for the state and never reach its test of the
        // value.
        ctx_->state = S3D_STATE_READY;
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Tuning, WindowBoundsAtFullHeight) {
    make_ready(640, 480, true);
    // Reads the window back by field name in the order width, height, x, y, so the expected lists
    // below start with the size, unlike the s3d_window_t initialisers.
    auto stored = [&] {
        const s3d_analysis_window_t w = ctx_->window;
        return std::vector<uint32_t>{w.width, w.height, w.x, w.y};
    };
    s3d_window_t window{0, 100, 640, 200};
    ASSERT_EQ(s3d_set_active_analysis_window(ctx_, &window), S3D_SUCCESS);
    EXPECT_EQ(stored(), (std::vector<uint32_t>{640, 200, 0, 100}));

    window = {40, 0, 600, 480};  // ends exactly at both edges
    ASSERT_EQ(s3d_set_active_analysis_window(ctx_, &window), S3D_SUCCESS);
    EXPECT_EQ(stored(), (std::vector<uint32_t>{600, 480, 40, 0}));

    // Each of these fails on one axis only. A 32-bit sum would let the wrapping ones through:
    // 0xFFFFFFFF + 2 gives 1, which is below both 640 and 480.
    const s3d_window_t refused[] = {
        {41, 0, 600, 480},        // one column too far
        {0, 1, 640, 480},         // one row too far
        {0xFFFFFFFFu, 0, 2, 1},   // x + width wraps in 32 bits
        {0, 0xFFFFFFFFu, 1, 2},   // y + height wraps in 32 bits
        {2, 0, 0xFFFFFFFFu, 1},
    };
    for (const s3d_window_t &w : refused) {
        EXPECT_EQ(s3d_set_active_analysis_window(ctx_, &w), S3D_ERROR_INVALID_PARAM)
            << w.x << " " << w.y << " " << w.width << " " << w.height;
        // Still the last accepted window, so a refusal neither stores part of the new one nor
        // falls back to the full image.
        EXPECT_EQ(stored(), (std::vector<uint32_t>{600, 480, 40, 0}));
    }
    EXPECT_EQ(s3d_set_active_analysis_window(ctx_, nullptr), S3D_ERROR_INVALID_PARAM);
    EXPECT_EQ(stored(), (std::vector<uint32_t>{600, 480, 40, 0}));

    // The position may equal the image size as long as nothing extends past it: 640 + 0 is still
    // within 640.
    window = {640, 480, 0, 0};  // empty, at the far corner
    ASSERT_EQ(s3d_set_active_analysis_window(ctx_, &window), S3D_SUCCESS);
    EXPECT_EQ(stored(), (std::vector<uint32_t>{0, 0, 640, 480}));
}

TEST_F(Tuning, WindowRowsWithVerticalSubsamplingCoverTheInputRows) {
    make_ready(640, 481, false);  // 240 analysis rows
    // The input window is in input rows, while y and height are the expected analysis rows. The
    // start is halved rounding down and the end rounding up, so a partly covered pair counts: 101
    // + 2 ends at 103, giving 50 to 52, two rows. An empty window needs its own rule, since 7 + 0
    // rounded this way would give 3 to 4, one row.
    struct Case {
        s3d_window_t input;
        uint32_t y, height;
    } cases[] = {
        {{0, 100, 640, 200}, 50, 100},  // rows 100..299 -> 50..149
        {{0, 101, 640, 2}, 50, 2},      // rows 101, 102 -> 50, 51
        {{0, 100, 640, 1}, 50, 1},
        {{0, 0, 640, 481}, 0, 241},     // the last input row is never analysed
        {{0, 7, 640, 0}, 3, 0},         // empty stays empty
    };
    for (const Case &c : cases) {
        ASSERT_EQ(s3d_set_active_analysis_window(ctx_, &c.input), S3D_SUCCESS);
        EXPECT_EQ(ctx_->window.y, c.y) << c.input.y << "+" << c.input.height;
        EXPECT_EQ(ctx_->window.height, c.height) << c.input.y << "+" << c.input.height;
        // Subsampling is vertical only, so columns pass through unhalved.
        EXPECT_EQ(ctx_->window.x, 0u);
        EXPECT_EQ(ctx_->window.width, 640u);
    }
}

TEST_F(Tuning, ResetHistoryLeavesTheFilterMemory) {
    make_ready(64, 48, true);
    // The fields are set directly, with a different number in each filter value, so that a cleared
    // or swapped one shows up.
    ctx_->range_state = S3D_RANGE_EXCEEDED;
    ctx_->shift = 3.0f;
    ctx_->prev_shift = 4.0f;
    ctx_->prev_range = 5.0f;
    EXPECT_EQ(s3d_reset_history(ctx_), S3D_SUCCESS);
    EXPECT_EQ(ctx_->range_state, S3D_RANGE_NO_HISTORY);
    // Only the range state is reset. The shift and the previous shift and range survive, so code
    // that needs them cleared cannot rely on this call.
    EXPECT_EQ(ctx_->shift, 3.0f);
    EXPECT_EQ(ctx_->prev_shift, 4.0f);
    EXPECT_EQ(ctx_->prev_range, 5.0f);
    EXPECT_EQ(ctx_->state, S3D_STATE_READY);
}

}  // namespace
