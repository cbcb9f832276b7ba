// The whole library through its public interface. The input decides the
// frame size, the search extents in s3d_default_params, both projection
// matrices (any bit pattern), and then a sequence of calls in any order:
// configuration (also with allocations that fail), runs on planes with their
// own strides, runs that meet an abort request at a chosen state check,
// tuning with any values (those that are not finite refused), windows,
// buffer release, destruction, calls with null arguments, and calls made from
// inside a run, which it refuses. Every call must answer a status its interface
// documents, and the context must be left as that status promises.
//
// The same calls go to a second context that runs the plain kernels: both
// must agree to the bit on every result.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/table.h"
#include "engine/run_hook.h"
#include "fuzz_support.h"
#include "os/malloc_hook.h"
#include "parvex.h"

using parvex::fuzz::any_float;
using parvex::fuzz::matrix_float;

// ---- Abort requests at a chosen state check ---------------------------------
//
// The program is linked with --wrap=lib3d_os_mutex_lock. A run takes the lock
// once to start, once at each of its checkpoints and once to finish; the
// countdown picks one of them, and right after that lock is taken the state
// becomes ABORTING, as if s3d_abort had run on another thread just before.

extern "C" int __real_lib3d_os_mutex_lock(pthread_mutex_t *mutex);

namespace {
int g_lock_countdown = 0;  // 0: no request planted
bool g_planted = false;
}  // namespace

extern "C" int __wrap_lib3d_os_mutex_lock(pthread_mutex_t *mutex) {
    const int result = __real_lib3d_os_mutex_lock(mutex);
    if (g_lock_countdown > 0 && --g_lock_countdown == 0) {
        auto *ctx = reinterpret_cast<s3d_context_t *>(reinterpret_cast<char *>(mutex) -
                                                       offsetof(s3d_context_t, lock));
        if (ctx->state == S3D_STATE_RUNNING) {
            ctx->state = S3D_STATE_ABORTING;
            g_planted = true;
        }
    }
    return result;
}

namespace {

// ---- Failing allocations ----------------------------------------------------

int g_malloc_countdown = 0;  // the n-th allocation from now fails; 0: none
void *failing_malloc(size_t size) {
    if (g_malloc_countdown > 0 && --g_malloc_countdown == 0) return nullptr;
    return std::malloc(size);
}

// ---- Two contexts driven alike ----------------------------------------------

struct Outputs {
    s3d_status_t status;
    uint32_t range_state;
    float shift;
    float ratio;
    bool operator==(const Outputs &o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};

bool has_any_buffer(const s3d_context_t *ctx) {
    return ctx->left_analysis || ctx->right_analysis || ctx->edge_map || ctx->key_point_map ||
           ctx->edge_strength || ctx->disparities || ctx->histogram || ctx->match_costs ||
           ctx->lookup_x || ctx->lookup_y || ctx->right_rectified;
}

bool has_all_buffers(const s3d_context_t *ctx) {
    return ctx->left_analysis && ctx->right_analysis && ctx->edge_map && ctx->key_point_map &&
           ctx->edge_strength && ctx->disparities && ctx->histogram && ctx->match_costs &&
           ctx->lookup_x && ctx->lookup_y && ctx->right_rectified;
}

// Everything but the lock, whose bytes belong to the platform.
struct Fields {
    unsigned char bytes[offsetof(s3d_context_t, lock)];
    explicit Fields(const s3d_context_t *ctx) { std::memcpy(bytes, ctx, sizeof bytes); }
    bool operator==(const Fields &o) const { return std::memcmp(bytes, o.bytes, sizeof bytes) == 0; }
};

// ---- Calls a run in progress refuses -----------------------------------------
//
// The run hook makes one of them from inside a run, at a chosen point between
// its stages: each must answer S3D_ERROR_INVALID_STATE and change nothing.

int g_meddle_call = 0;  // 0: none
int g_meddle_position = 0;
bool g_meddled = false;

void meddle(s3d_context_t *ctx, int position) {
    if (g_meddle_call == 0 || position != g_meddle_position) return;
    static const float kProjection[12] = {100, 0, 0, 0, 0, 100, 0, 0, 0, 0, 1, 0};
    const s3d_config_t config{16, 16, 1, kProjection, kProjection};
    const s3d_window_t window{0, 0, 1, 1};
    const Fields before(ctx);
    s3d_status_t s = S3D_ERROR_INVALID_STATE;
    switch (g_meddle_call) {
        case 1: s = s3d_config(ctx, &config); break;
        case 2: s = s3d_destroy(ctx); break;
        case 3: s3d_free_internal_buffers(ctx); break;
        case 4: s = s3d_reset_history(ctx); break;
        case 5: s = s3d_set_display_angle_of_view(ctx, 45); break;
        case 6: s = s3d_adjust_3d_effect(ctx, 0.25f); break;
        default: s = s3d_set_active_analysis_window(ctx, &window); break;
    }
    FUZZ_CHECK(s == S3D_ERROR_INVALID_STATE);
    FUZZ_CHECK(Fields(ctx) == before);
    g_meddled = true;
}

// The fields a run's estimate keeps from frame to frame.
struct History {
    uint32_t range_state;
    float depth_ratio, shift, prev_shift, prev_range;
    int32_t max_disparity;
    bool operator==(const History &o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};

History history(const s3d_context_t *ctx) {
    History h;
    std::memset(&h, 0, sizeof h);
    h.range_state = ctx->range_state;
    h.depth_ratio = ctx->depth_ratio;
    h.shift = ctx->shift;
    h.prev_shift = ctx->prev_shift;
    h.prev_range = ctx->prev_range;
    h.max_disparity = ctx->max_disparity;
    return h;
}

// Both contexts hold the same configuration and tuning, so their sizes,
// lookups and (after a run) histograms must match as well.
void check_alike(const s3d_context_t *a, const s3d_context_t *b) {
    FUZZ_CHECK(a->state == b->state);
    FUZZ_CHECK(a->input_width == b->input_width && a->input_height == b->input_height);
    FUZZ_CHECK(a->analysis_width == b->analysis_width &&
               a->analysis_height == b->analysis_height);
    FUZZ_CHECK(std::memcmp(&a->window, &b->window, sizeof a->window) == 0);
    FUZZ_CHECK(history(a) == history(b));
    FUZZ_CHECK(has_all_buffers(a) == has_all_buffers(b));
    if (has_all_buffers(a) && a->state == S3D_STATE_READY) {
        const size_t analysis = size_t{a->analysis_width} * a->analysis_height;
        FUZZ_CHECK(std::memcmp(a->lookup_x, b->lookup_x, analysis * 4) == 0);
        FUZZ_CHECK(std::memcmp(a->lookup_y, b->lookup_y, analysis * 4) == 0);
    }
}

class Session {
public:
    explicit Session(FuzzedDataProvider &in) : in_(in) {
        FUZZ_CHECK(s3d_create(&fast_) == S3D_SUCCESS);
        FUZZ_CHECK(s3d_create(&plain_) == S3D_SUCCESS);
    }
    ~Session() {
        FUZZ_CHECK(s3d_destroy(fast_) == S3D_SUCCESS);
        FUZZ_CHECK(s3d_destroy(plain_) == S3D_SUCCESS);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void step();

private:
    // Calls f on the fast context, then on the plain one with the plain
    // kernels forced, and returns both results.
    template <typename F>
    auto both(F f) {
        const auto a = f(fast_);
        parvex::testing::force_plain_kernels(true);
        const auto b = f(plain_);
        parvex::testing::force_plain_kernels(false);
        FUZZ_CHECK(a == b);
        check_alike(fast_, plain_);
        return a;
    }

    void configure();
    void run(bool plant_abort);
    void tune();
    void window();
    void null_arguments();
    void correction_matrix();

    uint32_t frame_side(uint32_t small_limit);

    FuzzedDataProvider &in_;
    s3d_context_t *fast_ = nullptr;
    s3d_context_t *plain_ = nullptr;
};

// Mostly small sides, so that a run takes microseconds; sometimes one of the
// sizes at or past the limits that configuration tests.
uint32_t Session::frame_side(uint32_t small_limit) {
    if (in_.ConsumeIntegralInRange<int>(0, 15) != 0) {
        return in_.ConsumeIntegralInRange<uint32_t>(0, small_limit);
    }
    static const uint32_t kEdges[] = {0, 1, 2, 3, 4, 7, 10, 65535, 65536, 0x80000000u, 0xFFFFFFFFu};
    return kEdges[in_.ConsumeIntegralInRange<size_t>(0, sizeof kEdges / sizeof kEdges[0] - 1)];
}

void Session::configure() {
    s3d_config_t config{};
    config.width = frame_side(96);
    // A very wide frame only with few rows, and the other way round.
    config.height = config.width > 4096 ? in_.ConsumeIntegralInRange<uint32_t>(0, 5) : frame_side(72);
    if (config.height > 4096 && config.width > 5) config.width = in_.ConsumeIntegralInRange<uint32_t>(0, 5);
    config.full_height = in_.ConsumeBool() ? 1u : (in_.ConsumeBool() ? 0u : in_.ConsumeIntegral<uint32_t>());

    // The extents and tunables come from s3d_default_params as it is now.
    if (in_.ConsumeBool()) {
        if (in_.ConsumeBool()) {
            s3d_default_params.search_range_neg = in_.ConsumeIntegralInRange<uint16_t>(0, 40);
            s3d_default_params.search_range_pos = in_.ConsumeIntegralInRange<uint16_t>(0, 12);
        } else {
            s3d_default_params.search_range_neg = in_.ConsumeIntegral<uint16_t>();
            s3d_default_params.search_range_pos = in_.ConsumeIntegral<uint16_t>();
        }
    }
    if (in_.ConsumeBool()) {
        s3d_default_params.display_angle_of_view = in_.ConsumeIntegral<uint32_t>();
        s3d_default_params.acceptable_angular_disparity = any_float(in_);
        s3d_default_params.convergence_lpf_weight = any_float(in_);
        s3d_default_params.adjust_3d_effect = any_float(in_);
        s3d_default_params.display_distance = any_float(in_);
    }

    float left[12];
    float right[12];
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {
            // A camera pair as a calibration gives it: K·[I|0] and K·[R|t]
            // with R a small turn, so the warp really rectifies and blocks match.
            const float f = static_cast<float>(config.width >> 1) / 0.4986f;
            const float a = static_cast<float>(in_.ConsumeIntegralInRange<int>(-50, 50)) / 1000.0f;
            const float b = static_cast<float>(in_.ConsumeIntegralInRange<int>(-50, 50)) / 1000.0f;
            const float l[12] = {f, 0, 0, 0, 0, f, 0, 0, 0, 0, 1, 0};
            const float r[12] = {f, -a * f, b * f, -f / 10, a * f, f, 0, 0, -b, 0, 1, 0};
            std::memcpy(left, l, sizeof left);
            std::memcpy(right, r, sizeof right);
            break;
        }
        case 1:
            // The same matrix twice: no rotation to undo.
            for (float &v : left) v = matrix_float(in_);
            std::memcpy(right, left, sizeof right);
            break;
        default:
            for (float &v : left) v = matrix_float(in_);
            for (float &v : right) v = matrix_float(in_);
            break;
    }
    config.left_projection = left;
    config.right_projection = right;

    const int fail_at = in_.ConsumeIntegralInRange<int>(0, 15);  // 1..11: that buffer fails

    const bool finite_tunables = std::isfinite(s3d_default_params.display_distance) &&
                                 std::isfinite(s3d_default_params.acceptable_angular_disparity) &&
                                 std::isfinite(s3d_default_params.convergence_lpf_weight) &&
                                 std::isfinite(s3d_default_params.adjust_3d_effect);
    s3d_context_t before_fast;
    s3d_context_t before_plain;
    std::memcpy(&before_fast, fast_, sizeof before_fast);
    std::memcpy(&before_plain, plain_, sizeof before_plain);

    const s3d_status_t status = both([&](s3d_context_t *ctx) {
        if (fail_at >= 1 && fail_at <= 11) {
            g_malloc_countdown = fail_at;
            parvex::os::set_malloc_hook(failing_malloc);
        }
        const s3d_status_t s = s3d_config(ctx, &config);
        parvex::os::set_malloc_hook(nullptr);
        g_malloc_countdown = 0;
        return s;
    });
    switch (status) {
        case S3D_SUCCESS:
            FUZZ_CHECK(fail_at < 1 || fail_at > 11);
            FUZZ_CHECK(finite_tunables);
            FUZZ_CHECK(fast_->state == S3D_STATE_READY && has_all_buffers(fast_));
            FUZZ_CHECK(fast_->analysis_width >= 2 && fast_->analysis_height >= 2);
            break;
        case S3D_ERROR_INVALID_PARAM:
            // Refused before anything changed.
            FUZZ_CHECK(std::memcmp(&before_fast, fast_, sizeof before_fast) == 0);
            FUZZ_CHECK(std::memcmp(&before_plain, plain_, sizeof before_plain) == 0);
            break;
        case S3D_ERROR_NO_MEMORY:
            FUZZ_CHECK(fail_at >= 1 && fail_at <= 11);
            FUZZ_CHECK(fast_->state == S3D_STATE_UNCONFIGURED && !has_any_buffer(fast_));
            FUZZ_CHECK(plain_->state == S3D_STATE_UNCONFIGURED && !has_any_buffer(plain_));
            break;
        default:
            FUZZ_CHECK(!"s3d_config answered an undocumented status");
    }
}

void Session::run(bool plant_abort) {
    const uint32_t width = fast_->input_width;
    const uint32_t height = fast_->input_height;
    uint32_t left_stride = width + in_.ConsumeIntegralInRange<uint32_t>(0, 5);
    uint32_t right_stride = width + in_.ConsumeIntegralInRange<uint32_t>(0, 5);
    if (in_.ConsumeIntegralInRange<int>(0, 31) == 0 && width > 0) left_stride = width - 1;
    if (in_.ConsumeIntegralInRange<int>(0, 31) == 0 && width > 0) right_stride = width - 1;

    // Exactly the bytes the planes span: the last row ends at its last pixel.
    auto span = [&](uint32_t stride) {
        return height == 0 || width == 0 ? size_t{0} : size_t{stride} * (height - 1) + width;
    };
    const size_t left_bytes = span(left_stride);
    const size_t right_bytes = span(right_stride);
    if (left_bytes > (size_t{1} << 24) || right_bytes > (size_t{1} << 24)) return;
    std::vector<uint8_t> left(left_bytes + (left_bytes == 0 ? 1 : 0));
    std::vector<uint8_t> right(right_bytes + (right_bytes == 0 ? 1 : 0));

    // Texture: the input's bytes, stripes, or flat; the right view either its
    // own bytes or the left view moved by a few pixels (something to match).
    const int kind = in_.ConsumeIntegralInRange<int>(0, 3);
    const uint32_t seed = in_.ConsumeIntegral<uint32_t>();
    for (size_t i = 0; i < left.size(); ++i) {
        const uint32_t x = left_stride ? static_cast<uint32_t>(i % left_stride) : 0;
        switch (kind) {
            case 0: left[i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 13); break;
            case 1: left[i] = ((x + seed) / (3 + seed % 9)) % 2 ? 230 : 20; break;
            case 2: left[i] = static_cast<uint8_t>(seed); break;
            default: left[i] = static_cast<uint8_t>((x * x + seed) >> (seed % 5)); break;
        }
    }
    const std::vector<uint8_t> own = in_.ConsumeBytes<uint8_t>(right.size());
    if (!own.empty() && in_.ConsumeBool()) {
        std::memcpy(right.data(), own.data(), own.size());
    } else {
        const uint32_t move = in_.ConsumeIntegralInRange<uint32_t>(0, 40);
        for (size_t i = 0; i < right.size(); ++i) {
            const size_t r = right_stride ? i / right_stride : 0;
            const size_t x = right_stride ? i % right_stride : 0;
            const size_t from = r * left_stride + x + move;
            right[i] = from < left.size() ? left[from] : 128;
        }
    }
    // A zero-byte plane is still a real pointer.
    const uint8_t *left_plane = left.data();
    const uint8_t *right_plane = right.data();

    const int countdown = plant_abort ? in_.ConsumeIntegralInRange<int>(1, 8) : 0;
    // Now and then a call that must not overlap the run, made from inside it.
    const int meddle_call = plant_abort ? 0 : std::max(0, in_.ConsumeIntegralInRange<int>(-8, 7));
    const int meddle_position = in_.ConsumeIntegralInRange<int>(1, parvex::engine::kLastRunHookPosition);
    struct Snapshot {
        uint32_t state;
        bool ready;
        History kept;
    };
    auto call = [&](s3d_context_t *ctx) {
        Outputs out{};
        out.range_state = 0xDEADBEEFu;
        out.shift = -1234.5f;
        out.ratio = -1234.5f;
        const Snapshot before{ctx->state, ctx->state == S3D_STATE_READY && has_all_buffers(ctx),
                              history(ctx)};
        const Fields fields_before(ctx);
        g_planted = false;
        g_lock_countdown = countdown;
        g_meddle_call = meddle_call;
        g_meddle_position = meddle_position;
        g_meddled = false;
        out.status = s3d_run_convergence(ctx, left_plane, left_stride, right_plane, right_stride,
                                         &out.range_state, &out.shift, &out.ratio);
        g_lock_countdown = 0;
        g_meddle_call = 0;
        // A run that started reaches every point of the hook.
        if (meddle_call != 0) FUZZ_CHECK(g_meddled == (out.status == S3D_SUCCESS));
        const bool stride_ok = left_stride >= width && right_stride >= width;
        switch (out.status) {
            case S3D_SUCCESS:
                FUZZ_CHECK(before.ready && stride_ok);
                FUZZ_CHECK(ctx->state == S3D_STATE_READY);
                FUZZ_CHECK(out.range_state <= S3D_RANGE_WITHIN);
                FUZZ_CHECK(out.ratio == out.ratio);  // never a NaN
                break;
            case S3D_ERROR_ABORTED:
                FUZZ_CHECK(g_planted);
                FUZZ_CHECK(ctx->state == S3D_STATE_READY);
                FUZZ_CHECK(out.range_state == 0xDEADBEEFu && out.shift == -1234.5f &&
                           out.ratio == -1234.5f);
                FUZZ_CHECK(history(ctx) == before.kept);
                break;
            case S3D_ERROR_INVALID_PARAM:
                // The strides are compared only with a ready context's width.
                FUZZ_CHECK(before.ready && !stride_ok);
                FUZZ_CHECK(ctx->state == before.state);
                break;
            case S3D_ERROR_INVALID_STATE:
                FUZZ_CHECK(!before.ready);
                FUZZ_CHECK(ctx->state == before.state);
                break;
            default:
                FUZZ_CHECK(!"s3d_run_convergence answered an undocumented status");
        }
        if (out.status != S3D_SUCCESS) {
            FUZZ_CHECK(out.range_state == 0xDEADBEEFu && out.shift == -1234.5f &&
                       out.ratio == -1234.5f);
        }
        // A refused run changes nothing at all.
        if (out.status == S3D_ERROR_INVALID_PARAM || out.status == S3D_ERROR_INVALID_STATE) {
            FUZZ_CHECK(Fields(ctx) == fields_before);
        }
        // A request planted at one of the five checkpoints stops the run; one
        // planted at the final transition comes too late and is discarded.
        // Every run that starts takes the lock at least seven times; a request
        // that found no run to plant itself in means the seam is gone.
        if (before.ready && stride_ok && countdown >= 2 && countdown <= 7) FUZZ_CHECK(g_planted);
        if (g_planted && countdown >= 2 && countdown <= 6) FUZZ_CHECK(out.status == S3D_ERROR_ABORTED);
        if (g_planted && countdown == 7) FUZZ_CHECK(out.status == S3D_SUCCESS);
        FUZZ_CHECK(s3d_abort(ctx) == S3D_ERROR_NOT_RUNNING);
        return out;
    };
    const Outputs out = both(call);
    if (out.status == S3D_SUCCESS && has_all_buffers(fast_)) {
        FUZZ_CHECK(std::memcmp(fast_->histogram, plain_->histogram, size_t{fast_->histogram_bins} * 2) == 0);
    }
}

void Session::tune() {
    const int which = in_.ConsumeIntegralInRange<int>(0, 5);
    const uint32_t u = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<uint32_t>(0, 180)
                                         : in_.ConsumeIntegral<uint32_t>();
    const float f = in_.ConsumeBool() ? static_cast<float>(in_.ConsumeIntegralInRange<int>(-8, 64)) / 8.0f
                                      : any_float(in_);
    const s3d_status_t status = both([&](s3d_context_t *ctx) {
        const uint32_t state = ctx->state;
        const Fields before(ctx);
        s3d_status_t s = S3D_ERROR_GENERAL;
        switch (which) {
            case 0: s = s3d_set_display_angle_of_view(ctx, u); break;
            case 1: s = s3d_set_display_distance(ctx, f); break;
            case 2: s = s3d_set_acceptable_angular_disparity(ctx, f); break;
            case 3: s = s3d_set_convergence_lpf_weight(ctx, f); break;
            case 4: s = s3d_adjust_3d_effect(ctx, f); break;
            default: s = s3d_reset_history(ctx); break;
        }
        FUZZ_CHECK(ctx->state == state);
        if (which == 5) {
            FUZZ_CHECK(s == S3D_SUCCESS && ctx->range_state == S3D_RANGE_NO_HISTORY);
        } else {
            // The float setters refuse a value that is not finite, after the state.
            const bool finite = which == 0 || std::isfinite(f);
            FUZZ_CHECK(s == (state != S3D_STATE_READY ? S3D_ERROR_INVALID_STATE
                             : finite                 ? S3D_SUCCESS
                                                      : S3D_ERROR_INVALID_PARAM));
            if (s != S3D_SUCCESS) FUZZ_CHECK(Fields(ctx) == before);
        }
        return s;
    });
    (void)status;
}

void Session::window() {
    s3d_window_t w;
    if (in_.ConsumeBool()) {
        const uint32_t side = fast_->input_width + 2;
        w.x = in_.ConsumeIntegralInRange<uint32_t>(0, side);
        w.width = in_.ConsumeIntegralInRange<uint32_t>(0, side);
        w.y = in_.ConsumeIntegralInRange<uint32_t>(0, fast_->input_height + 2);
        w.height = in_.ConsumeIntegralInRange<uint32_t>(0, fast_->input_height + 2);
    } else {
        w.x = in_.ConsumeIntegral<uint32_t>();
        w.y = in_.ConsumeIntegral<uint32_t>();
        w.width = in_.ConsumeIntegral<uint32_t>();
        w.height = in_.ConsumeIntegral<uint32_t>();
    }
    both([&](s3d_context_t *ctx) {
        const s3d_analysis_window_t old = ctx->window;
        const Fields before(ctx);
        const s3d_status_t s = s3d_set_active_analysis_window(ctx, &w);
        const bool inside = uint64_t{w.x} + w.width <= ctx->input_width &&
                            uint64_t{w.y} + w.height <= ctx->input_height;
        if (ctx->state != S3D_STATE_READY) {
            FUZZ_CHECK(s == S3D_ERROR_INVALID_STATE);
        } else {
            FUZZ_CHECK(s == (inside ? S3D_SUCCESS : S3D_ERROR_INVALID_PARAM));
        }
        if (s != S3D_SUCCESS) {
            FUZZ_CHECK(std::memcmp(&old, &ctx->window, sizeof old) == 0);
            FUZZ_CHECK(Fields(ctx) == before);
        } else {
            // Inside the analysis plane, except that with subsampling the
            // unpaired last row of an odd frame maps to one row past it
            // (which holds no key point, so the window admits nothing there).
            FUZZ_CHECK(uint64_t{ctx->window.x} + ctx->window.width <= ctx->analysis_width);
            const uint64_t rows = ctx->analysis_height == ctx->input_height
                                      ? ctx->analysis_height
                                      : (uint64_t{ctx->input_height} + 1) >> 1;
            FUZZ_CHECK(uint64_t{ctx->window.y} + ctx->window.height <= rows);
        }
        return s;
    });
}

void Session::null_arguments() {
    const int which = in_.ConsumeIntegralInRange<int>(0, 12);
    both([&](s3d_context_t *ctx) {
        uint8_t plane[4] = {};
        uint32_t range = 0;
        float value = 0.0f;
        float m[12] = {};
        s3d_config_t config{};
        config.width = 64;
        config.height = 64;
        config.full_height = 1;
        config.left_projection = m;
        config.right_projection = m;
        s3d_context_t before;
        std::memcpy(&before, ctx, sizeof before);
        s3d_status_t s = S3D_SUCCESS;
        s3d_status_t expected = S3D_ERROR_INVALID_PARAM;
        switch (which) {
            case 0: s = s3d_config(nullptr, &config); break;
            case 1: s = s3d_config(ctx, nullptr); break;
            case 2: config.left_projection = nullptr; s = s3d_config(ctx, &config); break;
            case 3: config.right_projection = nullptr; s = s3d_config(ctx, &config); break;
            case 4: s = s3d_run_convergence(ctx, nullptr, 4, plane, 4, &range, &value, &value); break;
            case 5: s = s3d_run_convergence(ctx, plane, 4, nullptr, 4, &range, &value, &value); break;
            case 6: s = s3d_run_convergence(ctx, plane, 4, plane, 4, nullptr, &value, &value); break;
            case 7: s = s3d_run_convergence(ctx, plane, 4, plane, 4, &range, nullptr, &value); break;
            case 8: s = s3d_run_convergence(ctx, plane, 4, plane, 4, &range, &value, nullptr); break;
            case 9:
                s = s3d_set_active_analysis_window(ctx, nullptr);
                if (ctx->state != S3D_STATE_READY) expected = S3D_ERROR_INVALID_STATE;
                break;
            case 10:
                s = s3d_get_correction_matrix(ctx, 1, 0, 8, 8, nullptr);
                expected = S3D_ERROR_GENERAL;
                break;
            case 11:
                s = s3d_get_correction_matrix(nullptr, 1, 0, 8, 8, m);
                expected = S3D_ERROR_GENERAL;
                break;
            default:
                s = s3d_abort(nullptr);
                break;
        }
        FUZZ_CHECK(s == expected);
        FUZZ_CHECK(std::memcmp(&before, ctx, sizeof before) == 0);
        return s;
    });
}

void Session::correction_matrix() {
    const uint32_t full_width = in_.ConsumeIntegralInRange<uint32_t>(0, 2);
    const uint32_t corner = in_.ConsumeIntegralInRange<uint32_t>(0, 2);
    const uint32_t width = in_.ConsumeBool() ? fast_->analysis_width : in_.ConsumeIntegral<uint32_t>();
    const uint32_t height = in_.ConsumeBool() ? fast_->analysis_height : in_.ConsumeIntegral<uint32_t>();
    struct Result {
        s3d_status_t status;
        float m[9];
        bool operator==(const Result &o) const { return std::memcmp(this, &o, sizeof o) == 0; }
    };
    both([&](s3d_context_t *ctx) {
        Result r;
        std::memset(&r, 0, sizeof r);
        r.status = s3d_get_correction_matrix(ctx, full_width, corner, width, height, r.m);
        FUZZ_CHECK(r.status == (ctx->state == S3D_STATE_READY ? S3D_SUCCESS : S3D_ERROR_INVALID_STATE));
        return r;
    });
}

void Session::step() {
    switch (in_.ConsumeIntegralInRange<int>(0, 12)) {
        case 0:
        case 1:
            configure();
            break;
        case 2:
        case 3:
            run(false);
            break;
        case 4:
            run(true);
            break;
        case 5:
            tune();
            break;
        case 6:
            window();
            break;
        case 7:
            both([](s3d_context_t *ctx) {
                const uint32_t state = ctx->state;
                s3d_free_internal_buffers(ctx);
                FUZZ_CHECK(!has_any_buffer(ctx) && ctx->state == state);
                return 0;
            });
            break;
        case 8:
            both([](s3d_context_t *ctx) {
                FUZZ_CHECK(s3d_abort(ctx) == S3D_ERROR_NOT_RUNNING);
                FUZZ_CHECK(s3d_process_abort(ctx) == 0);
                return 0;
            });
            break;
        case 9:
            // Start again with new contexts.
            FUZZ_CHECK(s3d_destroy(fast_) == S3D_SUCCESS);
            FUZZ_CHECK(s3d_destroy(plain_) == S3D_SUCCESS);
            fast_ = plain_ = nullptr;
            FUZZ_CHECK(s3d_create(&fast_) == S3D_SUCCESS && fast_->state == S3D_STATE_UNCONFIGURED);
            FUZZ_CHECK(s3d_create(&plain_) == S3D_SUCCESS);
            break;
        case 10:
            null_arguments();
            break;
        case 11:
            correction_matrix();
            break;
        default:
            s3d_free_internal_buffers(nullptr);
            both([](s3d_context_t *ctx) {
                s3d_calculate_subsampling(ctx);
                return 0;
            });
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    parvex::fuzz::silence_log();
    parvex::engine::set_run_hook(meddle);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const s3d_params_t defaults = s3d_default_params;
    {
        Session session(in);
        for (int steps = 0; steps < 24 && in.remaining_bytes() > 0; ++steps) session.step();
    }
    s3d_default_params = defaults;
    return 0;
}
