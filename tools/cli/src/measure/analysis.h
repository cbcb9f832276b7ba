// Driving the library for one stereo pair or a sequence, and collecting what
// the pictures need to show how the results came about.
#pragma once

#include "calib/calibration.h"
#include "input/image.h"
#include "measure/library.h"
#include "measure/preprocess.h"
#include "measure/survey.h"

#include "parvex.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parvex::cli {

// Every tuning control of the library. The defaults are those of
// s3d_default_params at the time the record is made.
struct Tuning {
    uint16_t search_neg;
    uint16_t search_pos;
    uint32_t angle_of_view;
    float display_distance;
    float angular_disparity;
    float lpf_weight;
    float effect;
    std::optional<s3d_window_t> window; // input pixels; the whole frame when absent
    bool full_height = true;
    // Extents chosen from the pair (search_neg and search_pos are then only
    // the fallback when the survey finds nothing), and chosen again when a
    // later frame's matches pile at a limit.
    bool search_auto = false;
    // Local contrast equalisation of both views before the library sees
    // them (the device would not do it).
    bool equalize = false;
    // The right view brought to the left's brightness when they differ by
    // more than kBrightnessMismatch (on by default; --no-brightness-match).
    bool match_brightness = true;

    static Tuning defaults();
};

struct FrameResult {
    uint32_t frame = 0;          // 1-based
    std::optional<double> time_s; // presentation time of a video frame, seconds
    uint32_t state = 0;          // s3d_range_state_t
    float shift_px = 0;          // as s3d_run_convergence returned it
    float depth_ratio = 0;       // as s3d_run_convergence returned it
    int32_t comfort_limit = 0;   // 1/8 pixel
    uint32_t key_points = 0;     // key points found on the left analysis plane
    // With fewer than kFewKeyPoints key points: the share of the left
    // analysis plane's pixels with a step of kDetailStep grey levels or more
    // across 2 px (a frame that is not black or flat has many).
    double detail_fraction = 0;
    uint32_t disparities = 0;    // disparities collected (matched, inside the window)
    bool has_data = false;       // the trimmed histogram kept something
    float range = 0;             // the estimate's (filtered) range, 1/8 pixel; valid with data
    int32_t kept_min = 0;        // lowest and highest kept disparity, 1/8 pixel; valid with data
    int32_t kept_max = 0;
    uint16_t search_neg = 0;     // the extents this frame was measured with
    uint16_t search_pos = 0;
    uint32_t at_limit = 0;       // collected disparities within a pixel of either end of the candidates
    // The extents were chosen again on this frame's planes, and the frame
    // was then measured again with them (the library's filter as it stood
    // before the frame), so that its cut result never reaches the filter.
    bool resurveyed = false;
    // With `resurveyed`: what the frame's first measurement, with the
    // extents before, found.
    struct FirstMeasurement {
        uint16_t search_neg = 0, search_pos = 0;
        uint32_t disparities = 0, at_limit = 0;
        bool piled = false;
    } before;
    uint32_t configured_at = 1;  // first frame of the current configuration (its hysteresis starts there)
    // Extents chosen by hand: corner features, checked on the first frame
    // (and now and then in a sequence), put the scene beyond them.
    bool beyond_search = false;
    double features_low_px = 0, features_high_px = 0;
    // The right view's brightness against the left's, as measured on this
    // frame, and whether it was matched before the analysis.
    double gain = 1, offset = 0, brightness_deviation = 0;
    bool brightness_measured = false, brightness_matched = false;
    // What stands in front of the screen plane after the shift at either
    // edge of the converged frame (window violations). The frame keeps the
    // columns both views cover, so with the shift a near object's right
    // view is the first cut at the left edge and its left view at the right
    // edge: the left edge is measured on the right view's first columns,
    // the right edge on the left view's last ones.
    struct EdgeContent {
        uint32_t points = 0;                  // key points more than kInFrontPx in front
        double most_px = 0;                   // the most any of them stands in front
        uint32_t first_row = 0, last_row = 0; // the frame rows they span
        uint32_t first_col = 0, last_col = 0; // where they lie in the left analysis plane
    };
    EdgeContent window_left, window_right;
    uint32_t analysed_columns = 0; // columns of the window inside the scan area
    uint32_t window_columns = 0;   // columns of the window
    uint32_t width = 0;            // the frame's width, pixels (for disparities as a share of it)

    double at_limit_fraction() const { return disparities ? static_cast<double>(at_limit) / disparities : 0.0; }
};

// The inner workings of one frame, for the pictures.
struct FrameDetail {
    std::vector<uint16_t> collected; // the histogram as the collection built it
    std::vector<uint16_t> kept;      // the same after the estimate's trims
    std::vector<KeyPoint> points;
    Gray left_analysis;
    Gray right_rectified;
};

inline const char *state_name(uint32_t state) {
    switch (state) {
    case S3D_RANGE_NO_HISTORY: return "NO_HISTORY";
    case S3D_RANGE_EXCEEDED: return "EXCEEDED";
    case S3D_RANGE_WITHIN: return "WITHIN";
    default: return "UNKNOWN";
    }
}

// The two projection matrices handed to s3d_config.
struct Projections {
    float left[12];
    float right[12];
};

// A frame's edge band for window violations: 1/kEdgeBandDivisor of its
// width, at least kEdgeBandMin columns, from the nearest column the library
// can match (3 from the edge at the left, 4 + the search's positive extent at
// the right); a point counts when it stands more than kInFrontPx in front of
// the screen plane, and a side violates the window with kWindowViolationMin
// such points.
constexpr uint32_t kEdgeBandMin = 8;
constexpr uint32_t kEdgeBandDivisor = 40;
constexpr double kInFrontPx = 1.0;
constexpr uint32_t kWindowViolationMin = 3;

// Fewer key points than this leave too few to match; the frame's detail is
// then measured: steps of kDetailStep grey levels or more across 2 px on
// less than kFlatFraction of the plane make it black or flat, more make it
// one whose edges are softer than the detector's threshold.
constexpr uint32_t kFewKeyPoints = 50;
constexpr uint32_t kDetailStep = 16;
constexpr double kFlatFraction = 0.01;

// What the alignment check found on the pair as the library is handed it,
// for the warnings that name a cause.
struct RowCheck {
    bool measured = false;
    double worst_px = 0; // the rows' largest misalignment where the alignment check could see them
};

class Analyzer {
public:
    // Creates and configures a context for frames of width x height, with the
    // projections made from a calibration (or none: a rectified pair).
    Analyzer(uint32_t width, uint32_t height, const Tuning &tuning, const Calibration *calibration);
    // The same with projection matrices given as the library takes them.
    Analyzer(uint32_t width, uint32_t height, const Tuning &tuning, const Projections &projections);
    ~Analyzer();
    Analyzer(const Analyzer &) = delete;
    Analyzer &operator=(const Analyzer &) = delete;

    // Runs the library on one pair (frames of the configured size). With
    // `detail`, also fills in what the pictures show.
    FrameResult run(const Gray &left, const Gray &right, FrameDetail *detail = nullptr);

    // A pair that a later run() will be given (the very Grays it will be
    // given, which stay as they are until then), in the order of the runs:
    // its brightness is measured and the stages of its run before the
    // estimate made now, on a context of its own, beside the runs before
    // it; its run then makes only the estimate, from the filter memory as
    // the run before it left it. A run whose pair was not announced, or
    // comes under another configuration than it was announced under, is
    // made in full: the results are the same either way. False when it is
    // not taken (before the first survey, or with kMostAhead waiting
    // beside the pair of the run to come).
    bool coming(const Gray &left, const Gray &right);
    static constexpr size_t kMostAhead = 1;
    // Runs whose first stages were made ahead.
    uint32_t frames_made_ahead() const { return made_ahead_; }

    // The configuration as it stands (the extents of the frame to come).
    ContextGeometry geometry() const { return lib_.geometry(); }
    uint32_t frames_run() const { return frames_; }
    // The first survey (before the first frame) and the last one; empty in
    // manual mode.
    const std::optional<Survey> &first_survey() const { return first_survey_; }
    const std::optional<Survey> &last_survey() const { return last_survey_; }
    uint32_t surveys() const { return surveys_; }
    const Tuning &tuning() const { return tuning_; }
    void set_row_check(const RowCheck &check) { row_check_ = check; }
    const RowCheck &row_check() const { return row_check_; }
    // Check the scene routinely, first at frame `frames` (0: only when a
    // frame's matches say the scene left the range), for sequences, whose
    // scene moves; with extents chosen by hand, check it against them. While
    // the checks find nothing the gap doubles, up to 8 x `frames`; a new
    // range starts it again at `frames`.
    void watch_scene(uint32_t frames) {
        watch_every_ = frames;
        watch_gap_ = frames;
        next_watch_ = frames;
    }
    // The extents the first frame was measured with.
    uint16_t first_search_neg() const { return first_neg_; }
    uint16_t first_search_pos() const { return first_pos_; }

private:
    struct Ahead;
    std::unique_ptr<Ahead> take_ahead(const Gray &left, const Gray &right);
    bool routine_due_at(uint32_t frame) const;
    void configure(uint16_t neg, uint16_t pos);
    void configure_context_of(LibraryContext &lib, uint16_t neg, uint16_t pos) const;
    void survey_planes(const Gray &left, const Gray &right);
    void survey_now(const Gray &left_analysis, const Gray &right_rectified, bool piled);
    void read_results(FrameResult &r, FrameDetail *detail);
    void measure(FrameResult &r, const Gray &left, const Gray &right, FrameDetail *detail);
    void watch(FrameResult &r);
    void measure_left_edge(FrameResult &r, uint32_t band);
    LibraryContext lib_;
    // The views exchanged on a strip at the frame's left edge, so that the
    // library matches the right view's first columns (see EdgeContent).
    std::unique_ptr<LibraryContext> edge_;
    uint32_t width_, height_;
    uint32_t frames_ = 0;
    Tuning tuning_;
    RowCheck row_check_;
    Projections projections_{};
    std::optional<Survey> first_survey_, last_survey_;
    uint32_t surveys_ = 0;
    uint16_t first_neg_ = 0, first_pos_ = 0;
    uint32_t watch_every_ = 0, watch_gap_ = 0, next_watch_ = 0;
    uint32_t configured_at_ = 1;
    uint32_t baseline_ = 0; // disparities collected by the first frame after the last survey
    uint32_t configurations_ = 0; // configurations made, for what was made ahead under one
    uint32_t made_ahead_ = 0;
    std::optional<Survey> features_ahead_; // for this frame's routine check, made ahead
    // Pairs announced, in order, each with its job; and the slots (with
    // their contexts) free for the next. Last: waited for first.
    std::vector<std::unique_ptr<Ahead>> idle_;
    std::deque<std::unique_ptr<Ahead>> ahead_;
};

// The window actually analysed under a configuration (see analysed_window).
s3d_analysis_window_t analysed_window(const ContextGeometry &g);

// A frame in which more than kPileFraction of the collected disparities lie
// at a limit (and at least kPileMin of them) has matches piled there.
constexpr uint32_t kPileMin = 3;
inline bool piled_at_limit(const FrameResult &r) {
    return r.at_limit >= kPileMin && r.at_limit_fraction() > kPileFraction;
}

// Checks a tuning record against a frame size; throws Error(out_of_range).
void validate_tuning(const Tuning &tuning, uint32_t width, uint32_t height);

} // namespace parvex::cli
