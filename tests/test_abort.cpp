// The abort handshake, alone and against a run on another thread, and runs on
// independent contexts in parallel. This program also runs under
// ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#if !defined(PARVEX_LOG_STDERR)
#include <android/log.h>
#endif

#include "parvex.h"
#include "scene.h"
#include "support/log_capture.h"
#include "support/stereo.h"

namespace {

using parvex::test::Context;
using parvex::test::LogCapture;
using parvex::test::RunResult;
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

// Holds the run inside its first stage, deterministically: the left plane
// lives in pages that are unreadable at first, the run's row copy faults on
// them, and the fault handler keeps the run thread there until the other
// thread has made its requests. Then the pages are made readable and the copy
// goes on.
class StageGate {
public:
    explicit StageGate(const std::vector<uint8_t> &plane) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_ = (plane.size() + page - 1) / page * page;
        void *mapping = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) return;
        pages_ = static_cast<uint8_t *>(mapping);
        std::memcpy(pages_, plane.data(), plane.size());
        sem_init(&reached_, 0, 0);
        sem_init(&release_, 0, 0);
        struct sigaction action {};
        action.sa_sigaction = &StageGate::on_fault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        active_ = this;
        sigaction(SIGSEGV, &action, &previous_);
        mprotect(pages_, size_, PROT_NONE);
    }
    ~StageGate() {
        sigaction(SIGSEGV, &previous_, nullptr);
        active_ = nullptr;
        if (pages_ != nullptr) munmap(pages_, size_);
        sem_destroy(&reached_);
        sem_destroy(&release_);
    }
    StageGate(const StageGate &) = delete;
    StageGate &operator=(const StageGate &) = delete;

    const uint8_t *plane() const { return pages_; }
    bool ok() const { return pages_ != nullptr; }
    // For the other thread: wait until the run is held, then let it go on.
    void wait_until_held() {
        while (sem_wait(&reached_) != 0) {
        }
    }
    void release() { sem_post(&release_); }

private:
    static void on_fault(int, siginfo_t *info, void *) {
        StageGate *gate = active_;
        const auto *address = static_cast<const uint8_t *>(info->si_addr);
        if (gate == nullptr || address < gate->pages_ || address >= gate->pages_ + gate->size_) {
            // Not ours: put the previous handler back; the access faults again.
            sigaction(SIGSEGV, gate != nullptr ? &gate->previous_ : nullptr, nullptr);
            return;
        }
        sem_post(&gate->reached_);
        while (sem_wait(&gate->release_) != 0) {
        }
        mprotect(gate->pages_, gate->size_, PROT_READ | PROT_WRITE);
    }

    static inline StageGate *active_ = nullptr;
    uint8_t *pages_ = nullptr;
    size_t size_ = 0;
    sem_t reached_;
    sem_t release_;
    struct sigaction previous_ {};
};

TEST(Abort, FromAnotherThreadDuringARun) {
    const scene::Scene s = scene::render(scene::demo_layout(320, 240, 11));
    Context ctx;
    Context reference;
    ASSERT_EQ(configure_for(ctx.get(), s, 1), S3D_SUCCESS);
    ASSERT_EQ(configure_for(reference.get(), s, 1), S3D_SUCCESS);
    LogCapture log;

    // One completed frame first, so that there is history to keep.
    ASSERT_EQ(run_on(ctx.get(), s).status, S3D_SUCCESS);
    ASSERT_EQ(run_on(reference.get(), s).status, S3D_SUCCESS);
    const History kept = history(ctx.get());

    StageGate gate(s.left);
    ASSERT_TRUE(gate.ok());
    s3d_status_t first = S3D_ERROR_GENERAL;
    s3d_status_t second = S3D_ERROR_GENERAL;
    uint32_t state_after_requests = 0;
    std::thread aborter([&] {
        gate.wait_until_held();
        first = s3d_abort(ctx.get());
        second = s3d_abort(ctx.get());  // a second request changes nothing
        state_after_requests = locked_state(ctx.get());
        gate.release();
    });
    RunResult r;
    r.status = s3d_run_convergence(ctx.get(), gate.plane(), s.width, s.right.data(), s.width,
                                   &r.range_state, &r.shift, &r.ratio);
    aborter.join();

    EXPECT_EQ(first, S3D_SUCCESS);
    EXPECT_EQ(second, S3D_SUCCESS);
    EXPECT_EQ(state_after_requests, S3D_STATE_ABORTING);
    ASSERT_EQ(r.status, S3D_ERROR_ABORTED);
    EXPECT_EQ(locked_state(ctx.get()), S3D_STATE_READY);
    EXPECT_EQ(r.range_state, 0xDEADu);
    EXPECT_EQ(r.shift, -12345.0f);
    EXPECT_EQ(r.ratio, -12345.0f);
    EXPECT_TRUE(history(ctx.get()) == kept);
    EXPECT_EQ(s3d_abort(ctx.get()), S3D_ERROR_NOT_RUNNING);

    // The next run completes and gives what an undisturbed context gives.
    const RunResult after = run_on(ctx.get(), s);
    const RunResult expected = run_on(reference.get(), s);
    ASSERT_EQ(after.status, S3D_SUCCESS);
    EXPECT_EQ(after.range_state, expected.range_state);
    EXPECT_EQ(after.shift, expected.shift);
    EXPECT_EQ(after.ratio, expected.ratio);
}

#if !defined(PARVEX_LOG_STDERR)
// The estimate's trace line is written after the last checkpoint: a request
// made from another thread while it is written comes too late. The run
// completes, writes its results and its final transition discards the request.
std::function<void()> g_on_log;
void hook_logger(const struct __android_logger_data *, const char *) {
    if (g_on_log) g_on_log();
}

TEST(Abort, RequestAfterTheLastCheckpointIsDiscarded) {
    const scene::Scene s = scene::render(scene::demo_layout(320, 240, 12));
    Context ctx;
    ASSERT_EQ(configure_for(ctx.get(), s, 1), S3D_SUCCESS);
    s3d_status_t late = S3D_ERROR_GENERAL;
    uint32_t state_seen = 0;
    g_on_log = [&] {
        std::thread aborter([&] {
            late = s3d_abort(ctx.get());
            state_seen = locked_state(ctx.get());
        });
        aborter.join();
    };
    __android_log_set_logger(hook_logger);
    const RunResult r = run_on(ctx.get(), s);
    __android_log_set_logger(__android_log_stderr_logger);
    g_on_log = nullptr;

    EXPECT_EQ(late, S3D_SUCCESS);
    EXPECT_EQ(state_seen, S3D_STATE_ABORTING);
    ASSERT_EQ(r.status, S3D_SUCCESS);
    EXPECT_EQ(r.range_state, ctx->range_state);
    EXPECT_EQ(r.shift, ctx->shift / 8.0f);
    EXPECT_EQ(r.ratio, ctx->depth_ratio);
    EXPECT_EQ(locked_state(ctx.get()), S3D_STATE_READY);
    EXPECT_EQ(s3d_process_abort(ctx.get()), 0);
}
#endif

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
