// One take measured frame pair by frame pair: the one path from a pair as a
// source gives it to the library's results. The take owns what holds for all
// of its frames: the view order (--swap), the lens correction, the
// alignment checked (or estimated) on the first pair, the analyser with its
// survey and re-surveys, the warnings, and the counts by verdict. Commands
// choose an input and what to write; checks that watch a whole take are a
// TakeCheck added to it.
#pragma once

#include "calib/calibration.h"
#include "input/frames.h"
#include "input/picture.h"
#include "measure/align.h"
#include "measure/analysis.h"
#include "measure/undistort.h"
#include "report/messages.h"
#include "report/report.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace parvex::cli {

class Take;

// A check that watches a take, frame after frame (brightness, alignment,
// pops in the shift, ...). Each hook may warn or note; to fail the run it
// throws Error.
class TakeCheck {
public:
    virtual ~TakeCheck() = default;
    // The first pair, as measured (swapped, lens-corrected), once the
    // alignment is known and before its result is taken.
    virtual void first_pair(const StereoPair &, const Take &) {}
    // Every pair after its run, with its result.
    virtual void after_frame(const StereoPair &, const FrameResult &, const Take &) {}
    // At the end of the take (after its last frame), when the command ends it.
    virtual void end(const Take &) {}
};

struct TakeOptions {
    Tuning tuning = Tuning::defaults();
    AlignOptions align;                   // --auto-align, --fov, --swap
    std::optional<Calibration> calibration;
    bool undistort = true;                // correct a calibration's lens distortion
    uint32_t watch_every = 0;             // survey (or check) the scene every this many frames; 0: as a pair
    bool check_alignment = true;          // measure (or with --auto-align estimate) the first pair's rows,
                                          // and in a take (watch_every) check them again now and then
    bool note_alignment = false;          // say the alignment as notes (outputs without their own line for it)
    bool warn = true;                     // the warnings about each frame's results
};

class Take {
public:
    explicit Take(TakeOptions options);
    ~Take();
    Take(const Take &) = delete;
    Take &operator=(const Take &) = delete;

    // Measures the next pair of the take. The pair is left as it was
    // measured: views exchanged with --swap and lens-corrected (colour views
    // too, when it has them), so that outputs show what was measured.
    // Throws Error(size_mismatch) for a pair of another size than the first.
    FrameResult add(StereoPair &pair, FrameDetail *detail = nullptr);
    // A pair that a later add() will be given (this very object, left as it
    // is until then), in the order of the adds: it is prepared now, and its
    // run's first stages start beside the frames before it (see
    // Analyzer::coming). The results are those of add() alone.
    void coming(StereoPair &pair);
    // The pair add() left, measured once more on the same context, from the
    // state the runs before left (as over frames of a still scene).
    FrameResult repeat(const StereoPair &measured, FrameDetail *detail = nullptr);
    // The same correction without a measurement (for a second pass over a
    // take already measured, to write it).
    void prepare(StereoPair &pair);
    // The same for a pair of decoded pictures (every plane of each).
    void prepare(Picture &left, Picture &right);
    void add_check(std::unique_ptr<TakeCheck> check) { checks_.push_back(std::move(check)); }
    // Runs the checks' end hooks; throws Error(bad_calibration) when
    // --auto-align found no pair of the take to align on.
    void end();

    bool started() const { return analyzer_ != nullptr; }
    uint64_t frames() const { return verdicts_.frames; }
    const VerdictCounts &verdicts() const { return verdicts_; }
    // Valid once started.
    const Analyzer &analyzer() const { return *analyzer_; }
    const AlignmentReport &alignment() const { return alignment_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // The calibration in force: the one given, or with --auto-align the
    // first pair's estimate.
    const std::optional<Calibration> &calibration() const { return options_.calibration; }
    const TakeOptions &options() const { return options_; }
    // The views are resampled before they are measured (lenses corrected,
    // or both rectified): their pixels are not the decoded frame's.
    bool resamples_views() const { return lens_.active(); }

private:
    void start(const StereoPair &pair);
    void start_analyzer();
    // The first pair's alignment check, run beside its survey and run.
    bool check_beside(const StereoPair &pair);
    void finish_check(const StereoPair &pair);
    void abandon_check();
    void try_alignment(const StereoPair &pair);
    FrameResult measure(const StereoPair &pair, FrameDetail *detail, bool identical = false);
    TakeOptions options_;
    LensCorrection lens_;
    AlignmentReport alignment_;
    std::string align_pending_; // why --auto-align could not align the take's first pairs, until one can be
    std::optional<AlignmentWatch> alignment_watch_; // a take's rows checked again now and then
    std::unique_ptr<Analyzer> analyzer_;
    VerdictCounts verdicts_;
    uint32_t width_ = 0, height_ = 0;
    std::vector<std::unique_ptr<TakeCheck>> checks_;
    std::thread first_check_;
    AlignmentReport first_report_;
    std::vector<KeptMessage> first_said_;
    std::exception_ptr first_error_;
    // Pairs announced and prepared, in order, with whether their views were
    // identical as they came; the first `forwarded_` of them the analyzer
    // has.
    struct Announced {
        const StereoPair *pair;
        bool identical;
    };
    std::deque<Announced> announced_;
    size_t forwarded_ = 0;
    void forward_announced();
};

} // namespace parvex::cli
