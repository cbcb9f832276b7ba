#include "measure/align.h"

#include "report/format.h"

#include "measure/preprocess.h"
#include "measure/repeats.h"
#include "measure/workers.h"

#include "report/errors.h"
#include "input/gray_mat.h"
#include "report/messages.h"
#include "output/output.h"

#include <CLI/CLI.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <new>

namespace parvex::cli {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = 180.0 / kPi;

// Tracking: a 21 x 21 window over a few pyramid levels, from a start that
// descriptor matching found; a track that does not come back within a
// quarter pixel is dropped.
constexpr int kWindow = 21;
constexpr double kBackTrackPx = 0.25;
constexpr int kMaxCorners = 400;
// Frames are tracked at most this many pixels across.
constexpr int kWorkingSide = 1280;
// A corner with a twin: a patch of kPatch x kPatch pixels that correlates
// above kTwinCorrelation with the view more than kTwinGap pixels away.
constexpr int kPatch = 15;
constexpr int kTwinGap = 3;
constexpr double kTwinCorrelation = 0.9;
// A baseline whose vertical part is above this fraction of it is not level.
constexpr double kLevelBaseline = 0.002;
// A correspondence farther than this from a fit is an outlier.
constexpr double kInlierPx = 1.0;
// A correspondence this far or farther from the fit is a mismatch; between
// kInlierPx and this, a row that the fit does not follow.
constexpr double kOffRowsPx = 8.0;

std::vector<Correspondence> track_views(const cv::Mat &L, cv::Mat R, const Mat3 *left_to_right) {
    std::vector<Correspondence> out;
    const int w = L.cols, h = L.rows;
    const int margin = kWindow / 2 + 2;
    if (w < 4 * kWindow || h < 4 * kWindow) return out;
    // Where the (warped) right view holds image: tracks ending elsewhere
    // followed the black fill.
    cv::Mat valid(h, w, CV_8U, cv::Scalar(255));
    if (left_to_right) {
        const Mat3 &m = *left_to_right;
        const cv::Matx33d H(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
        cv::Mat warped, mask;
        // dst(p) = src(H p): the right view as the library's rectification makes it.
        cv::warpPerspective(R, warped, H, L.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
        cv::warpPerspective(valid, mask, H, L.size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                            0);
        R = warped;
        cv::erode(mask, valid, cv::Mat(), cv::Point(-1, -1), margin);
    }
    cv::Mat inner(h, w, CV_8U, cv::Scalar(0));
    inner(cv::Rect(margin, margin, w - 2 * margin, h - 2 * margin)).setTo(255);
    cv::bitwise_and(valid, inner, valid);
    const cv::Size window(kWindow, kWindow);
    const cv::TermCriteria stop(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.003);
    // Tracks `from` (left) to `to` (right, starting there) and back, keeping
    // those that return to where they started and end inside the view.
    auto track = [&](const std::vector<cv::Point2f> &from, std::vector<cv::Point2f> to, int levels) {
        std::vector<Correspondence> kept;
        if (from.empty()) return kept;
        std::vector<cv::Point2f> back = from;
        std::vector<uint8_t> st1, st2;
        std::vector<float> err;
        cv::calcOpticalFlowPyrLK(L, R, from, to, st1, err, window, levels, stop, cv::OPTFLOW_USE_INITIAL_FLOW);
        cv::calcOpticalFlowPyrLK(R, L, to, back, st2, err, window, levels, stop, cv::OPTFLOW_USE_INITIAL_FLOW);
        for (size_t i = 0; i < from.size(); ++i) {
            if (!st1[i] || !st2[i]) continue;
            const cv::Point2f &p = from[i], &q = to[i];
            if (std::hypot(back[i].x - p.x, back[i].y - p.y) > kBackTrackPx) continue;
            const int qx = static_cast<int>(std::lround(q.x)), qy = static_cast<int>(std::lround(q.y));
            const int px = static_cast<int>(std::lround(p.x)), py = static_cast<int>(std::lround(p.y));
            if (qx < 0 || qy < 0 || qx >= w || qy >= h || !valid.at<uint8_t>(qy, qx)) continue;
            if (px < margin || py < margin || px >= w - margin || py >= h - margin) continue;
            kept.push_back({p.x, p.y, q.x, q.y});
        }
        return kept;
    };

    // Seeds: ORB features matched by descriptor (best match both ways and
    // clearly better than the second), which finds a point whatever its
    // disparity, then refined by the flow.
    // They, each view's features and the corners below are found on cores
    // of their own.
    std::vector<Correspondence> seeds;
    std::vector<cv::Point2f> corners;
    auto find_seeds = [&] {
        std::vector<cv::KeyPoint> kl, kr;
        cv::Mat dl, dr;
        both([&] { cv::ORB::create(kMaxCorners)->detectAndCompute(L, cv::noArray(), kl, dl); },
             [&] { cv::ORB::create(kMaxCorners)->detectAndCompute(R, cv::noArray(), kr, dr); });
        std::vector<cv::Point2f> from, to;
        if (!kl.empty() && !kr.empty()) {
            cv::BFMatcher matcher(cv::NORM_HAMMING);
            std::vector<std::vector<cv::DMatch>> there, back;
            matcher.knnMatch(dl, dr, there, 2);
            matcher.knnMatch(dr, dl, back, 1);
            for (const auto &m : there) {
                if (m.empty() || (m.size() == 2 && m[0].distance > 0.8f * m[1].distance)) continue;
                const auto &b = back[static_cast<size_t>(m[0].trainIdx)];
                if (b.empty() || b[0].trainIdx != m[0].queryIdx) continue;
                from.push_back(kl[static_cast<size_t>(m[0].queryIdx)].pt);
                to.push_back(kr[static_cast<size_t>(m[0].trainIdx)].pt);
            }
        }
        seeds = track(from, to, 2);
    };

    // Corners that the flow follows best, each started from the
    // displacement of its nearest seed (none: from where it is).
    const double min_distance = std::max(4.0, std::min(w, h) / 60.0);
    both(find_seeds, [&] { cv::goodFeaturesToTrack(L, corners, kMaxCorners, 0.01, min_distance, cv::noArray(), 5); });
    std::vector<cv::Point2f> start;
    start.reserve(corners.size());
    for (const cv::Point2f &p : corners) {
        double best = 1e300;
        cv::Point2f d(0, 0);
        for (const auto &k : seeds) {
            const double dist = (k.lx - p.x) * (k.lx - p.x) + (k.ly - p.y) * (k.ly - p.y);
            if (dist < best) {
                best = dist;
                d = cv::Point2f(static_cast<float>(k.rx - k.lx), static_cast<float>(k.ry - k.ly));
            }
        }
        start.push_back(p + d);
    }
    out = track(corners, start, 3);
    out.insert(out.end(), seeds.begin(), seeds.end());

    // A corner of a repeated pattern (a chessboard, a grille) has twins a
    // period away, and the flow may settle on any of them: the rows of such a
    // correspondence say nothing. A corner whose patch correlates as well
    // with the view around it as with itself is dropped.
    const int half = kPatch / 2;
    const int reach = std::max(kPatch + 2, std::min(w, h) / 10);
    // Each correspondence is judged on its own, so the judgements are spread
    // over the cores and gathered in order: the same set whatever the split.
    // The patch itself and its near neighbours (a corner blurs over a few
    // pixels) are not twins.
    TwinTest twins;
    twins.half = half;
    twins.reach = reach;
    twins.gap = kTwinGap;
    twins.correlation = kTwinCorrelation;
    std::vector<uint8_t> keep(out.size(), 0);
    constexpr size_t kBatch = 16;
    for_each_part((out.size() + kBatch - 1) / kBatch, [&](size_t batch) {
        for (size_t i = batch * kBatch; i < std::min(out.size(), (batch + 1) * kBatch); ++i) {
            const Correspondence &c = out[i];
            const int x = static_cast<int>(std::lround(c.lx)), y = static_cast<int>(std::lround(c.ly));
            if (x - half < 0 || y - half < 0 || x + half >= w || y + half >= h) continue;
            keep[i] = !has_twin(L, x, y, twins);
        }
    });
    std::vector<Correspondence> kept;
    kept.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i)
        if (keep[i]) kept.push_back(out[i]);
    return kept;
}

} // namespace

std::vector<Correspondence> track_corners(const Gray &left, const Gray &given_right, const Mat3 *left_to_right) {
    if (given_right.width != left.width || given_right.height != left.height) return {};
    // The flow assumes a point keeps its grey level between the views: a
    // right view of another gain or exposure is brought to the left's first
    // (as the analysis does), or its tracks wander and fail.
    const Brightness brightness = measure_brightness(left, given_right);
    Gray matched;
    if (brightness_mismatch(brightness)) matched = match_brightness(given_right, brightness);
    const Gray &right = brightness_mismatch(brightness) ? matched : given_right;
    const int w = static_cast<int>(left.width), h = static_cast<int>(left.height);
    // Frames larger than the working size are tracked reduced by a whole
    // factor k (box averages of k x k pixels, so that small pixel i is centred
    // on large pixel k i + (k - 1) / 2), which bounds the work and the memory;
    // the points are scaled back.
    const int k = std::max({1, (w + kWorkingSide - 1) / kWorkingSide, (h + kWorkingSide - 1) / kWorkingSide});
    try {
        if (k == 1) return track_views(mat_view(left), mat_view(right), left_to_right);
        // A frame far wider than high (or higher than wide) reduces to less
        // than a row: nothing to track.
        if (w / k < 2 || h / k < 2) return {};
        const cv::Rect whole(0, 0, w / k * k, h / k * k);
        const double scale = 1.0 / k;
        cv::Mat L, R;
        cv::resize(mat_view(left)(whole), L, cv::Size(), scale, scale, cv::INTER_AREA);
        cv::resize(mat_view(right)(whole), R, cv::Size(), scale, scale, cv::INTER_AREA);
        const double o = (k - 1) / 2.0;
        std::optional<Mat3> small;
        if (left_to_right) {
            const Mat3 up{double(k), 0, o, 0, double(k), o, 0, 0, 1};
            const Mat3 down{scale, 0, -o * scale, 0, scale, -o * scale, 0, 0, 1};
            small = mat_mul(mat_mul(down, *left_to_right), up);
        }
        std::vector<Correspondence> out = track_views(L, R, small ? &*small : nullptr);
        for (auto &c : out) c = {c.lx * k + o, c.ly * k + o, c.rx * k + o, c.ry * k + o};
        return out;
    } catch (const cv::Exception &e) {
        // OpenCV reports an allocation that fails as its own error.
        if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
        throw;
    }
}

bool Misalignment::rows_bend() const {
    return measured && off_rows >= kMinOffRows && off_rows * 100 >= kOffRowsPercent * tracked;
}

bool Misalignment::misaligned() const {
    return measured &&
           (std::fabs(vertical_offset_px) > kMaxVerticalOffsetPx || rows_apart_px > kMaxRowsApartPx || rows_bend());
}

double Misalignment::worst_px(uint32_t width, uint32_t height) const {
    if (!measured) return 0;
    // The fit as the right view's rows against the left's: a right point
    // (u, v) from the centre sits on left row v / s rotated back by roll.
    const double t = roll_deg / kDeg;
    const double cx = static_cast<double>(width >> 1), cy = static_cast<double>(height >> 1);
    double worst = 0;
    for (double u : {-cx, static_cast<double>(width) - 1 - cx})
        for (double v : {-cy, static_cast<double>(height) - 1 - cy}) {
            const double left_v = (-std::sin(t) * u + std::cos(t) * v) / scale_ratio - vertical_offset_px;
            worst = std::max(worst, std::fabs(v - left_v));
        }
    return worst;
}

namespace {

// Least squares of t = p u + q v + r over the chosen correspondences; false
// when the points do not determine it.
bool solve_plane(const std::vector<std::array<double, 3>> &pts, const std::vector<size_t> &use,
                 std::array<double, 3> &out) {
    if (use.size() < 3) return false;
    cv::Matx33d A = cv::Matx33d::zeros();
    cv::Vec3d b(0, 0, 0);
    for (size_t i : use) {
        const cv::Vec3d a(pts[i][0], pts[i][1], 1.0);
        A += a * a.t();
        b += a * pts[i][2];
    }
    cv::Vec3d x;
    if (!cv::solve(A, b, x, cv::DECOMP_CHOLESKY)) return false;
    out = {x[0], x[1], x[2]};
    return std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]);
}

double plane_residual(const std::array<double, 3> &pt, const std::array<double, 3> &m) {
    return pt[2] - (m[0] * pt[0] + m[1] * pt[1] + m[2]);
}

// The same fit with the scale held at 1: t = -sin(roll) u + cos(roll) v + r,
// by least squares of p u + r on t - q v with q = sqrt(1 - p^2) taken from
// the round before (q hardly moves with p: a few rounds settle it).
bool solve_rigid(const std::vector<std::array<double, 3>> &pts, const std::vector<size_t> &use,
                 std::array<double, 3> &out) {
    if (use.size() < 2) return false;
    double q = 1;
    for (int round = 0; round < 4; ++round) {
        cv::Matx22d A = cv::Matx22d::zeros();
        cv::Vec2d b(0, 0);
        for (size_t i : use) {
            const cv::Vec2d a(pts[i][0], 1.0);
            A += a * a.t();
            b += a * (pts[i][2] - q * pts[i][1]);
        }
        cv::Vec2d x;
        if (!cv::solve(A, b, x, cv::DECOMP_CHOLESKY) || !std::isfinite(x[0]) || !std::isfinite(x[1]) ||
            !(std::fabs(x[0]) < 1))
            return false;
        out = {x[0], q, x[1]};
        q = std::sqrt(1 - x[0] * x[0]);
    }
    out[1] = q;
    return true;
}

// Least squares by `solve` on the consensus, then on what agrees with that,
// a few rounds; false when it is not determined.
template <typename Solve>
bool refine(const std::vector<std::array<double, 3>> &pts, std::vector<size_t> &best, std::array<double, 3> &model,
            Solve solve) {
    for (int round = 0; round < 3 && best.size() >= 3; ++round) {
        if (!solve(pts, best, model)) break;
        std::vector<size_t> agree;
        for (size_t i = 0; i < pts.size(); ++i)
            if (std::fabs(plane_residual(pts[i], model)) < kInlierPx) agree.push_back(i);
        best = std::move(agree);
    }
    return best.size() >= kMinCorrespondences && solve(pts, best, model);
}

std::string count_reason(size_t kept, size_t tracked) {
    return "only " + std::to_string(kept) + " of " + std::to_string(tracked) +
           " tracked corners agree (at least " + std::to_string(kMinCorrespondences) + " needed)";
}

} // namespace

Misalignment fit_misalignment(const std::vector<Correspondence> &c, uint32_t width, uint32_t height,
                              double scale_evidence) {
    Misalignment m;
    m.tracked = static_cast<uint32_t>(c.size());
    const double cx = static_cast<double>(width >> 1), cy = static_cast<double>(height >> 1);
    // Left row against the right point: the right view is the left one moved
    // along its rows by each point's disparity, then by the similarity; so
    // the left row is an affine function of the right point, exactly.
    std::vector<std::array<double, 3>> pts;
    pts.reserve(c.size());
    for (const auto &k : c) pts.push_back({k.rx - cx, k.ry - cy, k.ly - cy});
    if (pts.size() < kMinCorrespondences) {
        m.reason = pts.empty() ? "no corner of the left view could be tracked into the right view"
                               : count_reason(pts.size(), pts.size());
        return m;
    }
    // Consensus of minimal samples, from a fixed seed so runs repeat.
    cv::RNG rng(0x5eedf00dULL);
    std::vector<size_t> best;
    std::array<double, 3> model{};
    for (int iteration = 0; iteration < 400; ++iteration) {
        std::vector<size_t> sample;
        while (sample.size() < 3) {
            const size_t i = static_cast<size_t>(rng.uniform(0, static_cast<int>(pts.size())));
            if (std::find(sample.begin(), sample.end(), i) == sample.end()) sample.push_back(i);
        }
        std::array<double, 3> candidate;
        if (!solve_plane(pts, sample, candidate)) continue;
        std::vector<size_t> agree;
        for (size_t i = 0; i < pts.size(); ++i)
            if (std::fabs(plane_residual(pts[i], candidate)) < kInlierPx) agree.push_back(i);
        if (agree.size() > best.size()) best = std::move(agree);
    }
    const std::vector<size_t> consensus = best;
    if (!refine(pts, best, model, solve_plane)) {
        m.reason = count_reason(best.size(), pts.size());
        return m;
    }
    // The scale shows as rows apart in proportion to the height: it is
    // kept only where that, across the rows the correspondences span,
    // stands out from their scatter. Short of that a real pair's rows
    // (a lens model that is a little off towards one corner, a cluster of
    // corners on one object) are read as a scale of a few tenths of a per
    // cent, which grows towards the frame's top and bottom into rows that
    // seem far apart; so the fit is made again with the scale held at 1.
    {
        double vlo = 1e300, vhi = -1e300, ss = 0;
        for (size_t i : best) {
            vlo = std::min(vlo, pts[i][1]);
            vhi = std::max(vhi, pts[i][1]);
            ss += plane_residual(pts[i], model) * plane_residual(pts[i], model);
        }
        const double scatter = std::sqrt(ss / static_cast<double>(best.size()));
        const double effect = std::fabs(std::hypot(model[0], model[1]) - 1) * (vhi - vlo) / 2;
        m.scale_fitted = effect > scale_evidence * scatter;
    }
    // Level rows (the scale held at 1), the fit unless the scale is, and
    // what rows that bend are told from.
    std::vector<size_t> level = consensus;
    std::array<double, 3> level_model{};
    const bool level_fits = refine(pts, level, level_model, solve_rigid);
    if (!m.scale_fitted) {
        best = level;
        model = level_model;
        if (!level_fits) {
            m.reason = count_reason(best.size(), pts.size());
            return m;
        }
    }
    // Roll and scale need points spread over the frame.
    double su = 0, sv = 0, mu = 0, mv = 0;
    for (size_t i : best) {
        mu += pts[i][0];
        mv += pts[i][1];
    }
    mu /= static_cast<double>(best.size());
    mv /= static_cast<double>(best.size());
    double ss = 0;
    for (size_t i : best) {
        su += (pts[i][0] - mu) * (pts[i][0] - mu);
        sv += (pts[i][1] - mv) * (pts[i][1] - mv);
        const double e = plane_residual(pts[i], model);
        ss += e * e;
    }
    su = std::sqrt(su / static_cast<double>(best.size()));
    sv = std::sqrt(sv / static_cast<double>(best.size()));
    if (su < width / 16.0 || sv < height / 16.0) {
        m.reason = "the " + std::to_string(best.size()) + " corners that agree are bunched in one part of the frame";
        return m;
    }
    // The left row from the right point is the inverse similarity's:
    // p = -sin(roll) / s, q = cos(roll) / s, and r at the centre.
    m.measured = true;
    m.roll_deg = std::atan2(-model[0], model[1]) * kDeg;
    m.scale_ratio = m.scale_fitted ? 1.0 / std::hypot(model[0], model[1]) : 1.0;
    m.vertical_offset_px = -model[2];
    m.rms_px = std::sqrt(ss / static_cast<double>(best.size()));
    m.correspondences = static_cast<uint32_t>(best.size());
    // Where the correspondences are: the fit is affine, so its largest
    // value over their hull is at one of them.
    for (size_t i : best)
        m.rows_apart_px = std::max(m.rows_apart_px, std::fabs(pts[i][1] - (model[0] * pts[i][0] +
                                                                            model[1] * pts[i][1] + model[2])));
    // Tracks that came back to their start but a pixel or more off the
    // level rows that the others share: rows that bend (a lens the
    // correction left out), rather than mismatches, which fall anywhere.
    for (const auto &p : pts) {
        const double e = std::fabs(plane_residual(p, level_fits ? level_model : model));
        if (e >= kInlierPx && e < kOffRowsPx) ++m.off_rows;
    }
    return m;
}

double library_fov_deg() { return 2.0 * std::atan(kEdgeOverFocal) * kDeg; }

namespace {

// R = Rz(roll) Rx(pitch) Ry(yaw), angles in radians.
Mat3 rotation(double pitch, double roll, double yaw) {
    const Mat3 ry{std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw)};
    const Mat3 rx{1, 0, 0, 0, std::cos(pitch), -std::sin(pitch), 0, std::sin(pitch), std::cos(pitch)};
    const Mat3 rz{std::cos(roll), -std::sin(roll), 0, std::sin(roll), std::cos(roll), 0, 0, 0, 1};
    return mat_mul(mat_mul(rz, rx), ry);
}

struct RotationModel {
    double f, cx, cy;
    // Vertical residual of a correspondence once the right point is turned
    // back by R: its row in the rectified right view minus the left row.
    double residual(const Mat3 &r, const Correspondence &k) const {
        const double n[3] = {(k.rx - cx) / f, (k.ry - cy) / f, 1.0};
        // R^T n
        const double my = r[1] * n[0] + r[4] * n[1] + r[7] * n[2];
        const double mz = r[2] * n[0] + r[5] * n[1] + r[8] * n[2];
        if (!(mz > 1e-6)) return 1e9;
        return f * my / mz + cy - k.ly;
    }
};

double median_abs(std::vector<double> v) {
    if (v.empty()) return 0;
    for (double &x : v) x = std::fabs(x);
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

} // namespace

RotationEstimate estimate_rotation(const std::vector<Correspondence> &c, uint32_t width, uint32_t height,
                                   double fov_deg) {
    RotationEstimate e;
    e.fov_deg = fov_deg > 0 ? fov_deg : library_fov_deg();
    // The library's own focal length when none is given, exactly as it
    // assumes it; else the one the field of view gives.
    e.focal_px = fov_deg > 0 ? static_cast<double>(width >> 1) / std::tan(fov_deg / 2.0 / kDeg)
                             : library_focal_px(width);
    const RotationModel model{e.focal_px, static_cast<double>(width >> 1), static_cast<double>(height >> 1)};

    const Misalignment start = fit_misalignment(c, width, height);
    if (!start.measured) {
        e.reason = start.reason;
        return e;
    }
    // From the similarity: the centre's offset is the pitch, its turn the roll.
    double x[3] = {-std::atan(start.vertical_offset_px / e.focal_px), start.roll_deg / kDeg, 0.0};
    std::vector<double> res(c.size());
    auto residuals = [&](const double *p, std::vector<double> &out) {
        const Mat3 r = rotation(p[0], p[1], p[2]);
        for (size_t i = 0; i < c.size(); ++i) out[i] = model.residual(r, c[i]);
    };
    // Iteratively reweighted Gauss-Newton: Tukey weights on a scale taken
    // from the residuals' median, so outliers lose their say.
    bool converged = false;
    std::vector<double> plus(c.size()), minus(c.size());
    for (int iteration = 0; iteration < 60 && !converged; ++iteration) {
        residuals(x, res);
        const double sigma = std::max(1.4826 * median_abs(res), 0.1);
        const double limit = 4.685 * sigma;
        cv::Matx33d A = cv::Matx33d::zeros();
        cv::Vec3d b(0, 0, 0);
        std::vector<std::array<double, 3>> jac(c.size());
        for (int k = 0; k < 3; ++k) {
            const double h = 1e-6;
            double xp[3] = {x[0], x[1], x[2]}, xm[3] = {x[0], x[1], x[2]};
            xp[k] += h;
            xm[k] -= h;
            residuals(xp, plus);
            residuals(xm, minus);
            for (size_t i = 0; i < c.size(); ++i) jac[i][k] = (plus[i] - minus[i]) / (2 * h);
        }
        size_t used = 0;
        for (size_t i = 0; i < c.size(); ++i) {
            if (!(std::fabs(res[i]) < limit)) continue;
            const double u = res[i] / limit;
            const double w = (1 - u * u) * (1 - u * u);
            const cv::Vec3d j(jac[i][0], jac[i][1], jac[i][2]);
            A += w * (j * j.t());
            b += w * res[i] * j;
            ++used;
        }
        cv::Vec3d step;
        if (used < kMinCorrespondences || !cv::solve(A, -b, step, cv::DECOMP_CHOLESKY)) {
            e.reason = "the rotation is not determined by the correspondences";
            return e;
        }
        for (int k = 0; k < 3; ++k) x[k] += step[k];
        if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2]) ||
            std::max({std::fabs(x[0]), std::fabs(x[1]), std::fabs(x[2])}) > 30.0 / kDeg)
            break;
        converged = std::max({std::fabs(step[0]), std::fabs(step[1]), std::fabs(step[2])}) < 1e-9;
    }
    if (!converged) {
        e.reason = "the rotation estimate does not converge";
        return e;
    }
    residuals(x, res);
    double ss = 0;
    for (double r : res)
        if (std::fabs(r) < kInlierPx) {
            ss += r * r;
            ++e.correspondences;
        }
    if (e.correspondences < kMinCorrespondences) {
        e.reason = count_reason(e.correspondences, c.size());
        return e;
    }
    e.converged = true;
    e.pitch_deg = x[0] * kDeg;
    e.roll_deg = x[1] * kDeg;
    e.yaw_deg = x[2] * kDeg;
    e.rms_px = std::sqrt(ss / e.correspondences);
    const Mat3 K{e.focal_px, 0, model.cx, 0, e.focal_px, model.cy, 0, 0, 1};
    homography_from_krt(K, K, rotation(x[0], x[1], x[2]), e.left_to_right);
    return e;
}

// ---- the tool's side -------------------------------------------------------

void AlignOptions::add_to(CLI::App &app) {
    auto *g = app.add_option_group("Alignment");
    g->add_flag("--auto-align", auto_align,
                "estimate the right camera's rotation from the pair itself and analyse the pair rectified by it "
                "(instead of --calib)");
    g->add_option("--fov", fov_deg,
                  "the cameras' horizontal field of view for --auto-align, degrees (default: 53.0, the library's "
                  "own assumption)")
        ->type_name("DEG")
        ->each([this](const std::string &) { fov_given = true; });
    g->add_flag("--swap", swap, "exchange the left and right views (for every input form)");
}

void AlignOptions::validate(bool have_calibration) const {
    if (auto_align && have_calibration) throw Error(Exit::usage, "give either --calib or --auto-align, not both");
    const bool fov = fov_given || fov_deg != 0;
    if (fov && !auto_align) throw Error(Exit::usage, "--fov is for --auto-align");
    if (fov && !(fov_deg >= 5 && fov_deg <= 170))
        throw Error(Exit::out_of_range, "--fov must be 5 .. 170 degrees");
}

namespace {

// What a calibration's correction of the right view alone cannot remove:
// with the right camera's centre off the left camera's x axis, near points
// keep a vertical disparity of f Cy / Z that no warp of one view undoes.
std::string calibration_advice(const Calibration *cal) {
    const std::string check = "; check that the calibration is of these cameras, in this order (--swap)";
    if (!cal || cal->both_views_rectified) return check;
    // Without the cameras' translation nothing tells whether the baseline is
    // level: say what the correction of the right view alone cannot do.
    const bool no_baseline = !cal->cameras || (cal->cameras->T[0] == 0 && cal->cameras->T[1] == 0 &&
                                               cal->cameras->T[2] == 0);
    if (no_baseline)
        return "; the calibration gives no translation between the cameras, and its correction of the right view "
               "alone cannot remove the vertical disparity that a baseline off level gives near objects: give its "
               "K1, K2, R and T so that both views can be rectified, or check that it is of these cameras, in this "
               "order (--swap)";
    const Cameras &c = *cal->cameras;
    // The right camera's centre in left-camera coordinates: -R^T T.
    const double cx = -(c.R[0] * c.T[0] + c.R[3] * c.T[1] + c.R[6] * c.T[2]);
    const double cy = -(c.R[1] * c.T[0] + c.R[4] * c.T[1] + c.R[7] * c.T[2]);
    const double cz = -(c.R[2] * c.T[0] + c.R[5] * c.T[1] + c.R[8] * c.T[2]);
    const double length = std::sqrt(cx * cx + cy * cy + cz * cz);
    if (!(length > 0) || std::fabs(cy) < kLevelBaseline * length) return check;
    return "; the calibration's baseline is not level (the right camera " + fixed(std::fabs(cy), 2) +
           (cy > 0 ? " lower" : " higher") + " over " + fixed(length, 1) +
           "), and correcting the right view alone cannot remove the vertical disparity this gives near "
           "objects; only rectifying both views would";
}

void warn_if_not_rectified(const AlignmentReport &r, const Calibration *cal) {
    const Misalignment &m = r.check;
    if (!m.measured) {
        if (r.rectification != "auto-align")
            warn_once("alignment", "cannot check whether the pair is rectified: " + m.reason);
        return;
    }
    const std::string advice =
        r.rectification == "none"          ? "; give --calib or --auto-align"
        : r.rectification == "calibration" ? calibration_advice(cal)
                                           : " after --auto-align: its model, the right camera only turned, does "
                                             "not fit this pair (lens distortion, or cameras of different focal "
                                             "lengths, are not in it); --fov with the cameras' own field of view "
                                             "may help, a calibration of the rig (parvex calibrate, then --calib) "
                                             "rectifies it";
    const std::string what = r.rectification == "calibration" ? "the pair is not rectified by the calibration: "
                                                                : "the pair is not rectified: ";
    if (std::fabs(m.vertical_offset_px) > kMaxVerticalOffsetPx) {
        // One decimal as a person reads it, two near the limit (0.5 would read as within it).
        const int digits = std::fabs(m.vertical_offset_px) < 1 ? 2 : 1;
        warn_once("not-rectified",
                  what + "vertical offset " + fixed(m.vertical_offset_px, digits) + " px" + advice);
    } else if (m.rows_apart_px > kMaxRowsApartPx) {
        warn_once("not-rectified", what + "roll " + fixed(m.roll_deg, 2) + " degrees" +
                                       (m.scale_fitted ? ", scale " + fixed(m.scale_ratio, 4) : std::string()) +
                                       ", rows up to " + fixed(m.rows_apart_px, 1) +
                                       " px apart where its corners were matched" + advice);
    } else if (m.rows_bend()) {
        warn_once("not-rectified", what + std::to_string(m.off_rows) + " of " + std::to_string(m.tracked) +
                                       " matched corners lie 1 to 8 px off the rows that the others share" +
                                       advice);
    }
}

} // namespace

AlignmentReport align_pair(const AlignOptions &o, const Gray &left, const Gray &right,
                           std::optional<Calibration> &calibration) {
    // A calibration of other frames is refused before it is measured.
    check_image_size(calibration ? &*calibration : nullptr, left.width, left.height);
    AlignmentReport r;
    const uint32_t w = left.width, h = left.height;
    if (o.auto_align) {
        r.rectification = "auto-align";
        const std::vector<Correspondence> c = track_corners(left, right, nullptr);
        r.before = fit_misalignment(c, w, h);
        const RotationEstimate e = estimate_rotation(c, w, h, o.fov_deg);
        r.estimate = e;
        if (!e.converged)
            throw Error(Exit::bad_calibration, "--auto-align: " + e.reason + "; no rotation is assumed");
        Calibration cal;
        cal.left_to_right = e.left_to_right;
        cal.source = "auto-align";
        calibration = cal;
        // A scale is what a rotation cannot remove, and what lens distortion
        // left in the views looks like to it: after the estimate it is looked
        // for at the scatter of the rows (EuRoC: 1.0035, rows 1.0 px apart).
        r.check = fit_misalignment(track_corners(left, right, &e.left_to_right), w, h, 1.0);
    } else {
        r.rectification = calibration ? "calibration" : "none";
        r.check = fit_misalignment(track_corners(left, right, calibration ? &calibration->left_to_right : nullptr),
                                   w, h);
    }
    warn_if_not_rectified(r, r.rectification == "calibration" && calibration ? &*calibration : nullptr);
    return r;
}

namespace {

// Numbers as every other JSON number of the tool: the shortest text of the
// single-precision value.
nlohmann::json number(double v) { return shortest_double(static_cast<float>(v)); }

nlohmann::json misalignment_json(const Misalignment &m) {
    auto value = [&](double v) { return m.measured ? number(v) : nlohmann::json(nullptr); };
    return {{"vertical_offset_px", value(m.vertical_offset_px)},
            {"roll_deg", value(m.roll_deg)},
            {"scale_ratio", value(m.scale_ratio)},
            {"residual_px", value(m.rms_px)},
            {"rows_apart_px", value(m.rows_apart_px)},
            {"correspondences", m.correspondences},
            {"tracked", m.tracked}};
}

} // namespace

AlignmentWatch::AlignmentWatch(const AlignmentReport &first, const std::optional<Calibration> &calibration)
    : last_(first.check) {
    if (calibration) homography_ = calibration->left_to_right;
}

AlignmentWatch::Finding AlignmentWatch::finding_of(const Misalignment &m) {
    if (!m.measured) return Finding::unknown;
    return m.misaligned() ? Finding::misaligned : Finding::rectified;
}

bool AlignmentWatch::frame(const FrameResult &r, const Gray &left, const Gray &right) {
    if (r.frame == 1) {
        said_ = finding_of(last_);
        said_worst_ = last_.rows_apart_px;
        baseline_ = r.disparities;
        return false;
    }
    const bool taken = job_.pending() && r.frame >= checked_frame_ + kCheckLag;
    if (taken) take_finding();
    const bool collapsed = baseline_ >= 4 * kMinCorrespondences && r.disparities * 2 < baseline_;
    const uint32_t since = r.frame - last_check_;
    const bool due = since >= kRecheckFrames || (said_ == Finding::unknown && since >= kRetryFrames) ||
                     collapsed;
    if (!collapsed) baseline_ = std::max(baseline_, r.disparities);
    if (!due || job_.pending()) return taken;
    last_check_ = r.frame;
    checked_frame_ = r.frame;
    collapsed_ = collapsed;
    fell_from_ = baseline_;
    fell_to_ = r.disparities;
    if (collapsed) baseline_ = r.disparities;
    left_ = left;
    right_ = right;
    job_.start([this] {
        found_ = fit_misalignment(track_corners(left_, right_, homography_ ? &*homography_ : nullptr), left_.width,
                                  left_.height);
    });
    return taken;
}

bool AlignmentWatch::finish() {
    if (!job_.pending()) return false;
    take_finding();
    return true;
}

void AlignmentWatch::take_finding() {
    job_.wait();
    last_ = found_;
    const Finding now = finding_of(last_);
    const double worst = last_.rows_apart_px;
    // A change: from rectified to not, back, or rows that moved by more
    // than a pixel since the last word. "Cannot tell" says nothing new.
    const bool changed = now != Finding::unknown &&
                         (now != said_ || (now == Finding::misaligned && std::fabs(worst - said_worst_) > 1.0));
    if (changed) {
        const std::string frame = "frame " + std::to_string(checked_frame_) + ": ";
        if (now == Finding::misaligned)
            warn(frame + "the views' rows no longer meet: vertical offset " + fixed(last_.vertical_offset_px, 2, true) +
                 " px, roll " + fixed(last_.roll_deg, 2, true) + " degrees, rows up to " + fixed(worst, 1) +
                 " px apart" +
                 (collapsed_ ? " (the collected disparities fell from " + std::to_string(fell_from_) + " to " +
                                   std::to_string(fell_to_) + ")"
                             : std::string()) +
                 "; the rig moved, or the calibration is not of this part of the take");
        else if (said_ == Finding::misaligned)
            note(frame + "the views' rows meet again (vertical offset " + fixed(last_.vertical_offset_px, 2, true) +
                 " px)");
        said_ = now;
        said_worst_ = worst;
        baseline_ = fell_to_;
    }
}

RowCheck row_check_of(const Misalignment &m) {
    RowCheck c;
    c.measured = m.measured;
    c.worst_px = m.rows_apart_px;
    return c;
}

nlohmann::json alignment_json(const AlignmentReport &r) {
    nlohmann::json j = misalignment_json(r.check);
    j["rectification"] = r.rectification;
    j["rotation"] = nullptr;
    if (r.estimate && r.estimate->converged) {
        const RotationEstimate &e = *r.estimate;
        j["rotation"] = {{"pitch_deg", number(e.pitch_deg)}, {"roll_deg", number(e.roll_deg)},
                         {"yaw_deg", number(e.yaw_deg)},     {"fov_deg", number(e.fov_deg)},
                         {"focal_px", number(e.focal_px)},   {"residual_px", number(e.rms_px)},
                         {"correspondences", e.correspondences}};
    }
    j["before"] = r.before ? misalignment_json(*r.before) : nlohmann::json(nullptr);
    return j;
}

namespace {

std::string describe(const Misalignment &m) {
    if (!m.measured) return "not measured (" + m.reason + ")";
    return "vertical offset " + fixed(m.vertical_offset_px, 2, true) + " px, roll " + fixed(m.roll_deg, 3, true) +
           " deg, scale " + fixed(m.scale_ratio, 4) + ", from " + std::to_string(m.correspondences) +
           " correspondences";
}

} // namespace

std::string alignment_line(const AlignmentReport &r) {
    std::string s;
    if (r.estimate && r.estimate->converged) {
        const RotationEstimate &e = *r.estimate;
        s += "auto-align: right camera turned pitch " + fixed(e.pitch_deg, 3, true) + ", roll " +
             fixed(e.roll_deg, 3, true) + ", yaw " + fixed(e.yaw_deg, 3, true) + " deg (field of view " +
             fixed(e.fov_deg, 1) + " deg, " + std::to_string(e.correspondences) + " correspondences); before: " +
             describe(*r.before) + "\n";
        s += "alignment after auto-align: " + describe(r.check) + "\n";
        return s;
    }
    return std::string("alignment") + (r.rectification == "calibration" ? " after the calibration: " : ": ") +
           describe(r.check) + "\n";
}

void note_alignment(const AlignmentReport &r) {
    if (!r.estimate || !r.estimate->converged) return;
    const std::string lines = alignment_line(r);
    size_t start = 0;
    for (size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
        note(lines.substr(start, end - start));
}

} // namespace parvex::cli
