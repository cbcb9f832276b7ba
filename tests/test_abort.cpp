// The abort handshake, alone and against a run on another thread, the calls
// that a run refuses while it is in progress, and runs on independent
// contexts in parallel. This program also runs under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "parvex.h"
#include "scene.h"
#include "support/log_capture.h"
#include "support/run_hook.h"
#include "support/stereo.h"

namespace {

using parvex::test::Context;
using parvex::test::LogCapture;
using parvex::test::RunResult;
using parvex::test::ScopedRunHook;
using parvex::test::configure_for;
using parvex::test::locked_state;
using parvex::test::run_on;
namespace scene = parvex::scene;

TEST(Abort, WithoutARunInProgress) {
    EXPECT_EQ(s3d_abort(nullptr), S3D_ERROR_INVALID_PARAM);
    Context ctx;
    EXPECT_EQ(s3d_abort(ctx.get()), S3D_ERROR_NOT_RUNNING);
    EXPECT_EQ(ctx->state, S3D_STATE_UNCONFIGURED);
    ctx->state = S3D_STATE_READY;
    EXPECT_EQ(s3d_abort(ctx.get()), S3D_ERROR_NOT_RUNNING);
    EXPECT_EQ(ctx->state, S3D_STATE_READY);
}

TEST(Abort, CheckpointConsumesOnlyARequest) {
    Context ctx;
    struct Case {
        uint32_t before;
        int result;
        uint32_t after;
    } cases[] = {
        {S3D_STATE_UNCONFIGURED, 0, S3D_STATE_UNCONFIGURED},
        {S3D_STATE_READY, 0, S3D_STATE_READY},
        {S3D_STATE_RUNNING, 0, S3D_STATE_RUNNING},
        {S3D_STATE_ABORTING, 1, S3D_STATE_READY},
    };
    for (const Case &c : cases) {
        ctx->state = c.before;
        EXPECT_EQ(s3d_process_abort(ctx.get()), c.result) << c.before;
        EXPECT_EQ(ctx->state, c.after) << c.before;
    }
    // Requests during a run: the first marks it, a second changes nothing.
    ctx->state = S3D_STATE_RUNNING;
    EXPECT_EQ(s3d_abort(ctx.get()), S3D_SUCCESS);
    EXPECT_EQ(ctx->state, S3D_STATE_ABORTING);
    EXPECT_EQ(s3d_abort(ctx.get()), S3D_SUCCESS);
    EXPECT_EQ(ctx->state, S3D_STATE_ABORTING);
    EXPECT_EQ(s3d_process_abort(ctx.get()), 1);
    EXPECT_EQ(s3d_process_abort(ctx.get()), 0);
    EXPECT_EQ(ctx->state, S3D_STATE_READY);
}

// The estimate's fields, which an aborted run must leave alone.
struct History {
    uint32_t range_state;
    float shift, prev_shift, prev_range, depth_ratio;
    int32_t max_disparity;
    bool operator==(const History &o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};
History history(const s3d_context_t *ctx) {
    History h;
    std::memset(&h, 0, sizeof h);
    h.range_state = ctx->range_state;
    h.shift = ctx->shift;
    h.prev_shift = ctx->prev_shift;
    h.prev_range = ctx->prev_range;
    h.depth_ratio = ctx->depth_ratio;
    h.max_disparity = ctx->max_disparity;
    return h;
}

// Every byte of the context before its lock.
std::vector<unsigned char> snapshot(const s3d_context_t *ctx) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(ctx);
    return {bytes, bytes + offsetof(s3d_context_t, lock)};
}

// An abort requested from another thread while the run is held at each of
// its checkpoints in turn: the run stops there, writes no result and keeps
// the estimate's memory, and the next run gives what an undisturbed context
// gives.
TEST(Abort, FromAnotherThreadAtEveryCheckpoint) {
    const scene::Scene s = scene::render(scene::demo_layout(320, 240, 11));
    Context ctx;
    Context reference;
    ASSERT_EQ(configure_for(ctx.get(), s, 1), S3D_SUCCESS);
    ASSERT_EQ(configure_for(reference.get(), s, 1), S3D_SUCCESS);
    LogCapture log;

    // One completed frame first, so that there is history to keep.
    ASSERT_EQ(run_on(ctx.get(), s).status, S3D_SUCCESS);
    ASSERT_EQ(run_on(reference.get(), s).status, S3D_SUCCESS);

    for (int checkpoint = 1; checkpoint <= 5; ++checkpoint) {
        SCOPED_TRACE(checkpoint);
        const History kept = history(ctx.get());
        s3d_status_t first = S3D_ERROR_GENERAL;
        s3d_status_t second = S3D_ERROR_GENERAL;
        uint32_t state_after_requests = 0;
        int positions_reached = 0;
        RunResult r;
        {
            ScopedRunHook hook([&](s3d_context_t *c, int position) {
                ++positions_reached;
                if (position != checkpoint) return;
                std::thread aborter([&] {
                    first = s3d_abort(c);
                    second = s3d_abort(c);  // a second request changes nothing
                    state_after_requests = locked_state(c);
                });
                aborter.join();
            });
            r = run_on(ctx.get(), s);
        }
        EXPECT_EQ(first, S3D_SUCCESS);
        EXPECT_EQ(second, S3D_SUCCESS);
        EXPECT_EQ(state_after_requests, S3D_STATE_ABORTING);
        ASSERT_EQ(r.status, S3D_ERROR_ABORTED);
        EXPECT_EQ(positions_reached, checkpoint);  // stopped at that checkpoint
        EXPECT_EQ(locked_state(ctx.get()), S3D_STATE_READY);
        EXPECT_EQ(r.range_state, 0xDEADu);
        EXPECT_EQ(r.shift, -12345.0f);
        EXPECT_EQ(r.ratio, -12345.0f);
        EXPECT_TRUE(history(ctx.get()) == kept);
        EXPECT_EQ(s3d_abort(ctx.get()), S3D_ERROR_NOT_RUNNING);

        const RunResult after = run_on(ctx.get(), s);
        const RunResult expected = run_on(reference.get(), s);
        ASSERT_EQ(after.status, S3D_SUCCESS);
        EXPECT_EQ(after.range_state, expected.range_state);
        EXPECT_EQ(after.shift, expected.shift);
        EXPECT_EQ(after.ratio, expected.ratio);
    }
}

// A request made from another thread after the last checkpoint, while the
// estimate's results are about to be written, comes too late: the run
// completes, writes its results and its final transition discards it.
TEST(Abort, RequestAfterTheLastCheckpointIsDiscarded) {
    const scene::Scene s = scene::render(scene::demo_layout(320, 240, 12));
    Context ctx;
    ASSERT_EQ(configure_for(ctx.get(), s, 1), S3D_SUCCESS);
    LogCapture log;
    s3d_status_t late = S3D_ERROR_GENERAL;
    uint32_t state_seen = 0;
    RunResult r;
    {
        ScopedRunHook hook([&](s3d_context_t *c, int position) {
            if (position != parvex::engine::kLastRunHookPosition) return;
            std::thread aborter([&] {
                late = s3d_abort(c);
                state_seen = locked_state(c);
            });
            aborter.join();
        });
        r = run_on(ctx.get(), s);
    }
    EXPECT_EQ(late, S3D_SUCCESS);
    EXPECT_EQ(state_seen, S3D_STATE_ABORTING);
    ASSERT_EQ(r.status, S3D_SUCCESS);
    EXPECT_EQ(r.range_state, ctx->range_state);
    EXPECT_EQ(r.shift, ctx->shift / 8.0f);
    EXPECT_EQ(r.ratio, ctx->depth_ratio);
    EXPECT_EQ(locked_state(ctx.get()), S3D_STATE_READY);
    EXPECT_EQ(s3d_process_abort(ctx.get()), 0);
}

// Configuration, buffer release, destruction, the setters and the history
// reset must not overlap a run. Called from another thread while the run is
// held at any point (RUNNING, or ABORTING after a request), each answers
// S3D_ERROR_INVALID_STATE and changes nothing; the run goes on undisturbed.
TEST(Abort, CallsThatMustNotOverlapARunAreRefusedDuringOne) {
    const scene::Scene s = scene::render(scene::demo_layout(320, 240, 13));
    const scene::Scene other = scene::render(scene::demo_layout(160, 120, 14));
    Context ctx;
    Context reference;
    ASSERT_EQ(configure_for(ctx.get(), s, 1), S3D_SUCCESS);
    ASSERT_EQ(configure_for(reference.get(), s, 1), S3D_SUCCESS);
    LogCapture log;
    s3d_config_t config{};
    config.width = other.width;
    config.height = other.height;
    config.left_projection = other.left_projection.data();
    config.right_projection = other.right_projection.data();
    const s3d_window_t window{0, 0, 16, 16};

    for (const bool aborting : {false, true}) {
        for (int position = 1; position <= parvex::engine::kLastRunHookPosition; ++position) {
            SCOPED_TRACE(testing::Message() << "position " << position << " aborting " << aborting);
            std::vector<s3d_status_t> answers;
            bool unchanged = false;
            RunResult r;
            {
                ScopedRunHook hook([&](s3d_context_t *c, int at) {
                    if (at != position) return;
                    std::thread meddler([&] {
                        if (aborting) s3d_abort(c);
                        const std::vector<unsigned char> before = snapshot(c);
                        answers = {s3d_config(c, &config),
                                   s3d_set_display_angle_of_view(c, 40),
                                   s3d_set_display_distance(c, 3.0f),
                                   s3d_set_acceptable_angular_disparity(c, 1.0f),
                                   s3d_set_convergence_lpf_weight(c, 0.5f),
                                   s3d_adjust_3d_effect(c, 0.25f),
                                   s3d_set_active_analysis_window(c, &window),
                                   s3d_reset_history(c)};
                        s3d_free_internal_buffers(c);
                        answers.push_back(s3d_destroy(c));
                        unchanged = snapshot(c) == before;
                    });
                    meddler.join();
                });
                r = run_on(ctx.get(), s);
            }
            EXPECT_EQ(answers, std::vector<s3d_status_t>(9, S3D_ERROR_INVALID_STATE));
            EXPECT_TRUE(unchanged);
            const RunResult expected = run_on(reference.get(), s);
            if (aborting && position < parvex::engine::kLastRunHookPosition) {
                EXPECT_EQ(r.status, S3D_ERROR_ABORTED);
                ASSERT_EQ(run_on(ctx.get(), s).status, S3D_SUCCESS);  // keeps step with reference
            } else {
                ASSERT_EQ(r.status, S3D_SUCCESS);
                EXPECT_EQ(r.range_state, expected.range_state);
                EXPECT_EQ(r.shift, expected.shift);
                EXPECT_EQ(r.ratio, expected.ratio);
            }
            EXPECT_EQ(locked_state(ctx.get()), S3D_STATE_READY);
        }
    }
}

TEST(Abort, IndependentContextsRunInParallel) {
    const scene::Scene a = scene::render(scene::demo_layout(320, 240, 21));
    const scene::Scene b = scene::render(scene::high_texture_layout(320, 240, 22));
    RunResult sequential[2];
    {
        Context ca;
        Context cb;
        ASSERT_EQ(configure_for(ca.get(), a, 1), S3D_SUCCESS);
        ASSERT_EQ(configure_for(cb.get(), b, 0), S3D_SUCCESS);
        LogCapture log;
        sequential[0] = run_on(ca.get(), a);
        sequential[1] = run_on(cb.get(), b);
    }
    Context ca;
    Context cb;
    ASSERT_EQ(configure_for(ca.get(), a, 1), S3D_SUCCESS);
    ASSERT_EQ(configure_for(cb.get(), b, 0), S3D_SUCCESS);
    RunResult parallel[2];
    LogCapture log;
    std::thread ta([&] { parallel[0] = run_on(ca.get(), a); });
    std::thread tb([&] { parallel[1] = run_on(cb.get(), b); });
    ta.join();
    tb.join();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(parallel[i].status, S3D_SUCCESS);
        EXPECT_EQ(parallel[i].range_state, sequential[i].range_state);
        EXPECT_EQ(parallel[i].shift, sequential[i].shift);
        EXPECT_EQ(parallel[i].ratio, sequential[i].ratio);
    }
}

}  // namespace
