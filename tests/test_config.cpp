// Configuration: argument and size refusals, the analysis size, the
// buffers (all or none) and what a reconfiguration keeps.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "os/malloc_hook.h"
#include "parvex.h"

namespace {

// Records the size of every allocation and fails the one numbered
// `fail_at` (counted from 1; 0 fails none).
struct AllocationLog {
    // Static because the hook is a plain function pointer with no argument to carry an object. The
    // record outlives the log that made it and lasts until the next one is constructed.
    static inline std::vector<size_t> sizes;
    static inline size_t fail_at = 0;

    // Stands in for malloc while a log is alive. The size is recorded before the comparison, so
    // the first allocation sees a count of 1 and `fail_at` 0 cannot match. With `fail_at` 3 the
    // third request gets null and the fourth is served again.
    static void *hook(size_t size) {
        sizes.push_back(size);
        return sizes.size() == fail_at ? nullptr : std::malloc(size);
    }

    // Clears the previous record before the hook goes in, so counting restarts with each log.
    // Construct it right before the call under test: allocations made earlier are not counted.
    explicit AllocationLog(size_t fail = 0) {
        sizes.clear();
        fail_at = fail;
        parvex::os::set_malloc_hook(&hook);
    }
    // Removes the hook outright instead of putting back an earlier one. Two logs must therefore
    // not overlap: the inner one would end the recording of the outer.
    ~AllocationLog() { parvex::os::set_malloc_hook(nullptr); }
    AllocationLog(const AllocationLog &) = delete;
    AllocationLog &operator=(const AllocationLog &) = delete;
};

// Restores the exported defaults however a test ends.
struct DefaultsGuard {
    // The copy is taken at construction, so the guard has to be declared before a test edits the
    // defaults. Tests also read `saved` to undo one edit before making the next.
    s3d_params_t saved = s3d_default_params;
    ~DefaultsGuard() { s3d_default_params = saved; }
};

// A plausible calibration: the right camera a little rotated and offset.
const std::array<float, 12> kLeft = {1000, 0, 0, 0, 0, 1000, 0, 0, 0, 0, 1, 0};
// Three rows of four, like the left matrix. The first three columns hold the rotation and focal
// terms: 3.5 against a focal length of 1000 is a turn of about 0.0035 radians. The fourth column
// holds the offset.
const std::array<float, 12> kRight = {999.8f, -3.5f, 12.0f, -60000.0f, 3.5f, 999.9f,
                                      -2.0f,  10.0f, 0.0001f, 0.00005f, 1.0f, 0.1f};

// Gives each test its own context, created unconfigured and destroyed at the end. Destruction is
// itself checked, so a test that writes `state` by hand has to leave the context in a state that
// s3d_destroy accepts.
class Config : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so the tests can use `ctx`
    // without checking it.
    void SetUp() override { ASSERT_EQ(s3d_create(&ctx), S3D_SUCCESS); }
    void TearDown() override { EXPECT_EQ(s3d_destroy(ctx), S3D_SUCCESS); }

    // The result points at the constant matrices and owns nothing. A test that swaps in its own
    // matrix must keep that array alive until s3d_config returns.
    s3d_config_t config(uint32_t width, uint32_t height, uint32_t full_height) const {
        return {width, height, full_height, kLeft.data(), kRight.data()};
    }
    s3d_status_t configure(uint32_t width, uint32_t height, uint32_t full_height) {
        const s3d_config_t c = config(width, height, full_height);
        return s3d_config(ctx, &c);
    }
    // Copies the raw bytes of the context that come before `lock`. Comparing two copies shows a
    // change to any field in that span, even one from one NaN pattern to another; `lock` and
    // whatever follows it are left out.
    std::vector<unsigned char> snapshot() const {
        const auto *bytes = reinterpret_cast<const unsigned char *>(ctx);
        return {bytes, bytes + offsetof(s3d_context_t, lock)};
    }
    // Listed in allocation order, so an index here matches the index in `AllocationLog::sizes`: 6
    // is the histogram, 7 the match costs. A buffer added to the library needs an entry here and a
    // new value wherever the tests expect 11.
    std::array<const void *, 11> buffers() const {
        return {ctx->left_analysis, ctx->right_analysis, ctx->edge_map, ctx->key_point_map,
                ctx->edge_strength, ctx->disparities, ctx->histogram, ctx->match_costs,
                ctx->lookup_x, ctx->lookup_y, ctx->right_rectified};
    }

    s3d_context_t *ctx = nullptr;
};

TEST_F(Config, DefaultsAt640x480HalfHeight) {
    AllocationLog log;
    ASSERT_EQ(configure(640, 480, 0), S3D_SUCCESS);
    EXPECT_EQ(ctx->state, S3D_STATE_READY);
    EXPECT_EQ(ctx->input_width, 640u);
    EXPECT_EQ(ctx->input_height, 480u);
    EXPECT_EQ(ctx->analysis_width, 640u);
    EXPECT_EQ(ctx->analysis_height, 240u);
    EXPECT_EQ(ctx->window.width, 640u);
    EXPECT_EQ(ctx->window.height, 240u);
    EXPECT_EQ(ctx->window.x, 0u);
    EXPECT_EQ(ctx->window.y, 0u);
    EXPECT_EQ(ctx->subpixel_scale, 8u);
    // Eight steps per pixel over a search range of 30 pixels, plus one for the end point: 8 x 30 +
    // 1 = 241.
    EXPECT_EQ(ctx->histogram_bins, 241u);
    EXPECT_EQ(ctx->range_state, S3D_RANGE_NO_HISTORY);
    EXPECT_EQ(ctx->depth_ratio, 0.0f);
    // Relies on the context beginning with the tunable parameters in the layout of s3d_params_t. A
    // field put in front of them would break this comparison.
    EXPECT_EQ(std::memcmp(ctx, &s3d_default_params, sizeof(s3d_params_t)), 0);
    EXPECT_EQ(std::memcmp(ctx->left_projection, kLeft.data(), sizeof kLeft), 0);
    EXPECT_EQ(std::memcmp(ctx->right_projection, kRight.data(), sizeof kRight), 0);
    // The eleven buffers in their order: analysis planes, the frame-sized
    // maps and list, histogram, costs, lookup tables, rectified plane.
    const std::vector<size_t> expected = {153600, 153600, 307200, 307200, 307200, 614400,
                                          482,    120,    614400, 614400, 153600};
    // The frame has 640 x 480 = 307200 pixels and the analysis plane 640 x 240 = 153600. The
    // lookup tables take 4 bytes per analysis pixel, 614400. The histogram takes 2 bytes for each
    // of 241 bins, 482, and the costs 4 bytes for each of 30 shifts, 120.
    EXPECT_EQ(AllocationLog::sizes, expected);
    for (const void *buffer : buffers()) EXPECT_NE(buffer, nullptr);
}

TEST_F(Config, FullHeightAndOddHeights) {
    ASSERT_EQ(configure(640, 480, 1), S3D_SUCCESS);
    EXPECT_EQ(ctx->analysis_height, 480u);
    EXPECT_EQ(ctx->window.height, 480u);
    // Halving rounds down, so the odd last row is dropped: 481 / 2 = 240.
    ASSERT_EQ(configure(640, 481, 0), S3D_SUCCESS);
    EXPECT_EQ(ctx->analysis_height, 240u);
    ASSERT_EQ(configure(640, 481, 7), S3D_SUCCESS);  // any nonzero value is full height
    EXPECT_EQ(ctx->analysis_height, 481u);
}

TEST_F(Config, RectificationIsBuiltFromTheCopiedCalibration) {
    ASSERT_EQ(configure(64, 48, 1), S3D_SUCCESS);
    // Repeats the steps of the configuration through the public functions: normalisation matrix,
    // correction matrix, lookup tables. The comparisons are byte for byte, so the arguments have
    // to be the very ones the configuration uses, not merely equivalent ones.
    std::array<float, 9> norm{};
    s3d_calc_norm_corr_matrix(kLeft.data(), kRight.data(), norm.data());
    EXPECT_EQ(std::memcmp(ctx->norm_correction, norm.data(), sizeof norm), 0);

    std::array<float, 9> correction{};
    // Needs the context to be configured already; the same call is refused on an unconfigured one.
    ASSERT_EQ(s3d_get_correction_matrix(ctx, 1, 0, 64, 48, correction.data()), S3D_SUCCESS);
    EXPECT_EQ(std::memcmp(ctx->correction, correction.data(), sizeof correction), 0);

    std::vector<uint32_t> lx(64 * 48), ly(64 * 48);
    s3d_create_corr_lookup(correction.data(), 64, 48, 0, lx.data(), ly.data());
    EXPECT_EQ(std::memcmp(ctx->lookup_x, lx.data(), lx.size() * 4), 0);
    EXPECT_EQ(std::memcmp(ctx->lookup_y, ly.data(), ly.size() * 4), 0);
    // The calibration's shift of 12 units at focal length 1000 is a real one.
    EXPECT_NE(lx, std::vector<uint32_t>(lx.size(), 0));
}

TEST_F(Config, ReconfigurationReloadsDefaultsAndKeepsTheEstimateHistory) {
    // Must come first, since the test edits the exported defaults further down and any ASSERT may
    // leave early.
    DefaultsGuard guard;
    ASSERT_EQ(configure(64, 48, 1), S3D_SUCCESS);
    // What tuning leaves behind...
    const s3d_window_t window{10, 10, 3, 4};
    ASSERT_EQ(s3d_set_active_analysis_window(ctx, &window), S3D_SUCCESS);
    ASSERT_EQ(s3d_set_display_angle_of_view(ctx, 60), S3D_SUCCESS);
    ASSERT_EQ(s3d_set_display_distance(ctx, 9.0f), S3D_SUCCESS);
    ASSERT_EQ(s3d_set_acceptable_angular_disparity(ctx, 3.0f), S3D_SUCCESS);
    ASSERT_EQ(s3d_set_convergence_lpf_weight(ctx, 0.5f), S3D_SUCCESS);
    ASSERT_EQ(s3d_adjust_3d_effect(ctx, 0.0f), S3D_SUCCESS);
    // ... and what runs leave behind.
    ctx->range_state = S3D_RANGE_WITHIN;
    // Written straight into the context in place of a real run. The values are unlike what a reset
    // would give, so a field that was cleared cannot pass for one that was kept.
    ctx->depth_ratio = 0.75f;
    ctx->max_disparity = 123;
    ctx->prev_range = 4.5f;
    ctx->shift = -17.0f;
    ctx->prev_shift = -16.0f;

    // The defaults at the moment of the call count, search extents included;
    // changing them does nothing to a configured context until then.
    s3d_default_params.search_range_pos = 2;
    s3d_default_params.adjust_3d_effect = 0.25f;
    // With the edited default the count would be 257, so 241 shows that the edit has not reached
    // the context. Likewise the effect below is still the 0 set through the call, not the new
    // 0.25.
    EXPECT_EQ(ctx->histogram_bins, 241u);
    EXPECT_EQ(ctx->adjust_3d_effect, 0.0f);
    AllocationLog log;
    ASSERT_EQ(configure(32, 16, 1), S3D_SUCCESS);
    // Covers both sources at once: the tuned values are gone and the edited defaults have arrived.
    EXPECT_EQ(std::memcmp(ctx, &s3d_default_params, sizeof(s3d_params_t)), 0);
    EXPECT_EQ(ctx->window.width, 32u);
    EXPECT_EQ(ctx->window.height, 16u);
    EXPECT_EQ(ctx->window.x, 0u);
    EXPECT_EQ(ctx->window.y, 0u);
    EXPECT_EQ(ctx->range_state, S3D_RANGE_NO_HISTORY);
    EXPECT_EQ(ctx->depth_ratio, 0.0f);
    // The range is now 30 + 2 = 32 pixels, giving 8 x 32 + 1 = 257 bins. The histogram then takes
    // 2 x 257 = 514 bytes and the costs 4 x 32 = 128.
    EXPECT_EQ(ctx->histogram_bins, 257u);
    ASSERT_EQ(AllocationLog::sizes.size(), 11u);
    EXPECT_EQ(AllocationLog::sizes[6], 514u);
    EXPECT_EQ(AllocationLog::sizes[7], 128u);
    // These four survive although the range state is back to no history, so that state, not zeroed
    // values, marks the start of a new estimate.
    EXPECT_EQ(ctx->max_disparity, 123);
    EXPECT_EQ(ctx->prev_range, 4.5f);
    EXPECT_EQ(ctx->shift, -17.0f);
    EXPECT_EQ(ctx->prev_shift, -16.0f);
}

TEST_F(Config, NullArgumentsChangeNothing) {
    ASSERT_EQ(configure(64, 48, 1), S3D_SUCCESS);
    const std::vector<unsigned char> before = snapshot();
    // Differs from the configured 64 x 48 in every size, so a partly applied configuration would
    // show up in the snapshot.
    s3d_config_t c = config(32, 16, 0);
    EXPECT_EQ(s3d_config(nullptr, &c), S3D_ERROR_INVALID_PARAM);
    EXPECT_EQ(s3d_config(ctx, nullptr), S3D_ERROR_INVALID_PARAM);
    c.right_projection = nullptr;
    EXPECT_EQ(s3d_config(ctx, &c), S3D_ERROR_INVALID_PARAM);
    // Rebuilt so that the left matrix is the one null pointer in the next call.
    c = config(32, 16, 0);
    c.left_projection = nullptr;
    EXPECT_EQ(s3d_config(ctx, &c), S3D_ERROR_INVALID_PARAM);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(ctx->state, S3D_STATE_READY);
}

TEST_F(Config, RefusesSizesTheStagesCannotHandle) {
    DefaultsGuard guard;
    ASSERT_EQ(configure(64, 48, 1), S3D_SUCCESS);
    // Taken once for the whole table: no refused case may alter the context, so each is compared
    // with the same bytes.
    const std::vector<unsigned char> before = snapshot();
    struct Case {
        uint32_t width, height, full_height;
        uint16_t neg, pos;
    };
    // P is width x height and A the size of the analysis plane. For 32768 x 32769 at full height,
    // 4 x A is 4295098368, just past 2^32. For 46341 x 46341 at half height 4 x A still fits, but
    // 2 x P is 4294976562 and does not. A height of 3 halves to a single row.
    const Case refused[] = {
        {0, 480, 1, 30, 0},          // empty frame
        {640, 0, 1, 30, 0},
        {1, 480, 1, 30, 0},          // no pixel pair across
        {640, 1, 1, 30, 0},          // nor down
        {640, 3, 0, 30, 0},          // one analysis row
        {65536, 2, 1, 30, 0},        // centred coordinates are 16-bit
        {2, 65536, 1, 30, 0},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 1, 30, 0},
        {32768, 32769, 1, 30, 0},    // 4 x A wraps although width x height fits
        {46341, 46341, 0, 30, 0},    // 2 x P wraps
        {65535, 65535, 0, 30, 0},
        {64, 48, 1, 0, 0},           // no candidate shift
        {64, 48, 1, 4000, 96},       // 4096 shifts
        {64, 48, 1, 65535, 65535},
    };
    for (const Case &c : refused) {
        // The search range is not part of s3d_config_t, so the exported defaults are the way to
        // pass it in.
        s3d_default_params.search_range_neg = c.neg;
        s3d_default_params.search_range_pos = c.pos;
        AllocationLog log;
        EXPECT_EQ(configure(c.width, c.height, c.full_height), S3D_ERROR_INVALID_PARAM)
            << c.width << "x" << c.height << " R " << c.neg << "+" << c.pos;
        // An empty record means the refusal came before the first allocation, with the old buffers
        // still in place.
        EXPECT_TRUE(AllocationLog::sizes.empty());
        EXPECT_EQ(snapshot(), before);
    }
}

// A tunable default that is not a number or infinite would reach the
// estimate's filter memory; tested before anything changes.
TEST_F(Config, RefusesNonFiniteDefaults) {
    DefaultsGuard guard;
    ASSERT_EQ(configure(64, 48, 1), S3D_SUCCESS);
    const std::vector<unsigned char> before = snapshot();
    // Pointers to members let one loop spoil each float tunable in turn.
    float s3d_params_t::*const fields[] = {
        &s3d_params_t::display_distance, &s3d_params_t::acceptable_angular_disparity,
        &s3d_params_t::convergence_lpf_weight, &s3d_params_t::adjust_3d_effect};
    const float refused[] = {std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    for (float s3d_params_t::*field : fields) {
        for (float value : refused) {
            // Undoes the previous edit first, so one field at a time is bad and the refusal can be
            // put down to it.
            s3d_default_params = guard.saved;
            s3d_default_params.*field = value;
            AllocationLog log;
            EXPECT_EQ(configure(32, 16, 0), S3D_ERROR_INVALID_PARAM) << value;
            EXPECT_TRUE(AllocationLog::sizes.empty());
            EXPECT_EQ(snapshot(), before);
        }
    }
    s3d_default_params = guard.saved;
    // The check is for finite values, not for size: the largest float passes.
    s3d_default_params.display_distance = std::numeric_limits<float>::max();
    EXPECT_EQ(configure(32, 16, 0), S3D_SUCCESS);
}

// During a run the buffers belong to it: configuration is refused and changes
// nothing, whatever its arguments, once the pointers are known to be there.
TEST_F(Config, RefusedWhileARunIsInProgress) {
    DefaultsGuard guard;
    ASSERT_EQ(configure(64, 48, 1), S3D_SUCCESS);
    // The state is written by hand, with no run behind it, which makes the refusal repeatable
    // without a second thread.
    for (uint32_t state : {S3D_STATE_RUNNING, S3D_STATE_ABORTING}) {
        ctx->state = state;
        // Taken after the state is written, so that the edit itself does not count as a change.
        const std::vector<unsigned char> before = snapshot();
        AllocationLog log;
        EXPECT_EQ(configure(32, 16, 0), S3D_ERROR_INVALID_STATE) << state;
        // A zero width, and below it a default that is not a number, would each give an invalid
        // parameter on a ready context. The state error shows that the state is tested before
        // both.
        EXPECT_EQ(configure(0, 16, 0), S3D_ERROR_INVALID_STATE) << state;
        s3d_default_params.adjust_3d_effect = std::numeric_limits<float>::quiet_NaN();
        EXPECT_EQ(configure(32, 16, 0), S3D_ERROR_INVALID_STATE) << state;
        s3d_default_params = guard.saved;
        s3d_config_t c = config(32, 16, 0);
        c.left_projection = nullptr;
        // Null pointers are tested even before the state, so this answer differs from the three
        // above.
        EXPECT_EQ(s3d_config(ctx, &c), S3D_ERROR_INVALID_PARAM) << state;
        EXPECT_TRUE(AllocationLog::sizes.empty());
        EXPECT_EQ(snapshot(), before);
    }
    // Back to ready before TearDown, which expects s3d_destroy to succeed.
    ctx->state = S3D_STATE_READY;
}

TEST_F(Config, AcceptsTheSmallestAndLargestSides) {
    DefaultsGuard guard;
    struct Case {
        uint32_t width, height, full_height;
        uint16_t neg, pos;
    };
    // The near side of the refused limits: heights 4 and 5 both halve to the minimum of 2 rows,
    // 65535 is the longest side, and 4000 + 95 = 4095 shifts is one below the refused 4096.
    const Case accepted[] = {
        {2, 2, 1, 30, 0},  {2, 4, 0, 30, 0}, {2, 5, 0, 30, 0}, {65535, 2, 1, 30, 0},
        {2, 65535, 1, 30, 0}, {8, 8, 1, 1, 0}, {8, 8, 1, 0, 1},  {8, 8, 1, 4000, 95},
    };
    for (const Case &c : accepted) {
        s3d_default_params.search_range_neg = c.neg;
        s3d_default_params.search_range_pos = c.pos;
        EXPECT_EQ(configure(c.width, c.height, c.full_height), S3D_SUCCESS)
            << c.width << "x" << c.height << " R " << c.neg << "+" << c.pos;
        // For the widest range this is 8 x 4095 + 1 = 32761.
        EXPECT_EQ(ctx->histogram_bins, 8u * (c.neg + c.pos) + 1);
        // The tables stay inside the plane, so a warp reads nothing outside it.
        const size_t entries = size_t{ctx->analysis_width} * ctx->analysis_height;
        // Entries count sixteenths of a pixel. At width 8 the limit is 16 x 6 = 96, which is
        // column 6 and leaves column 7 as its right-hand neighbour. At width 2 every entry has to
        // be 0.
        for (size_t i = 0; i < entries; ++i) {
            ASSERT_LE(ctx->lookup_x[i], 16 * (ctx->analysis_width - 2));
            ASSERT_LE(ctx->lookup_y[i], 16 * (ctx->analysis_height - 2));
        }
        // No result is compared; running the warp over the real buffers lets a memory checker see
        // any access outside them.
        s3d_corr_analysis_img(ctx->right_analysis, ctx->analysis_width, ctx->analysis_height,
                              ctx->lookup_x, ctx->lookup_y, ctx->right_rectified);
    }
}

TEST_F(Config, FailedAllocationLeavesNoBuffersAndAnUnconfiguredContext) {
    for (size_t fail = 1; fail <= 11; ++fail) {
        // Each pass starts from a configured context, because the failure in the pass before left
        // it without buffers.
        ASSERT_EQ(configure(64, 48, 1), S3D_SUCCESS);
        ctx->range_state = S3D_RANGE_WITHIN;
        ctx->depth_ratio = 0.25f;
        const uint32_t bins = ctx->histogram_bins;
        {
            // The inner scope removes the hook before the next pass configures again.
            AllocationLog log(fail);
            EXPECT_EQ(configure(32, 20, 0), S3D_ERROR_NO_MEMORY) << "allocation " << fail;
            // Holds even when the first allocation fails: the outcome is judged after all eleven
            // requests, not at the first null.
            EXPECT_EQ(AllocationLog::sizes.size(), 11u);  // every one was tried
        }
        EXPECT_EQ(ctx->state, S3D_STATE_UNCONFIGURED);
        for (const void *buffer : buffers()) EXPECT_EQ(buffer, nullptr);
        // The new size and window are in place; the result fields are not reset.
        EXPECT_EQ(ctx->input_width, 32u);
        EXPECT_EQ(ctx->analysis_height, 10u);
        EXPECT_EQ(ctx->window.height, 10u);
        EXPECT_EQ(ctx->histogram_bins, bins);
        EXPECT_EQ(ctx->range_state, S3D_RANGE_WITHIN);
        EXPECT_EQ(ctx->depth_ratio, 0.25f);
        // The correction matrix needs a ready context.
        float out[9] = {};
        EXPECT_EQ(s3d_get_correction_matrix(ctx, 1, 0, 32, 10, out), S3D_ERROR_INVALID_STATE);
    }
    // The same context recovers through a plain configuration, with no need to destroy and
    // recreate it.
    ASSERT_EQ(configure(32, 20, 0), S3D_SUCCESS);
    for (const void *buffer : buffers()) EXPECT_NE(buffer, nullptr);
}

TEST_F(Config, DegenerateCalibrationStillConfigures) {
    // Singular left block: norm_correction keeps the previous matrix.
    ASSERT_EQ(configure(64, 48, 1), S3D_SUCCESS);
    std::array<float, 9> previous;
    std::memcpy(previous.data(), ctx->norm_correction, sizeof previous);
    std::array<float, 12> singular = kLeft;
    // A zero first row in the left 3 x 3 block leaves it without an inverse.
    singular[0] = singular[1] = singular[2] = 0.0f;
    s3d_config_t c = config(64, 48, 1);
    c.left_projection = singular.data();
    ASSERT_EQ(s3d_config(ctx, &c), S3D_SUCCESS);
    EXPECT_EQ(std::memcmp(ctx->norm_correction, previous.data(), sizeof previous), 0);

    // All-zero matrices: not-a-number all the way, lookup entries of 0.
    const std::array<float, 12> zero{};
    c.left_projection = zero.data();
    c.right_projection = zero.data();
    ASSERT_EQ(s3d_config(ctx, &c), S3D_SUCCESS);
    for (size_t i = 0; i < 64 * 48; ++i) {
        ASSERT_EQ(ctx->lookup_x[i], 0u);
        ASSERT_EQ(ctx->lookup_y[i], 0u);
    }
}

// Halfway through a configuration (its sixth allocation, five buffers held)
// every call that would meet its buffers or fields is refused, changing
// nothing; the configuration then completes as if alone.
TEST_F(Config, AContextBeingConfiguredRefusesWhatWouldMeetItsBuffers) {
    ASSERT_EQ(configure(32, 20, 0), S3D_SUCCESS);
    // Static because the hook takes no context argument and a local struct cannot use the
    // automatic variables of the function around it. They keep their values if the test is
    // repeated in one process, hence the resets below.
    static s3d_context_t *target;
    static s3d_config_t other;
    static std::vector<std::string> wrong;
    static size_t allocations;
    target = ctx;
    other = config(48, 32, 1);
    wrong.clear();
    allocations = 0;

    struct Hook {
        static void *allocate(size_t size) {
            // The counter passes 6 once, so the probe runs once. An allocation made by a call
            // inside the probe would come back through this hook and raise the final count.
            if (++allocations == 6) probe();
            return std::malloc(size);
        }
        static void probe() {
            s3d_context_t *c = target;
            // The call returns no status here, so the check is whether the first buffer's pointer
            // is still in place.
            const uint8_t *held = c->left_analysis;
            s3d_free_internal_buffers(c);
            if (c->left_analysis != held) wrong.push_back("s3d_free_internal_buffers released");

            std::vector<uint8_t> plane(64 * 48);
            uint32_t range = 0;
            float shift = 0, ratio = 0, matrix[9] = {};
            const s3d_window_t window{0, 0, 16, 16};
            struct Case {
                const char *call;
                s3d_status_t status, expected;
            };
            // The calls run while this array is being initialised, in the order written.
            // s3d_destroy stands last, so no later entry would use the context if it were released
            // by mistake.
            const Case cases[] = {
                {"s3d_config", s3d_config(c, &other), S3D_ERROR_INVALID_STATE},
                {"s3d_run_convergence",
                 s3d_run_convergence(c, plane.data(), 64, plane.data(), 64, &range, &shift, &ratio),
                 S3D_ERROR_INVALID_STATE},
                {"s3d_set_display_angle_of_view", s3d_set_display_angle_of_view(c, 40),
                 S3D_ERROR_INVALID_STATE},
                {"s3d_set_display_distance", s3d_set_display_distance(c, 3),
                 S3D_ERROR_INVALID_STATE},
                {"s3d_set_acceptable_angular_disparity", s3d_set_acceptable_angular_disparity(c, 1),
                 S3D_ERROR_INVALID_STATE},
                {"s3d_set_convergence_lpf_weight", s3d_set_convergence_lpf_weight(c, 0.5f),
                 S3D_ERROR_INVALID_STATE},
                {"s3d_adjust_3d_effect", s3d_adjust_3d_effect(c, 0.25f), S3D_ERROR_INVALID_STATE},
                {"s3d_set_active_analysis_window", s3d_set_active_analysis_window(c, &window),
                 S3D_ERROR_INVALID_STATE},
                {"s3d_get_correction_matrix", s3d_get_correction_matrix(c, 1, 0, 64, 48, matrix),
                 S3D_ERROR_INVALID_STATE},
                {"s3d_abort", s3d_abort(c), S3D_ERROR_NOT_RUNNING},
                // The history is the context's alone, not the configuration's.
                {"s3d_reset_history", s3d_reset_history(c), S3D_SUCCESS},
                {"s3d_destroy", s3d_destroy(c), S3D_ERROR_INVALID_STATE},
            };
            // Mismatches are gathered as text and reported once the configuration has returned and
            // the hook is gone.
            for (const Case &k : cases) {
                if (k.status != k.expected) {
                    wrong.push_back(std::string(k.call) + " answered " + std::to_string(k.status));
                }
            }
        }
    };
    {
        parvex::os::set_malloc_hook(&Hook::allocate);
        // The status is held in a variable so that the hook is removed before anything is checked.
        // s3d_create further down would otherwise run with it still installed.
        const s3d_status_t status = configure(64, 48, 1);
        parvex::os::set_malloc_hook(nullptr);
        EXPECT_EQ(status, S3D_SUCCESS);
    }
    for (const std::string &w : wrong) ADD_FAILURE() << w;
    EXPECT_EQ(allocations, 11u);  // the refused configuration took nothing

    // The context is the one a configuration alone gives.
    EXPECT_EQ(ctx->state, S3D_STATE_READY);
    for (const void *buffer : buffers()) EXPECT_NE(buffer, nullptr);
    // Serves as the reference: a context configured once with the same arguments and no calls in
    // between.
    s3d_context_t *fresh = nullptr;
    ASSERT_EQ(s3d_create(&fresh), S3D_SUCCESS);
    const s3d_config_t c = config(64, 48, 1);
    ASSERT_EQ(s3d_config(fresh, &c), S3D_SUCCESS);
    EXPECT_EQ(std::memcmp(ctx->lookup_x, fresh->lookup_x, 64 * 48 * 4), 0);
    EXPECT_EQ(std::memcmp(ctx->lookup_y, fresh->lookup_y, 64 * 48 * 4), 0);
    EXPECT_EQ(std::memcmp(ctx->correction, fresh->correction, sizeof ctx->correction), 0);
    // The refused inner configuration asked for a height of 32, so 48 shows that none of it took
    // hold. The angle of view is compared because the probe tried to set it to 40.
    EXPECT_EQ(ctx->window.height, 48u);
    EXPECT_EQ(ctx->display_angle_of_view, fresh->display_angle_of_view);
    EXPECT_EQ(s3d_destroy(fresh), S3D_SUCCESS);
}

TEST(CalculateSubsampling, HalvesTheHeightUnlessFullHeight) {
    // A zeroed struct is enough, as the function works from the size fields and `full_height`,
    // which starts at 0 here.
    s3d_context_t ctx{};
    ctx.input_width = 641;
    ctx.input_height = 481;
    s3d_calculate_subsampling(&ctx);
    EXPECT_EQ(ctx.analysis_width, 641u);
    EXPECT_EQ(ctx.analysis_height, 240u);
    ctx.full_height = 1;
    // Works from the input height again, not from the 240 left by the first call, so repeating it
    // does not halve twice.
    s3d_calculate_subsampling(&ctx);
    EXPECT_EQ(ctx.analysis_height, 481u);
    s3d_calculate_subsampling(nullptr);  // nothing to do
}

}  // namespace
