// The abort handshake, alone and against a run on another thread, and runs on
// independent contexts in parallel. This program also runs under
// ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "parvex.h"
#include "scene.h"
#include "support/log_capture.h"
#include "support/stereo.h"

namespace {

using parvex::test::Context;
using parvex::test::LogCapture;
using parvex::test::RunResult;
using parvex::test::configure_for;
using parvex::test::run_on;
namespace scene = parvex::scene;

uint32_t locked_state(s3d_context_t *ctx) {
    lib3d_os_mutex_lock(&ctx->lock);
    const uint32_t state = ctx->state;
    lib3d_os_mutex_unlock(&ctx->lock);
    return state;
}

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

TEST(Abort, FromAnotherThreadDuringARun) {
    const scene::Scene s = scene::render(scene::demo_spec(480, 320, 11));
    Context ctx;
    Context reference;
    ASSERT_EQ(configure_for(ctx.get(), s, 1), S3D_SUCCESS);
    ASSERT_EQ(configure_for(reference.get(), s, 1), S3D_SUCCESS);
    LogCapture log;

    // One completed frame first, so that there is history to keep.
    ASSERT_EQ(run_on(ctx.get(), s).status, S3D_SUCCESS);
    ASSERT_EQ(run_on(reference.get(), s).status, S3D_SUCCESS);
    const History kept = history(ctx.get());

    // The abort wins unless the whole run slipped past its last checkpoint
    // before the watcher was scheduled; a few attempts make that moot.
    bool aborted = false;
    for (int attempt = 0; attempt < 10 && !aborted; ++attempt) {
        std::atomic<bool> done{false};
        s3d_status_t first = S3D_ERROR_GENERAL;
        s3d_status_t second = S3D_ERROR_GENERAL;
        std::thread watcher([&] {
            while (!done.load() && locked_state(ctx.get()) != S3D_STATE_RUNNING) {
                std::this_thread::yield();
            }
            if (done.load()) return;
            first = s3d_abort(ctx.get());
            second = s3d_abort(ctx.get());
        });
        RunResult r = run_on(ctx.get(), s);
        done.store(true);
        watcher.join();
        ASSERT_EQ(locked_state(ctx.get()), S3D_STATE_READY);
        if (r.status == S3D_SUCCESS) {
            // Completed first: the late request was discarded, results written.
            ASSERT_EQ(r.range_state, ctx->range_state);
            continue;
        }
        ASSERT_EQ(r.status, S3D_ERROR_ABORTED);
        aborted = true;
        EXPECT_EQ(first, S3D_SUCCESS);
        EXPECT_EQ(second, S3D_SUCCESS);
        EXPECT_EQ(r.range_state, 0xDEADu);
        EXPECT_EQ(r.shift, -12345.0f);
        EXPECT_EQ(r.ratio, -12345.0f);
        EXPECT_TRUE(history(ctx.get()) == kept);
    }
    ASSERT_TRUE(aborted);

    // The next run completes and gives what an undisturbed context gives.
    const RunResult after = run_on(ctx.get(), s);
    const RunResult expected = run_on(reference.get(), s);
    ASSERT_EQ(after.status, S3D_SUCCESS);
    EXPECT_EQ(after.range_state, expected.range_state);
    EXPECT_EQ(after.shift, expected.shift);
    EXPECT_EQ(after.ratio, expected.ratio);
}

TEST(Abort, IndependentContextsRunInParallel) {
    const scene::Scene a = scene::render(scene::demo_spec(320, 240, 21));
    const scene::Scene b = scene::render(scene::high_texture_spec(320, 240, 22));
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
