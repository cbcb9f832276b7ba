// How far a pair is from rectified, and the rotation that would rectify it.
//
// The library matches along rows: a left pixel is looked for on the same row
// of the right view after its rectification. A pair whose rows do not meet
// (a camera pitched or rolled against the other, no calibration given) gives
// matches that fail or lie, and the library cannot tell. The check here
// measures the rows' misalignment from corner features tracked between the
// left view and the right view as the library is handed it; the estimate
// turns the same correspondences into the right camera's rotation, which the
// library's own rectification then undoes as it undoes a calibration's.
//
// Every coordinate is in full-frame pixels, origin at the top-left pixel.
// Only vertical positions enter the fits: horizontally every point has its
// own disparity, which is what the library is there to measure.
#pragma once

#include "calib/calibration.h"
#include "input/frames.h"
#include "input/image.h"
#include "measure/analysis.h"
#include "measure/library.h"
#include "measure/workers.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace parvex::cli {

// A left-view point and where the same scene point lies in the right view.
struct Correspondence {
    double lx, ly, rx, ry;
};

// Corners of the left view tracked into the right view (pyramidal optical
// flow, each track checked by tracking it back). With `left_to_right` the
// right view is first warped by it, as the library's rectification warps it,
// and the right points are those of the warped view.
std::vector<Correspondence> track_corners(const Gray &left, const Gray &right, const Mat3 *left_to_right);

// The fewest correspondences, after outliers are set aside, that a
// measurement or an estimate rests on.
constexpr uint32_t kMinCorrespondences = 16;

// The rows' misalignment as a similarity of the right view against the left
// (the horizontal part left free).
struct Misalignment {
    bool measured = false;
    double vertical_offset_px = 0; // right minus left at the frame centre; positive: the right view lies lower
    double roll_deg = 0;           // right view turned against the left, clockwise on screen
    double scale_ratio = 1;        // right view's scale over the left's (1 when not fitted)
    bool scale_fitted = false;     // the correspondences' rows determine the scale
    double rms_px = 0;             // vertical residual of the correspondences the fit kept
    double rows_apart_px = 0;      // the fit's largest vertical misalignment where they lie
    uint32_t off_rows = 0;         // correspondences 1 to 8 px off the fit's rows
    uint32_t correspondences = 0;  // the correspondences the fit kept
    uint32_t tracked = 0;          // every correspondence found
    std::string reason;            // why nothing was measured

    // The largest vertical misalignment the fit gives anywhere in a frame
    // (at its corners: beyond the evidence where the correspondences do not
    // reach them).
    double worst_px(uint32_t width, uint32_t height) const;
    // Whether the rows meet as well as a rectified pair's: the offset at the
    // centre within kMaxVerticalOffsetPx and the rows within kMaxRowsApartPx
    // where the correspondences lie, and rows that do not bend. False when
    // nothing was measured.
    bool misaligned() const;
    // At least kMinOffRows and kOffRowsPercent of the tracked correspondences
    // off the fit's rows by 1 to 8 px: rows that bend where the fit cannot
    // follow them (real rectified pairs: up to 12 %, 6 of 50).
    bool rows_bend() const;
};

// A robust fit (consensus of minimal samples, then least squares on the
// consensus) of left y against right position. Deterministic.
// The scale is fitted when its effect across the correspondences' rows is
// above `scale_evidence` times their scatter about the fit.
constexpr double kScaleEvidence = 2.0;
Misalignment fit_misalignment(const std::vector<Correspondence> &c, uint32_t width, uint32_t height,
                              double scale_evidence = kScaleEvidence);

// Above this many pixels of vertical offset at the frame's centre, or rows
// more than kMaxRowsApartPx apart anywhere the correspondences lie, the pair
// is not taken as rectified. Real rectified pairs (the seven with truth,
// calibrated rigs) keep offsets up to 0.34 px and rows up to 0.72 px apart
// where their corners lie (a lens model a little off towards one corner);
// a right view rolled 0.3 degrees against the left shows 0.96 px and more.
constexpr double kMaxVerticalOffsetPx = 0.5;
constexpr double kMaxRowsApartPx = 0.85;
constexpr uint32_t kMinOffRows = 10;
constexpr uint32_t kOffRowsPercent = 15;

// The right camera's rotation against the left, under a rotation-only model:
// both cameras K = [[F, 0, w >> 1], [0, F, h >> 1], [0, 0, 1]], the right one
// turned by R = Rz(roll) Rx(pitch) Ry(yaw), so that the right view is the
// left one moved by K R K^-1 (plus each point's disparity along the rows).
// The turn about the vertical axis moves points mostly along the rows, where
// it cannot be told from disparity: it shows only in how the rows slant
// towards the frame's corners, so it is the least sure of the three, and
// lens distortion left in the views is read as yaw (EuRoC: +3.1 degrees).
struct RotationEstimate {
    bool converged = false;
    double pitch_deg = 0, roll_deg = 0, yaw_deg = 0;
    double fov_deg = 0;  // horizontal field of view assumed
    double focal_px = 0; // F
    double rms_px = 0;   // vertical residual of the correspondences kept
    uint32_t correspondences = 0;
    std::string reason;  // why it failed
    Mat3 left_to_right{1, 0, 0, 0, 1, 0, 0, 0, 1}; // K R K^-1
};

// The horizontal field of view the library's rectification assumes: the
// frame's edges at kEdgeOverFocal focal lengths from its centre.
double library_fov_deg();

// Estimates the rotation (robust to outliers: iteratively reweighted
// Gauss-Newton from the similarity fit). `fov_deg` 0 means the library's.
RotationEstimate estimate_rotation(const std::vector<Correspondence> &c, uint32_t width, uint32_t height,
                                   double fov_deg);

// ---- the tool's side -------------------------------------------------------

// --auto-align, --fov and --swap, registered on a subcommand.
struct AlignOptions {
    bool auto_align = false;
    double fov_deg = 0; // 0: the library's assumption
    bool fov_given = false; // --fov on the command line (--fov 0 is refused, not the default)
    bool swap = false;
    void add_to(CLI::App &app);
    // Throws Error(usage / out_of_range) for values that cannot be used.
    void validate(bool have_calibration) const;
};

// What the run says about alignment: the check of the pair as handed to the
// library, and with --auto-align the estimate it rests on.
struct AlignmentReport {
    Misalignment check;
    std::optional<RotationEstimate> estimate;
    std::optional<Misalignment> before; // with --auto-align: the pair as given
    std::string rectification;          // "none", "calibration" or "auto-align"
};

// Runs the check (and with --auto-align the estimate) on one pair; fills
// `calibration` with the estimated rotation when --auto-align succeeds.
// Warns when the pair is not rectified or when nothing could be measured;
// throws Error(bad_calibration) when --auto-align cannot estimate.
AlignmentReport align_pair(const AlignOptions &o, const Gray &left, const Gray &right,
                           std::optional<Calibration> &calibration);

// The alignment checked again during a take: a rig bumped mid-take, or a
// take whose first frames could not be checked (black, flat), gets its
// warning with the frame it was seen in. The check runs every
// kRecheckFrames frames, on every kRetryFrames while it cannot tell, and
// when the collected disparities collapse to under half of what the
// take had; a warning is said once per change of what it finds. A check
// runs on a thread of its own beside the analysis of the frames that
// follow, and what it found is taken kCheckLag frames after the one it
// checked (or at the take's end, when that comes first): always then,
// however fast it ran, so that what is said, and from which frame on the
// warnings know it, never depends on timing.
class AlignmentWatch {
public:
    // After align_pair on the first frame: the report it made and the
    // homography the library applies (none: the pair is taken as
    // rectified).
    AlignmentWatch(const AlignmentReport &first, const std::optional<Calibration> &calibration);
    AlignmentWatch(const AlignmentWatch &) = delete;
    AlignmentWatch &operator=(const AlignmentWatch &) = delete;
    // One analysed frame (its pair as the library was handed it). True when
    // a check's finding was taken on it; `check()` is then that check's.
    bool frame(const FrameResult &r, const Gray &left, const Gray &right);
    // At the take's end: the finding of a check still out is taken (true
    // when there was one).
    bool finish();
    const Misalignment &check() const { return last_; }

private:
    enum class Finding { unknown, rectified, misaligned };
    static Finding finding_of(const Misalignment &m);
    void take_finding();
    std::optional<Mat3> homography_;
    Misalignment last_;
    Finding said_ = Finding::unknown;
    double said_worst_ = 0;
    uint32_t last_check_ = 1;
    uint32_t baseline_ = 0;
    // The check out: the frame it checks (a copy of its views), whether
    // the count's collapse called it, and the counts that collapsed.
    Beside job_;
    Gray left_, right_;
    Misalignment found_;
    uint32_t checked_frame_ = 0;
    bool collapsed_ = false;
    uint32_t fell_from_ = 0, fell_to_ = 0;
};
constexpr uint32_t kRecheckFrames = 30;
constexpr uint32_t kRetryFrames = 5;
// Under kRetryFrames, so that a check is taken before the next is due.
constexpr uint32_t kCheckLag = 4;

// What the warnings need of it: the rows' largest misalignment as the
// library is handed the pair, where the correspondences lie.
RowCheck row_check_of(const Misalignment &m);
inline RowCheck row_check_of(const AlignmentReport &r) { return row_check_of(r.check); }

nlohmann::json alignment_json(const AlignmentReport &r);
// The table output's lines about it, each ending in a newline.
std::string alignment_line(const AlignmentReport &r);
// For a sequence, whose output has a line per frame only: with --auto-align
// the estimate and what is left after it, as notes.
void note_alignment(const AlignmentReport &r);

} // namespace parvex::cli
