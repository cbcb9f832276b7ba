// Concurrency under load: several contexts running on several threads at
// once, and one context whose runs meet abort requests from another thread at
// random moments, many times over; configurations racing one another and
// buffer releases. Bounded in count and in time. This program also runs
// under AddressSanitizer and ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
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
using Clock = std::chrono::steady_clock;

bool same(const RunResult &a, const RunResult &b) {
    return a.status == b.status && a.range_state == b.range_state &&
           std::memcmp(&a.shift, &b.shift, sizeof a.shift) == 0 &&
           std::memcmp(&a.ratio, &b.ratio, sizeof a.ratio) == 0;
}

// Each thread drives its own context through its own frames; the results
// must be those of the same frames run one after another on one thread.
TEST(Stress, IndependentContextsOnSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr int kFrames = 12;
    std::vector<scene::Scene> scenes;
    for (int t = 0; t < kThreads; ++t) {
        scene::Layout layout = t % 2 ? scene::high_texture_layout(192, 128, 40 + t)
                                 : scene::demo_layout(160 + 16 * t, 120, 40 + t);
        scenes.push_back(scene::render(layout));
    }
    LogCapture log;  // keeps the per-frame traces off the console

    std::vector<std::vector<RunResult>> expected(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        Context ctx;
        ASSERT_EQ(configure_for(ctx.get(), scenes[t], t % 2), S3D_SUCCESS);
        for (int f = 0; f < kFrames; ++f) expected[t].push_back(run_on(ctx.get(), scenes[t]));
    }

    std::vector<std::vector<RunResult>> got(kThreads);
    std::vector<s3d_status_t> configured(kThreads, S3D_ERROR_GENERAL);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Context ctx;
            configured[t] = configure_for(ctx.get(), scenes[t], t % 2);
            // Start together, so that the runs really overlap.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            for (int f = 0; f < kFrames; ++f) got[t].push_back(run_on(ctx.get(), scenes[t]));
        });
    }
    for (std::thread &th : threads) th.join();

    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(configured[t], S3D_SUCCESS) << t;
        ASSERT_EQ(got[t].size(), expected[t].size());
        for (int f = 0; f < kFrames; ++f) {
            EXPECT_EQ(got[t][f].status, S3D_SUCCESS);
            EXPECT_TRUE(same(got[t][f], expected[t][f])) << "thread " << t << " frame " << f;
        }
    }
}

// The estimate's memory, which an aborted run must leave alone.
struct History {
    uint32_t range_state;
    float shift, prev_shift, prev_range, depth_ratio;
    int32_t max_disparity;
};
History history(const s3d_context_t *ctx) {
    return {ctx->range_state, ctx->shift,       ctx->prev_shift,
            ctx->prev_range,  ctx->depth_ratio, ctx->max_disparity};
}
bool same(const History &a, const History &b) {
    return a.range_state == b.range_state && a.max_disparity == b.max_disparity &&
           std::memcmp(&a.shift, &b.shift, sizeof a.shift) == 0 &&
           std::memcmp(&a.prev_shift, &b.prev_shift, sizeof a.prev_shift) == 0 &&
           std::memcmp(&a.prev_range, &b.prev_range, sizeof a.prev_range) == 0 &&
           std::memcmp(&a.depth_ratio, &b.depth_ratio, sizeof a.depth_ratio) == 0;
}

// One context, one thread running frame after frame, another asking for an
// abort after random delays. Every run ends in success or abort with the
// context READY; an aborted run writes no result and keeps the estimate's
// memory; the completed runs give exactly what a context that saw only them
// gives.
TEST(Stress, AbortsAtRandomMomentsAgainstRunsInProgress) {
    constexpr int kMaxRuns = 400;
    const auto kTimeLimit = std::chrono::seconds(4);
    const scene::Scene frames[2] = {scene::render(scene::demo_layout(160, 120, 51)),
                                    scene::render(scene::high_texture_layout(160, 120, 52))};
    LogCapture log;
    Context ctx;
    Context reference;
    ASSERT_EQ(configure_for(ctx.get(), frames[0], 1), S3D_SUCCESS);
    ASSERT_EQ(configure_for(reference.get(), frames[0], 1), S3D_SUCCESS);

    // The length of one undisturbed run sets the range of the random delays.
    const Clock::time_point t0 = Clock::now();
    ASSERT_EQ(run_on(ctx.get(), frames[0]).status, S3D_SUCCESS);
    ASSERT_EQ(run_on(reference.get(), frames[0]).status, S3D_SUCCESS);
    const auto run_length = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
    const int64_t max_delay = std::max<int64_t>(2, 2 * run_length.count());

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> accepted{0};
    std::thread aborter([&] {
        std::mt19937 random(7);
        std::uniform_int_distribution<int64_t> delay(0, max_delay);
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            const s3d_status_t s = s3d_abort(ctx.get());
            requests.fetch_add(1);
            // A run in progress takes the request, any other moment refuses it.
            if (s == S3D_SUCCESS) {
                accepted.fetch_add(1);
            } else if (s != S3D_ERROR_NOT_RUNNING) {
                ADD_FAILURE() << "s3d_abort answered " << s;
                return;
            }
        }
    });

    int completed = 0;
    int aborted = 0;
    int other = 0;
    int mismatched = 0;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kMaxRuns && Clock::now() - start < kTimeLimit; ++i) {
        const scene::Scene &frame = frames[i % 2];
        const History before = history(ctx.get());
        const RunResult r = run_on(ctx.get(), frame);
        const uint32_t state = locked_state(ctx.get());
        if (state != S3D_STATE_READY) ++other;
        if (r.status == S3D_ERROR_ABORTED) {
            ++aborted;
            RunResult untouched;  // run_on's initial values, never written
            untouched.status = r.status;
            if (!same(r, untouched) || !same(history(ctx.get()), before)) ++mismatched;
        } else if (r.status == S3D_SUCCESS) {
            ++completed;
            if (!same(r, run_on(reference.get(), frame))) ++mismatched;
        } else {
            ++other;
        }
    }
    stop.store(true);
    aborter.join();

    EXPECT_EQ(other, 0);
    EXPECT_EQ(mismatched, 0);
    EXPECT_GT(completed + aborted, 0);
    // Every accepted request met a run: at most one abort per accepted request.
    EXPECT_LE(static_cast<uint64_t>(aborted), accepted.load());
    RecordProperty("completed", completed);
    RecordProperty("aborted", aborted);
    RecordProperty("requests", static_cast<int>(requests.load()));
    std::printf("runs completed %d, aborted %d; abort requests %llu, accepted %llu\n", completed,
                aborted, static_cast<unsigned long long>(requests.load()),
                static_cast<unsigned long long>(accepted.load()));
    EXPECT_EQ(s3d_abort(ctx.get()), S3D_ERROR_NOT_RUNNING);
    EXPECT_EQ(locked_state(ctx.get()), S3D_STATE_READY);
}

// One context between four threads at once: one runs frame after frame,
// one asks for aborts, one tunes it and resets its history, and one
// reconfigures it and releases its buffers; the run itself tries to destroy,
// reconfigure and release the context at random points. Whatever meets a run
// in progress is refused with S3D_ERROR_INVALID_STATE, every other answer is
// one of the documented ones, and under ThreadSanitizer nothing races.
// Afterwards the context works as a fresh one does.
TEST(Stress, ConfigAbortResetDestroyStorm) {
    constexpr int kRuns = 120;
    const auto kTimeLimit = std::chrono::seconds(3);
    const scene::Scene frame = scene::render(scene::demo_layout(160, 120, 61));
    s3d_config_t config{};
    config.width = frame.width;
    config.height = frame.height;
    config.full_height = 1;
    config.left_projection = frame.left_projection.data();
    config.right_projection = frame.right_projection.data();
    LogCapture log;
    Context ctx;
    ASSERT_EQ(s3d_config(ctx.get(), &config), S3D_SUCCESS);

    std::atomic<int> unexpected{0};
    auto note = [&](s3d_status_t s, std::initializer_list<s3d_status_t> allowed) {
        for (s3d_status_t a : allowed) {
            if (s == a) return;
        }
        unexpected.fetch_add(1);
    };
    // From inside the run, at every other position: all refused.
    int refused_in_run = 0;
    ScopedRunHook hook([&](s3d_context_t *c, int position) {
        if ((position + refused_in_run) % 2 != 0) return;
        s3d_free_internal_buffers(c);
        note(s3d_destroy(c), {S3D_ERROR_INVALID_STATE});
        note(s3d_config(c, &config), {S3D_ERROR_INVALID_STATE});
        note(s3d_reset_history(c), {S3D_ERROR_INVALID_STATE});
        ++refused_in_run;
    });

    std::atomic<bool> stop{false};
    std::thread aborter([&] {
        std::mt19937 random(17);
        std::uniform_int_distribution<int> delay(0, 400);
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            note(s3d_abort(ctx.get()), {S3D_SUCCESS, S3D_ERROR_NOT_RUNNING});
        }
    });
    std::thread tuner([&] {
        const s3d_window_t window{8, 8, 128, 96};
        for (int i = 0; !stop.load(); ++i) {
            const std::initializer_list<s3d_status_t> allowed = {S3D_SUCCESS,
                                                                 S3D_ERROR_INVALID_STATE};
            note(s3d_adjust_3d_effect(ctx.get(), static_cast<float>(i % 5) / 4.0f), allowed);
            note(s3d_set_convergence_lpf_weight(ctx.get(), 0.5f), allowed);
            note(s3d_set_display_angle_of_view(ctx.get(), 30 + i % 10), allowed);
            note(s3d_set_active_analysis_window(ctx.get(), &window), allowed);
            note(s3d_reset_history(ctx.get()), allowed);
            std::this_thread::yield();
        }
    });
    std::thread configurer([&] {
        for (int i = 0; !stop.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            if (i % 4 == 3) {
                s3d_free_internal_buffers(ctx.get());
            } else {
                note(s3d_config(ctx.get(), &config), {S3D_SUCCESS, S3D_ERROR_INVALID_STATE});
            }
        }
    });

    // Runs until enough of them have started, within the time limit.
    int started = 0;
    const Clock::time_point start = Clock::now();
    while (started < kRuns && Clock::now() - start < kTimeLimit) {
        const RunResult r = run_on(ctx.get(), frame);
        note(r.status, {S3D_SUCCESS, S3D_ERROR_ABORTED, S3D_ERROR_INVALID_STATE});
        if (r.status == S3D_ERROR_INVALID_STATE) {
            std::this_thread::yield();
        } else {
            ++started;
        }
    }
    stop.store(true);
    aborter.join();
    tuner.join();
    configurer.join();

    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(started, 0);
    std::printf("runs started %d; refusals from inside a run %d\n", started, refused_in_run);

    // Configured again, the context gives what a fresh one gives.
    ASSERT_EQ(s3d_config(ctx.get(), &config), S3D_SUCCESS);
    Context fresh;
    ASSERT_EQ(s3d_config(fresh.get(), &config), S3D_SUCCESS);
    const RunResult got = run_on(ctx.get(), frame);
    ASSERT_EQ(got.status, S3D_SUCCESS);
    EXPECT_TRUE(same(got, run_on(fresh.get(), frame)));
}

// One context between threads that each configure it, release its buffers,
// ask for its correction matrix and run it, with nothing to keep them apart
// but the library. The two configurations differ in analysis height and in
// calibration, so one that wrote into the other's buffers would overrun them
// (AddressSanitizer) and a torn correction matrix would be neither of the
// two. Every answer is one of the documented ones; afterwards the context
// works as a fresh one does.
TEST(Stress, ConfigurationsRacingConfigurationsAndReleases) {
    const auto kTimeLimit = std::chrono::milliseconds(1500);
    constexpr int kRounds = 600;
    const scene::Scene frame = scene::render(scene::demo_layout(160, 120, 63));
    LogCapture log;
    // Configuration i % 2: full height with the calibration, or half height
    // with the right camera given the left one's matrix.
    auto configure = [&](s3d_context_t *c, int i) {
        return configure_for(c, frame, i % 2 == 0 ? 1 : 0, i % 2 != 0);
    };
    using Matrix = std::array<float, 9>;
    Matrix expected[2];
    for (int i = 0; i < 2; ++i) {
        Context reference;
        ASSERT_EQ(configure(reference.get(), i), S3D_SUCCESS);
        ASSERT_EQ(s3d_get_correction_matrix(reference.get(), 1, 0, frame.width, frame.height,
                                            expected[i].data()),
                  S3D_SUCCESS);
    }
    ASSERT_NE(std::memcmp(expected[0].data(), expected[1].data(), sizeof(Matrix)), 0);

    Context ctx;
    ASSERT_EQ(configure(ctx.get(), 0), S3D_SUCCESS);
    std::atomic<int> unexpected{0};
    auto note = [&](const char *call, s3d_status_t s, std::initializer_list<s3d_status_t> allowed) {
        for (s3d_status_t a : allowed) {
            if (s == a) return;
        }
        if (unexpected.fetch_add(1) < 5) ADD_FAILURE() << call << " answered " << s;
    };
    std::atomic<int> waiting{5};
    auto together = [&] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
    };
    const Clock::time_point start = Clock::now();
    auto going = [&](int i) { return i < kRounds && Clock::now() - start < kTimeLimit; };
    // Short random pauses, so that no thread holds the context for long and
    // the calls meet at every moment of one another.
    auto pause = [](std::mt19937 &random) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 100));
    };

    std::atomic<int> configured{0};
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(70 + t);
            together();
            for (int i = 0; going(i); ++i) {
                const s3d_status_t s = configure(ctx.get(), i + t);
                note("s3d_config", s, {S3D_SUCCESS, S3D_ERROR_INVALID_STATE});
                if (s == S3D_SUCCESS) configured.fetch_add(1);
                pause(random);
            }
        });
    }
    threads.emplace_back([&] {
        std::mt19937 random(72);
        together();
        for (int i = 0; going(i); ++i) {
            s3d_free_internal_buffers(ctx.get());
            pause(random);
        }
    });
    std::atomic<int> torn{0};
    threads.emplace_back([&] {
        std::mt19937 random(73);
        together();
        for (int i = 0; going(i); ++i) {
            pause(random);
            Matrix m{};
            const s3d_status_t s =
                s3d_get_correction_matrix(ctx.get(), 1, 0, frame.width, frame.height, m.data());
            note("s3d_get_correction_matrix", s, {S3D_SUCCESS, S3D_ERROR_INVALID_STATE});
            if (s == S3D_SUCCESS && std::memcmp(m.data(), expected[0].data(), sizeof m) != 0 &&
                std::memcmp(m.data(), expected[1].data(), sizeof m) != 0) {
                torn.fetch_add(1);
            }
        }
    });
    threads.emplace_back([&] {
        std::mt19937 random(74);
        together();
        for (int i = 0; going(i); ++i) {
            const s3d_status_t s = run_on(ctx.get(), frame).status;
            note("s3d_run_convergence", s, {S3D_SUCCESS, S3D_ERROR_INVALID_STATE});
            if (s == S3D_SUCCESS) ran.fetch_add(1);
            pause(random);
        }
    });
    for (std::thread &th : threads) th.join();

    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    std::printf("configurations completed %d, runs completed %d\n", configured.load(), ran.load());

    ASSERT_EQ(configure(ctx.get(), 0), S3D_SUCCESS);
    Context fresh;
    ASSERT_EQ(configure(fresh.get(), 0), S3D_SUCCESS);
    const RunResult got = run_on(ctx.get(), frame);
    ASSERT_EQ(got.status, S3D_SUCCESS);
    EXPECT_TRUE(same(got, run_on(fresh.get(), frame)));
}

// A context that another thread sees READY has its lookup tables complete:
// the state changes only once configuration has finished.
TEST(Stress, ReadyOnlyOnceTheLookupIsBuilt) {
    const scene::Scene s = scene::render(scene::demo_layout(320, 240, 62));
    Context reference;
    ASSERT_EQ(configure_for(reference.get(), s, 1), S3D_SUCCESS);
    const size_t entries = size_t{reference->analysis_width} * reference->analysis_height;
    for (int round = 0; round < 3; ++round) {
        Context ctx;
        std::atomic<bool> started{false};
        bool complete = false;
        std::thread watcher([&] {
            started.store(true);
            while (locked_state(ctx.get()) != S3D_STATE_READY) {
            }
            complete = std::memcmp(ctx->lookup_x, reference->lookup_x, entries * 4) == 0 &&
                       std::memcmp(ctx->lookup_y, reference->lookup_y, entries * 4) == 0;
        });
        while (!started.load()) std::this_thread::yield();
        ASSERT_EQ(configure_for(ctx.get(), s, 1), S3D_SUCCESS);
        watcher.join();
        EXPECT_TRUE(complete) << "round " << round;
    }
}

}  // namespace
