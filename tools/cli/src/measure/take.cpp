#include "measure/take.h"

#include "report/errors.h"
#include "report/format.h"
#include "measure/repeats.h"
#include "report/messages.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <system_error>

#include <string>
#include <utility>

namespace parvex::cli {

namespace {

// A first pair that repeats itself across (stripes, a fence, tiles): its
// matches a period apart tie, so whatever the shift, it is one of many.
class RepeatedPattern : public TakeCheck {
public:
    void first_pair(const StereoPair &pair, const Take &) override {
        const uint32_t period = horizontal_period(pair.left);
        if (period != 0) {
            const std::string p = std::to_string(period);
            warn("frame 1: the left view repeats itself every " + p +
                 " px across (a periodic pattern): matches " + p +
                 " px apart tie, so the shift is ambiguous: it may be off by any multiple of " + p + " px");
            return;
        }
        // A part of the frame: the rest of the scene may still fix the
        // shift, but the pattern's own disparity is known only up to a
        // multiple of its period, and the kept range may leave it out (the
        // library's matches on it fail their ambiguity test) or take one of
        // its aliases for it: said with the first frame's result.
        region_ = repeated_region(pair.left, pair.right);
    }
    void after_frame(const StereoPair &, const FrameResult &r, const Take &) override {
        if (region_.period == 0 || r.frame != 1) return;
        const std::string p = std::to_string(region_.period);
        auto signed_px = [](int32_t v) { return (v > 0 ? "+" : "") + std::to_string(v); };
        std::string disparity = "its disparity is known only up to a multiple of " + p + " px";
        std::string kept = "the kept range may leave it out or take an alias for it";
        if (region_.offset_known) {
            const int32_t d = region_.offset, q = static_cast<int32_t>(region_.period);
            disparity = "its disparity is " + signed_px(d) + " px give or take a multiple of " + p + " (" +
                        signed_px(d - q) + ", " + signed_px(d) + ", " + signed_px(d + q) +
                        ", ... px), which no match on it can tell apart";
            if (!r.has_data) {
                kept = "nothing was kept";
            } else {
                // The members of its class within the kept range (pixels).
                const double lo = r.kept_min / static_cast<double>(kSubpixel) - 0.5,
                             hi = r.kept_max / static_cast<double>(kSubpixel) + 0.5;
                std::string in;
                int members = 0;
                for (int32_t v = d + q * static_cast<int32_t>(std::floor((lo - d) / q)); v <= hi; v += q)
                    if (v >= lo) {
                        in += (in.empty() ? "" : ", ") + signed_px(v);
                        ++members;
                    }
                const std::string range = "the kept range (" + fixed(r.kept_min / 8.0, 1) + " .. " +
                                          fixed(r.kept_max / 8.0, 1) + " px)";
                kept = in.empty() ? range + " leaves it out: the results are the rest of the scene's"
                                  : members == 1 ? range + " holds one of them, " + in +
                                                       " px, whether or not it is the pattern's"
                                                 : range + " holds " + in + " px of them, at most one the pattern's";
            }
        }
        warn("frame 1: a repeated pattern, every " + p + " px across, covers columns " +
             std::to_string(region_.first_col) + " .. " + std::to_string(region_.last_col) + ", rows " +
             std::to_string(region_.first_row) + " .. " + std::to_string(region_.last_row) + " of the left view (" +
             std::to_string(region_.blocks) + " of the " + std::to_string(region_.sampled) +
             " places sampled on its edges): " + disparity + "; " + kept);
    }

private:
    RepeatedRegion region_;
};

} // namespace

Take::Take(TakeOptions options)
    : options_(std::move(options)),
      lens_(options_.calibration ? &*options_.calibration : nullptr, options_.undistort) {
    if (lens_.rectifies_both()) {
        // The views come out of the lens correction rectified: the library
        // takes them as they are.
        Calibration &cal = *options_.calibration;
        cal.left_to_right = Mat3{1, 0, 0, 0, 1, 0, 0, 0, 1};
        cal.both_views_rectified = true;
        const std::array<double, 3> C = right_camera_centre(*cal.cameras);
        note(cal.source + ": the baseline is not level (the right camera " + fixed(std::fabs(C[1]), 2) +
             (C[1] > 0 ? " lower" : " higher") + " over " +
             fixed(std::sqrt(C[0] * C[0] + C[1] * C[1] + C[2] * C[2]), 1) +
             "): both views are rectified from the cameras, not the right view alone");
    }
    if (options_.warn) checks_.push_back(std::make_unique<RepeatedPattern>());
}

void Take::prepare(StereoPair &pair) {
    if (options_.align.swap) pair.swap_views();
    // Lenses first: the calibration's homography holds for pinhole views.
    lens_.apply(pair.left, pair.right);
    if (!pair.left_colour.empty()) lens_.apply(pair.left_colour, 0);
    if (!pair.right_colour.empty()) lens_.apply(pair.right_colour, 1);
}

void Take::prepare(Picture &left, Picture &right) {
    if (options_.align.swap) std::swap(left, right);
    for (Picture *p : {&left, &right})
        for (int i = 0; i < p->count(); ++i)
            lens_.apply(p->planes[i], p == &left ? 0 : 1, p->plane_shift_x(i), p->plane_shift_y(i));
}

Take::~Take() {
    if (first_check_.joinable()) first_check_.join();
}

// The rig stays as it is through a take: the first pair is checked (and
// with --auto-align aligned) for all of them. A take whose first pairs
// cannot be aligned (black, flat) is aligned on the first that can: until
// then its frames are measured as they come, and said to be.
void Take::start(const StereoPair &pair) {
    width_ = pair.left.width;
    height_ = pair.left.height;
    validate_tuning(options_.tuning, width_, height_);
    if (options_.check_alignment && !options_.align.auto_align && check_beside(pair)) {
        try {
            start_analyzer();
        } catch (...) {
            abandon_check();
            throw;
        }
        return;
    }
    if (options_.check_alignment) {
        if (options_.align.auto_align && options_.watch_every) {
            try {
                alignment_ = align_pair(options_.align, pair.left, pair.right, options_.calibration);
            } catch (const Error &e) {
                if (e.code() != Exit::bad_calibration) throw;
                align_pending_ = e.what();
                warn("frame 1: " + align_pending_ +
                     "; the frames are measured as they come until one of them can be aligned");
                AlignOptions unaligned = options_.align;
                unaligned.auto_align = false;
                alignment_ = align_pair(unaligned, pair.left, pair.right, options_.calibration);
            }
        } else {
            alignment_ = align_pair(options_.align, pair.left, pair.right, options_.calibration);
        }
        if (options_.note_alignment) note_alignment(alignment_);
    }
    start_analyzer();
    for (const auto &check : checks_) check->first_pair(pair, *this);
}

// A pair taken as it is (no --auto-align): its check tells the warnings
// only, not the analysis, so it runs on a thread of its own beside the
// first survey and run, and what it says goes out once the run is done,
// before anything about the frame, as if it had run first. (Nothing else is
// said in between: the analysis says nothing, and only this thread says
// things once.) False where no thread can start.
bool Take::check_beside(const StereoPair &pair) {
    try {
        first_check_ = std::thread([this, &pair] {
            keep_messages_here(&first_said_);
            try {
                first_report_ = align_pair(options_.align, pair.left, pair.right, options_.calibration);
            } catch (...) {
                first_error_ = std::current_exception();
            }
            keep_messages_here(nullptr);
        });
    } catch (const std::system_error &) {
        return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void Take::finish_check(const StereoPair &pair) {
    first_check_.join();
    say_kept(first_said_);
    first_said_.clear();
    if (first_error_) std::rethrow_exception(first_error_);
    alignment_ = first_report_;
    if (options_.note_alignment) note_alignment(alignment_);
    analyzer_->set_row_check(row_check_of(alignment_));
    if (options_.watch_every) alignment_watch_.emplace(alignment_, options_.calibration);
    for (const auto &check : checks_) check->first_pair(pair, *this);
}

// The analysis failed first: the check's words and its failure, which came
// first before, still do.
void Take::abandon_check() {
    first_check_.join();
    say_kept(first_said_);
    first_said_.clear();
    if (first_error_) std::rethrow_exception(first_error_);
}

void Take::start_analyzer() {
    const Calibration *cal = options_.calibration ? &*options_.calibration : nullptr;
    analyzer_ = std::make_unique<Analyzer>(width_, height_, options_.tuning, cal);
    if (options_.check_alignment && !first_check_.joinable()) {
        analyzer_->set_row_check(row_check_of(alignment_));
        if (options_.watch_every) alignment_watch_.emplace(alignment_, options_.calibration);
    }
    analyzer_->watch_scene(options_.watch_every);
}

void Take::try_alignment(const StereoPair &pair) {
    AlignmentReport alignment;
    try {
        alignment = align_pair(options_.align, pair.left, pair.right, options_.calibration);
    } catch (const Error &e) {
        if (e.code() != Exit::bad_calibration) throw;
        return;
    }
    align_pending_.clear();
    alignment_ = alignment;
    note("frame " + std::to_string(frames() + 1) + ": --auto-align: aligned on this frame, the first that can be; " +
         "frames 1 .. " + std::to_string(frames()) + " were measured as they came");
    if (options_.note_alignment) note_alignment(alignment_);
    start_analyzer();
    forwarded_ = 0; // a new analyzer, told of nothing yet
}

namespace {

// As they came, before the lenses make two copies of one picture differ.
bool identical_views(const StereoPair &pair) {
    return pair.left.width == pair.right.width && pair.left.height == pair.right.height &&
           pair.left.pixels == pair.right.pixels;
}

} // namespace

void Take::coming(StereoPair &pair) {
    const bool identical = options_.warn && identical_views(pair);
    prepare(pair);
    announced_.push_back({&pair, identical});
}

// The analyzer is told of the pairs to come as soon as it takes them.
void Take::forward_announced() {
    if (!analyzer_) return;
    while (forwarded_ < announced_.size()) {
        const StereoPair &p = *announced_[forwarded_].pair;
        if (!analyzer_->coming(p.left, p.right)) break;
        ++forwarded_;
    }
}

FrameResult Take::add(StereoPair &pair, FrameDetail *detail) {
    bool identical = false;
    if (!announced_.empty() && announced_.front().pair == &pair) {
        identical = announced_.front().identical; // and prepared
        announced_.pop_front();
        if (forwarded_) --forwarded_;
    } else {
        identical = options_.warn && identical_views(pair);
        prepare(pair);
    }
    if (!analyzer_) {
        start(pair);
    } else if (!align_pending_.empty() && pair.left.width == width_ && pair.left.height == height_) {
        try_alignment(pair);
    } else if (pair.left.width != width_ || pair.left.height != height_) {
        throw Error(Exit::size_mismatch, "frame " + std::to_string(frames() + 1) + " is " +
                                             std::to_string(pair.left.width) + " x " +
                                             std::to_string(pair.left.height) + ", the first was " +
                                             std::to_string(width_) + " x " + std::to_string(height_));
    }
    return measure(pair, detail, identical);
}

FrameResult Take::repeat(const StereoPair &measured, FrameDetail *detail) {
    if (!analyzer_) throw Error(Exit::internal, "a take repeats only a pair it measured");
    return measure(measured, detail);
}

FrameResult Take::measure(const StereoPair &pair, FrameDetail *detail, bool identical) {
    FrameResult r;
    forward_announced();
    if (first_check_.joinable()) {
        try {
            r = analyzer_->run(pair.left, pair.right, detail);
        } catch (...) {
            abandon_check();
            throw;
        }
        finish_check(pair);
    } else {
        r = analyzer_->run(pair.left, pair.right, detail);
    }
    forward_announced(); // those it could not take before the first survey
    r.frame = static_cast<uint32_t>(frames() + 1); // the take's, also over an analyzer started again
    if (alignment_watch_ && alignment_watch_->frame(r, pair.left, pair.right))
        analyzer_->set_row_check(row_check_of(alignment_watch_->check()));
    verdicts_.add(r);
    // One picture given as both views (the same file twice): every
    // disparity is 0, and the verdict says nothing of the scene.
    if (identical)
        warn_once("identical", "frame " + std::to_string(r.frame) +
                                   ": the two views are identical, byte for byte (one picture given as both?): no "
                                   "depth can be measured from them");
    if (options_.warn) warn_about(r, *analyzer_, options_.align.swap);
    for (const auto &check : checks_) check->after_frame(pair, r, *this);
    return r;
}

void Take::end() {
    // A re-check of the alignment still out is said now, before the end.
    if (alignment_watch_ && alignment_watch_->finish())
        analyzer_->set_row_check(row_check_of(alignment_watch_->check()));
    if (!align_pending_.empty())
        throw Error(Exit::bad_calibration, "no frame of the take can be aligned; on the first, " + align_pending_);
    for (const auto &check : checks_) check->end(*this);
}

} // namespace parvex::cli
