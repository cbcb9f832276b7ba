#include "measure/analysis.h"

#include "report/errors.h"
#include "measure/preprocess.h"
#include "measure/workers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace parvex::cli {

Tuning Tuning::defaults() {
    const s3d_params_t &d = library_defaults();
    Tuning t{d.search_range_neg, d.search_range_pos, d.display_angle_of_view, d.display_distance,
             d.acceptable_angular_disparity, d.convergence_lpf_weight, d.adjust_3d_effect,
             std::nullopt, true};
    return t;
}

namespace {

[[noreturn]] void out_of_range(const std::string &what) { throw Error(Exit::out_of_range, what); }

void check(s3d_status_t status, const char *call) {
    if (status == S3D_ERROR_NO_MEMORY) throw std::bad_alloc();
    if (status != S3D_SUCCESS)
        throw Error(Exit::library, std::string(call) + " failed with status " + std::to_string(status));
}

} // namespace

void validate_tuning(const Tuning &t, uint32_t width, uint32_t height) {
    if (t.angle_of_view < 1 || t.angle_of_view > 180)
        out_of_range("--angle-of-view must be 1 .. 180 degrees, not " + std::to_string(t.angle_of_view));
    if (!std::isfinite(t.angular_disparity) || t.angular_disparity <= 0 || t.angular_disparity > 180)
        out_of_range("--angular-disparity must be above 0 and at most 180 degrees");
    if (!std::isfinite(t.lpf_weight) || t.lpf_weight < 0 || t.lpf_weight > 1)
        out_of_range("--lpf-weight must be 0 .. 1");
    if (!std::isfinite(t.effect) || t.effect < 0 || t.effect > 1) out_of_range("--effect must be 0 .. 1");
    if (!std::isfinite(t.display_distance) || t.display_distance <= 0)
        out_of_range("--display-distance must be above 0 and at most 3.4028235e+38 (the largest float)");
    const uint32_t extent = uint32_t{t.search_neg} + t.search_pos;
    if (extent < 1 || extent > 4095)
        out_of_range("--search-neg + --search-pos must be 1 .. 4095, not " + std::to_string(extent));
    if (t.window) {
        const s3d_window_t &w = *t.window;
        if (w.width == 0 || w.height == 0) out_of_range("--window must not be empty");
        if (uint64_t{w.x} + w.width > width || uint64_t{w.y} + w.height > height)
            out_of_range("--window " + std::to_string(w.x) + "," + std::to_string(w.y) + "," +
                         std::to_string(w.width) + "," + std::to_string(w.height) +
                         " does not fit in the " + std::to_string(width) + " x " +
                         std::to_string(height) + " frame");
    }
    // Smallest frame on which the library can find a key point and match it.
    const uint32_t analysis_height = t.full_height ? height : height >> 1;
    if (width < extent + 10 || analysis_height < 10)
        throw Error(Exit::size_mismatch, "frames of " + std::to_string(width) + " x " +
                                             std::to_string(height) +
                                             " are too small to analyse with a search extent of " +
                                             std::to_string(extent) + " pixels");
}

namespace {

Projections projections_for(const Calibration *cal, uint32_t width, uint32_t height, const Tuning &t) {
    check_image_size(cal, width, height);
    Projections p;
    library_projections(cal, width, height, t.full_height, p.left, p.right);
    return p;
}

} // namespace

Analyzer::Analyzer(uint32_t width, uint32_t height, const Tuning &t, const Calibration *cal)
    : width_(width), height_(height), tuning_(t) {
    validate_tuning(t, width, height);
    projections_ = projections_for(cal, width, height, t);
    configure(t.search_neg, t.search_pos);
}

Analyzer::Analyzer(uint32_t width, uint32_t height, const Tuning &t, const Projections &p)
    : width_(width), height_(height), tuning_(t), projections_(p) {
    validate_tuning(t, width, height);
    configure(t.search_neg, t.search_pos);
}

// A new configuration reloads the library's defaults, so the tuning is set
// again every time; the estimate's history carries over, as s3d_config keeps
// it.
void Analyzer::configure(uint16_t neg, uint16_t pos) {
    ++configurations_;
    configure_context_of(lib_, neg, pos);
}

void Analyzer::configure_context_of(LibraryContext &lib, uint16_t neg, uint16_t pos) const {
    const Tuning &t = tuning_;
    lib.configure(width_, height_, t.full_height, projections_.left, projections_.right, neg, pos);
    s3d_context_t *ctx = lib.get();
    check(s3d_set_display_angle_of_view(ctx, t.angle_of_view), "s3d_set_display_angle_of_view");
    check(s3d_set_display_distance(ctx, t.display_distance), "s3d_set_display_distance");
    check(s3d_set_acceptable_angular_disparity(ctx, t.angular_disparity), "s3d_set_acceptable_angular_disparity");
    check(s3d_set_convergence_lpf_weight(ctx, t.lpf_weight), "s3d_set_convergence_lpf_weight");
    check(s3d_adjust_3d_effect(ctx, t.effect), "s3d_adjust_3d_effect");
    if (t.window) check(s3d_set_active_analysis_window(ctx, &*t.window), "s3d_set_active_analysis_window");
}

// A pair announced to a run ahead: what its run needs before the estimate,
// made by its job on the slot's own context.
struct Analyzer::Ahead {
    const Gray *left = nullptr, *right = nullptr;
    uint32_t announced_under = 0; // the configuration it was announced under
    std::unique_ptr<LibraryContext> lib;
    uint32_t configuration = 0;   // lib's (0: none yet)
    bool made = false;
    Brightness brightness;
    bool match = false;
    Gray matched_right, equalized_left, equalized_right;
    const Gray *L = nullptr, *R = nullptr; // the planes handed to the stages
    // The frame it will be and, when a routine check falls on it, the
    // features of its planes.
    uint32_t frame = 0;
    bool features_due = false;
    std::optional<Survey> features;
    Beside job;
};

// Whether the routine check falls on `frame`, as the schedule stands (a
// new survey before it starts it again).
bool Analyzer::routine_due_at(uint32_t frame) const {
    if (!watch_every_) return false;
    uint32_t next = next_watch_, gap = watch_gap_;
    while (next < frame) {
        gap = std::min(2 * gap, 8 * watch_every_);
        next += gap;
    }
    return next == frame;
}

Analyzer::~Analyzer() = default;

bool Analyzer::coming(const Gray &left, const Gray &right) {
    if (left.width != width_ || left.height != height_ || right.width != width_ || right.height != height_)
        return false;
    // The pair of the run to come may still wait, beside kMostAhead after it.
    if ((tuning_.search_auto && surveys_ == 0) || ahead_.size() > kMostAhead) return false;
    std::unique_ptr<Ahead> slot;
    if (!idle_.empty()) {
        slot = std::move(idle_.back());
        idle_.pop_back();
    } else {
        slot = std::make_unique<Ahead>();
    }
    Ahead *a = slot.get();
    a->left = &left;
    a->right = &right;
    a->announced_under = configurations_;
    a->made = false;
    a->frame = frames_ + 1 + static_cast<uint32_t>(ahead_.size());
    a->features_due = a->frame != 1 && routine_due_at(a->frame);
    a->features.reset();
    const ContextGeometry g = lib_.geometry();
    const auto neg = static_cast<uint16_t>(g.search_neg), pos = static_cast<uint16_t>(g.search_pos);
    const s3d_analysis_window_t window = g.window;
    // The job reads only what stays as it is through a take (the tuning,
    // the projections, the frame size) and the slot's own.
    a->job.start([this, a, neg, pos, window] {
        if (!a->lib) a->lib = std::make_unique<LibraryContext>();
        if (a->configuration != a->announced_under) {
            a->configuration = 0;
            configure_context_of(*a->lib, neg, pos);
            a->configuration = a->announced_under;
        }
        a->brightness = measure_brightness(*a->left, *a->right);
        a->match = tuning_.match_brightness && brightness_mismatch(a->brightness);
        a->L = a->left;
        a->R = a->right;
        if (a->match) {
            a->matched_right = match_brightness(*a->right, a->brightness);
            a->R = &a->matched_right;
        }
        if (tuning_.equalize) {
            a->equalized_left = equalize_contrast(*a->L);
            a->equalized_right = equalize_contrast(*a->R);
            a->L = &a->equalized_left;
            a->R = &a->equalized_right;
        }
        a->lib->collect(a->L->pixels.data(), a->R->pixels.data());
        if (a->features_due) a->features = survey_features(a->lib->left_plane(), a->lib->right_plane(), window);
        a->made = true;
    });
    ahead_.push_back(std::move(slot));
    return true;
}

// The slot made ahead for this pair, its job done; none when the pair was
// not announced (those announced stay for their own runs) or its
// configuration has changed since. Slots announced before it are let go.
std::unique_ptr<Analyzer::Ahead> Analyzer::take_ahead(const Gray &left, const Gray &right) {
    const auto mine = std::find_if(ahead_.begin(), ahead_.end(), [&](const std::unique_ptr<Ahead> &a) {
        return a->left == &left && a->right == &right;
    });
    if (mine == ahead_.end()) return nullptr;
    const size_t before = static_cast<size_t>(mine - ahead_.begin());
    std::unique_ptr<Ahead> found;
    for (size_t i = 0; i <= before; ++i) {
        std::unique_ptr<Ahead> slot = std::move(ahead_.front());
        ahead_.pop_front();
        try {
            slot->job.wait();
        } catch (...) {
            // Made in full instead, where what failed fails again.
            slot->made = false;
            slot->configuration = 0;
        }
        if (i == before && slot->made && slot->announced_under == configurations_ &&
            slot->configuration == configurations_)
            found = std::move(slot);
        else
            idle_.push_back(std::move(slot));
    }
    return found;
}

// Surveys the planes the library compares: the left analysis plane and the
// rectified right view, made by the run's own first stages on this context,
// which leaves the estimate's history alone.
void Analyzer::survey_planes(const Gray &left, const Gray &right) {
    lib_.make_planes(left, right);
    survey_now(lib_.left_plane(), lib_.right_plane(), false);
}

void Analyzer::survey_now(const Gray &left_analysis, const Gray &right_rectified, bool piled) {
    const ContextGeometry g = lib_.geometry();
    const Survey s = survey_search(left_analysis, right_rectified, g.window, tuning_.search_neg, tuning_.search_pos);
    const bool first = !first_survey_;
    if (first) first_survey_ = s;
    last_survey_ = s;
    ++surveys_;
    baseline_ = 0;
    // Each configuration restarts the library's hysteresis, so the extents
    // change only when the scene reaches their limits (or the library's
    // matches pile there and the survey wants more), or needs far less.
    const uint32_t neg = g.search_neg, pos = g.search_pos;
    const bool beyond = survey_beyond(s, neg, pos) || (piled && (s.search_neg > neg || s.search_pos > pos));
    const bool far_less = neg + pos > 1.5 * (s.search_neg + s.search_pos) + 16;
    if (!s.found || !(first || beyond || far_less) || (s.search_neg == neg && s.search_pos == pos)) return;
    // Within a take, extents that would leave less than half the frame to
    // analyse are not a scene that moved but a frame no search can measure
    // (views that are not a pair, matches on a repeated pattern): the take
    // keeps its extents and its frames say what they find.
    const uint32_t most = width_ / 2;
    if (!first && uint32_t{s.search_neg} + s.search_pos > most) return;
    uint32_t new_neg = s.search_neg, new_pos = s.search_pos;
    if (!first && beyond) {
        // A scene moving out of the range is likely to go on: the side it
        // crossed gets as much room again as it just needed, so that the
        // next frames do not cost another configuration.
        const uint32_t room = std::min<uint32_t>(4095, most);
        if (new_neg > neg) new_neg = std::min(room - std::min(room, new_pos), new_neg + std::max(4u, new_neg - neg));
        if (new_pos > pos) new_pos = std::min(room - std::min(room, new_neg), new_pos + std::max(4u, new_pos - pos));
    }
    // Within a take the frame is then measured again from the filter as it
    // stood before it (see run), which also carries the depth-range state
    // over the new configuration.
    configure(static_cast<uint16_t>(new_neg), static_cast<uint16_t>(new_pos));
}

namespace {

// What the library's estimate carries from one frame to the next. A new
// configuration restarts the depth-range state, and the low-pass filter runs
// only in the WITHIN state: left restarted, the first frame after it would
// take the unfiltered shift and the converged take would pop. The previous
// shift and range survive the configuration; the state is put back with them.
struct FilterMemory {
    uint32_t range_state;
    float shift, prev_shift, prev_range, depth_ratio;
};

FilterMemory filter_memory(const s3d_context_t *c) {
    return {c->range_state, c->shift, c->prev_shift, c->prev_range, c->depth_ratio};
}

void restore(s3d_context_t *c, const FilterMemory &m) {
    c->range_state = m.range_state;
    c->shift = m.shift;
    c->prev_shift = m.prev_shift;
    c->prev_range = m.prev_range;
    c->depth_ratio = m.depth_ratio;
}

} // namespace

void Analyzer::measure(FrameResult &r, const Gray &left, const Gray &right, FrameDetail *detail) {
    const LibraryContext::RunResult run = lib_.run(left.pixels.data(), right.pixels.data());
    r.state = run.state;
    r.shift_px = run.shift_px;
    r.depth_ratio = run.depth_ratio;
    read_results(r, detail);
}

FrameResult Analyzer::run(const Gray &left, const Gray &right, FrameDetail *detail) {
    if (left.width != width_ || left.height != height_ || right.width != width_ || right.height != height_)
        throw Error(Exit::size_mismatch, "frame of " + std::to_string(left.width) + " x " +
                                             std::to_string(left.height) + " / " +
                                             std::to_string(right.width) + " x " +
                                             std::to_string(right.height) + " where " +
                                             std::to_string(width_) + " x " + std::to_string(height_) +
                                             " was configured");
    // Made ahead: its stages before the estimate are done (not for the
    // pictures, which want the run's own).
    std::unique_ptr<Ahead> ahead = take_ahead(left, right);
    if (detail && ahead) idle_.push_back(std::move(ahead));
    Gray equalized_left, equalized_right, matched_right;
    const Gray *L = &left, *R = &right;
    Brightness brightness;
    bool match = false;
    if (ahead) {
        brightness = ahead->brightness;
        match = ahead->match;
        L = ahead->L;
        R = ahead->R;
    } else {
        brightness = measure_brightness(left, right);
        match = tuning_.match_brightness && brightness_mismatch(brightness);
        if (match) {
            matched_right = match_brightness(right, brightness);
            R = &matched_right;
        }
        if (tuning_.equalize) {
            equalized_left = equalize_contrast(*L);
            equalized_right = equalize_contrast(*R);
            L = &equalized_left;
            R = &equalized_right;
        }
    }
    if (tuning_.search_auto && surveys_ == 0) survey_planes(*L, *R);

    FrameResult r;
    r.frame = ++frames_;
    r.width = width_;
    const ContextGeometry g = lib_.geometry();
    r.search_neg = static_cast<uint16_t>(g.search_neg);
    r.search_pos = static_cast<uint16_t>(g.search_pos);
    r.configured_at = configured_at_;
    r.gain = brightness.gain;
    r.offset = brightness.offset;
    r.brightness_deviation = brightness.deviation;
    r.brightness_measured = brightness.measured;
    r.brightness_matched = match;
    const FrameResult unmeasured = r;
    const FilterMemory memory = filter_memory(lib_.get());
    if (ahead) {
        // The context made ahead takes the place of the run's, with the
        // filter memory the run before left; the one it replaces goes to
        // the slot, for a pair to come.
        ++made_ahead_;
        lib_.swap(*ahead->lib);
        restore(lib_.get(), memory);
        const LibraryContext::RunResult run = lib_.estimate();
        r.state = run.state;
        r.shift_px = run.shift_px;
        r.depth_ratio = run.depth_ratio;
        read_results(r, detail);
        // The routine check's features, when they fall on this frame.
        if (ahead->frame == r.frame) features_ahead_ = std::move(ahead->features);
    } else {
        measure(r, *L, *R, detail);
    }
    watch(r);
    features_ahead_.reset();
    if (r.resurveyed) {
        // The frame's results led to new extents: it is measured again with
        // them, from the filter as it stood before it, so that the result the
        // old extents cut never enters the filter (a take that starts black
        // would otherwise creep towards the scene's shift for many frames).
        FrameResult again = unmeasured;
        again.resurveyed = true;
        again.before = {r.search_neg, r.search_pos, r.disparities, r.at_limit, piled_at_limit(r)};
        const ContextGeometry now = lib_.geometry();
        again.search_neg = static_cast<uint16_t>(now.search_neg);
        again.search_pos = static_cast<uint16_t>(now.search_pos);
        restore(lib_.get(), memory);
        measure(again, *L, *R, detail);
        baseline_ = std::max(1u, again.disparities);
        r = again;
    }
    if (r.frame == 1) {
        first_neg_ = r.search_neg;
        first_pos_ = r.search_pos;
    }
    if (ahead) idle_.push_back(std::move(ahead)); // its planes used until here
    return r;
}

namespace {

// A key point at (x, y) of the left analysis plane with disparity d (1/8
// pixel), for the window violations at one edge: it counts when the
// estimate kept its disparity (the trimmed matches are not the scene's) and
// it stands in front of the screen plane once shifted.
void add_edge_point(const FrameResult &r, FrameResult::EdgeContent &e, uint32_t x, uint32_t y, int32_t d,
                    uint32_t row_scale) {
    if (d < r.kept_min || d > r.kept_max) return;
    const double front = -(d / static_cast<double>(kSubpixel) + r.shift_px);
    if (!(front > kInFrontPx)) return;
    const uint32_t row = y * row_scale;
    if (e.points == 0) {
        e.first_row = e.last_row = row;
        e.first_col = e.last_col = x;
    }
    ++e.points;
    e.most_px = std::max(e.most_px, front);
    e.first_row = std::min(e.first_row, row);
    e.last_row = std::max(e.last_row, row);
    e.first_col = std::min(e.first_col, x);
    e.last_col = std::max(e.last_col, x);
}

} // namespace

// The converged frame's left edge cuts the right view of what stands in
// front first, at its column 0, where the library's scan of the left view
// (from column search_neg + 3) cannot reach. So the views are exchanged on a
// strip of the frame's first columns: the right view's key points there are
// matched against the left view (their disparities then positive: up to
// search_neg + 1, as the library's are down to -search_neg).
void Analyzer::measure_left_edge(FrameResult &r, uint32_t band) {
    const ContextGeometry g = lib_.geometry();
    const uint32_t pos = g.search_neg + 1;
    // The strip's scan area: columns 3 .. 3 + band - 1.
    const uint32_t width = band + pos + 6, height = g.analysis_height;
    if (width + 1 >= g.analysis_width || height < 10) return;
    if (!edge_ || edge_->geometry().analysis_width != width || edge_->geometry().analysis_height != height ||
        edge_->geometry().search_pos != pos) {
        edge_ = std::make_unique<LibraryContext>();
        float lp[12], rp[12];
        library_projections(nullptr, width, height, true, lp, rp);
        edge_->configure(width, height, true, lp, rp, 0, static_cast<uint16_t>(pos));
    }
    const s3d_context_t *c = lib_.get();
    Gray right(width, height), left(width, height);
    for (uint32_t y = 0; y < height; ++y) {
        // The warp leaves the rectified view's last row unwritten: its
        // neighbour stands in for it.
        const size_t from = static_cast<size_t>(y + 1 < height ? y : y - 1) * g.analysis_width;
        std::memcpy(&right.at(0, y), c->right_rectified + from, width);
        std::memcpy(&left.at(0, y), c->left_analysis + static_cast<size_t>(y) * g.analysis_width, width);
    }
    edge_->set_planes(right, left);
    const s3d_analysis_window_t &win = g.window;
    for (const KeyPoint &p : edge_->collected_points()) {
        // The same content in the left view, where the window is set.
        const int64_t x = p.x + static_cast<int64_t>(p.disparity) / kSubpixel;
        if (x < win.x || x - win.x >= win.width || p.y < win.y || p.y - win.y >= win.height) continue;
        add_edge_point(r, r.window_left, static_cast<uint32_t>(x), p.y, -p.disparity, g.row_scale());
    }
}

// What the run left in the context: the trimmed histogram (read before
// anything rebuilds it), the counts, and for the pictures every collected
// key point.
void Analyzer::read_results(FrameResult &r, FrameDetail *detail) {
    const ContextGeometry g = lib_.geometry();
    const uint32_t bins = lib_.histogram_bins();
    const uint16_t *histogram = lib_.histogram();
    const int32_t lo = -static_cast<int32_t>(g.search_neg) * kSubpixel;
    uint32_t first = bins, last = 0;
    for (uint32_t b = 0; b < bins; ++b)
        if (histogram[b] != 0) {
            if (first == bins) first = b;
            if (b >= 1) last = b;
        }
    r.has_data = first <= last;
    if (r.has_data) {
        r.range = lib_.range();
        r.kept_min = static_cast<int32_t>(first) + lo;
        r.kept_max = static_cast<int32_t>(last) + lo;
    }
    r.comfort_limit = lib_.comfort_limit();
    r.key_points = lib_.key_points();
    if (r.key_points < kFewKeyPoints && g.analysis_width && g.analysis_height)
        r.detail_fraction = static_cast<double>(lib_.pixels_responding(kDetailStep / 2)) /
                            (static_cast<double>(g.analysis_width) * g.analysis_height);
    r.disparities = lib_.collected_count();
    const int16_t *collected = lib_.collected();
    for (uint32_t i = 0; i < r.disparities; ++i) r.at_limit += at_search_limit(collected[i], g.search_neg, g.search_pos);
    r.window_columns = g.window.width;
    r.analysed_columns = analysed_window(g).width;
    // Window violations: key points of the kept range in front of the screen
    // plane once the shift is applied, in the band at the right edge of what
    // is analysed; the left edge on the right view.
    const uint32_t band = std::max<uint32_t>(kEdgeBandMin, g.analysis_width / kEdgeBandDivisor);
    const ScanArea area = scan_area(g.analysis_width, g.analysis_height, g.search_neg, g.search_pos);
    if (r.has_data && !area.empty) {
        for (const KeyPoint &p : lib_.collected_points(band))
            if (area.last_col - p.x < band) add_edge_point(r, r.window_right, p.x, p.y, p.disparity, g.row_scale());
        measure_left_edge(r, band);
    }
    if (!detail) return;
    detail->kept.assign(histogram, histogram + bins);
    detail->points = lib_.collected_points();
    // The histogram before trimming, binned from the collected disparities
    // exactly as the library's collection bins them (clamped to the search
    // range, counts saturating).
    const int32_t hi = static_cast<int32_t>(g.search_pos) * kSubpixel;
    detail->collected.assign(bins, 0);
    for (const auto &point : detail->points) {
        const int32_t v = std::min(std::max(static_cast<int32_t>(point.disparity), lo), hi);
        uint16_t &count = detail->collected[static_cast<size_t>(v - lo)];
        if (count != UINT16_MAX) ++count;
    }
    detail->left_analysis = lib_.left_plane();
    detail->right_rectified = lib_.right_plane();
}

// The scene has left the range the extents were chosen for: choose them
// again, on this frame's planes, for the frames that follow. Signs of it:
// matches piled at a limit, or (where the texture makes the matcher's misses
// scatter instead) far fewer disparities than just after the survey; and in
// a sequence a survey now and then, since a part of the scene beyond the
// range may leave no trace in the matches at all.
void Analyzer::watch(FrameResult &r) {
    const ContextGeometry g = lib_.geometry();
    const uint32_t N = g.search_neg, P = g.search_pos;
    if (tuning_.search_auto && baseline_ == 0) baseline_ = std::max(1u, r.disparities);
    const bool piled = piled_at_limit(r);
    // The routine check, by need: its gap doubles while it finds nothing
    // (the scene's matches still trigger one at once, below).
    const bool due = watch_every_ && r.frame >= next_watch_;
    if (due) {
        watch_gap_ = std::min(2 * watch_gap_, 8 * watch_every_);
        next_watch_ = r.frame + watch_gap_;
    }
    // The features of this frame's planes (made ahead with them when the
    // check was due then).
    auto features = [&] {
        if (due && features_ahead_) return *features_ahead_;
        return survey_features(lib_.left_plane(), lib_.right_plane(), g.window);
    };
    if (!tuning_.search_auto && (r.frame == 1 || due)) {
        const Survey s = features();
        r.beyond_search = survey_beyond(s, N, P);
        r.features_low_px = s.low_px;
        r.features_high_px = s.high_px;
    }
    const bool dropped = r.disparities < baseline_ / 2;
    if (tuning_.search_auto && (piled || dropped || due)) {
        const Gray la = lib_.left_plane(), rr = lib_.right_plane();
        // A routine check needs only the features; the whole survey (with
        // its library passes) runs when they put the scene beyond the
        // extents, or well inside them.
        bool needed = piled || dropped;
        if (!needed) {
            const Survey f = features();
            needed = survey_beyond(f, N, P) || (f.found && N + P > 1.5 * (f.search_neg + f.search_pos) + 16);
        }
        if (needed) survey_now(la, rr, piled);
        const ContextGeometry now = lib_.geometry();
        r.resurveyed = now.search_neg != r.search_neg || now.search_pos != r.search_pos;
        if (r.resurveyed && watch_every_) {
            // A scene on the move: routine checks close together again.
            watch_gap_ = watch_every_;
            next_watch_ = r.frame + watch_every_;
        }
    }
}

s3d_analysis_window_t analysed_window(const ContextGeometry &g) {
    return analysed_window(g.analysis_width, g.analysis_height, g.search_neg, g.search_pos, g.window);
}

} // namespace parvex::cli
