/*
 * Fits two cameras, each with four intrinsics and two radial distortion terms, and the rotation
 * and translation between them, to the corners of one board seen in many image pairs. fit_stereo
 * first fits each camera alone through fit_camera, takes a starting relative pose from the two
 * sets of board poses, then refines everything jointly. Both stages describe their residuals as a
 * Problem and hand it to minimise, a Levenberg-Marquardt loop that eliminates the per-view poses
 * so that the system it solves stays as small as the shared parameters. The normal equations left
 * at the end also give the spread of the intrinsics. pose_variety stands apart from the fit and
 * measures how much the board's poses differ.
 */
#include "calib/stereo_fit.h"

#include "report/errors.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace parvex::cli {

namespace {

using Points3 = std::vector<cv::Point3d>;
using Points2 = std::vector<cv::Point2d>;

// The six intrinsics of a camera as the fit holds them.
constexpr int kCam = 6; // fx, fy, cx, cy, k1, k2

// Reads the first four of a camera's kCam values, so a pointer into the middle of a longer
// parameter vector works too; fit_stereo passes &s[kCam] for the right camera.
cv::Matx33d camera_matrix(const double *c) { return {c[0], 0, c[2], 0, c[1], c[3], 0, 0, 1}; }

// The corners of `board` projected through a camera `c` from the pose
// (rv, tv); with `J`, also their derivatives (2 rows a corner): rotation
// vector, translation, fx fy, cx cy, then k1 k2 p1 p2 k3.
void project(const Points3 &board, const cv::Vec3d &rv, const cv::Vec3d &tv, const double *c, Points2 &out,
             cv::Mat *J) {
    const cv::Matx33d K = camera_matrix(c);
    // The tangential terms and k3 are held at zero but still passed, so the Jacobian has 15
    // columns: 0-2 rotation, 3-5 translation, 6-11 the six fitted intrinsics in the order of kCam,
    // 12-14 the fixed terms. Callers slice columns 0-6 and 6-12 by this layout.
    const cv::Vec<double, 5> D(c[4], c[5], 0, 0, 0);
    if (J)
        cv::projectPoints(board, rv, tv, K, D, out, *J);
    else
        cv::projectPoints(board, rv, tv, K, D, out);
}

// A least-squares problem whose parameters are a few shared ones (the
// cameras) and a block of 6 for each view (the board's pose), each view's
// residuals depending only on the shared parameters and its own block.
struct Problem {
    // Length of the shared vector; the residual function must return Js with this many columns and
    // Jb with 6.
    int shared = 0;
    int views = 0;
    // The residuals of view `v` (appended to r) and, when Js/Jb are given,
    // their derivatives by the shared parameters and by the view's block.
    std::function<void(int v, const std::vector<double> &shared, const cv::Vec6d &block, std::vector<double> &r,
                       cv::Mat *Js, cv::Mat *Jb)>
        residuals;
};

// Sum of squared residuals without derivatives, which makes trying a step cheaper than rebuilding
// the normal equations.
double cost_of(const Problem &p, const std::vector<double> &s, const std::vector<cv::Vec6d> &b) {
    double cost = 0;
    std::vector<double> r;
    for (int v = 0; v < p.views; ++v) {
        r.clear();
        p.residuals(v, s, b[static_cast<size_t>(v)], r, nullptr, nullptr);
        for (double e : r) cost += e * e;
    }
    return cost;
}

// The normal equations, with the view blocks eliminated (Schur complement):
// S a = g for the shared step, then each block's step from it.
struct Normal {
    cv::Mat U, ga;                       // shared x shared, shared x 1
    // W couples the shared parameters to one view's pose. Views have no coupling with each other,
    // so V is a separate 6 x 6 block for each and can be inverted on its own.
    std::vector<cv::Mat> W, V, gb;       // per view: shared x 6, 6 x 6, 6 x 1
    // Counts x and y separately, so it is twice the number of observed corners.
    size_t residual_count = 0;
};

// Accumulates J^T J and -J^T r block by block at the point (s, b); the minus sign makes the
// solution a step to add. `cost` is overwritten with the sum of squares at the same point.
Normal normal_equations(const Problem &p, const std::vector<double> &s, const std::vector<cv::Vec6d> &b,
                        double &cost) {
    Normal n;
    n.U = cv::Mat::zeros(p.shared, p.shared, CV_64F);
    n.ga = cv::Mat::zeros(p.shared, 1, CV_64F);
    cost = 0;
    std::vector<double> r;
    cv::Mat Js, Jb;
    for (int v = 0; v < p.views; ++v) {
        r.clear();
        p.residuals(v, s, b[static_cast<size_t>(v)], r, &Js, &Jb);
        // A header over r's own storage, not a copy: it is valid until r is cleared or grows for
        // the next view.
        const cv::Mat R(static_cast<int>(r.size()), 1, CV_64F, r.data());
        for (double e : r) cost += e * e;
        n.residual_count += r.size();
        n.U += Js.t() * Js;
        n.ga -= Js.t() * R;
        n.W.push_back(Js.t() * Jb);
        n.V.push_back(Jb.t() * Jb);
        n.gb.push_back(-(Jb.t() * R));
    }
    return n;
}

// Marquardt's scaling: each diagonal entry grows in proportion to itself, so focal lengths in
// pixels and angles in radians are damped alike. With lambda 0.001 an entry of 2000 becomes 2002.
// The 1e-12 floor gives a parameter without influence on the residuals some damping as well.
cv::Mat damped(const cv::Mat &A, double lambda) {
    cv::Mat D = A.clone();
    for (int i = 0; i < A.rows; ++i) D.at<double>(i, i) += lambda * std::max(A.at<double>(i, i), 1e-12);
    return D;
}

// cv::invert returns 0 when the Cholesky factorisation fails; the SVD then yields a
// pseudo-inverse, so a degenerate view block still produces a result.
cv::Mat inverse_spd(const cv::Mat &A) {
    cv::Mat inv;
    if (cv::invert(A, inv, cv::DECOMP_CHOLESKY) == 0) cv::invert(A, inv, cv::DECOMP_SVD);
    return inv;
}

// The step for damping `lambda`; false when it cannot be solved.
bool solve_step(const Normal &n, double lambda, cv::Mat &da, std::vector<cv::Vec6d> &db) {
    // Eliminating the poses leaves S = U - sum(W V^-1 W^T) and g = ga - sum(W V^-1 gb), with U and
    // V damped. For the joint fit this is an 18 x 18 system however many pairs there are.
    cv::Mat S = damped(n.U, lambda), g = n.ga.clone();
    std::vector<cv::Mat> Vinv(n.V.size());
    for (size_t v = 0; v < n.V.size(); ++v) {
        Vinv[v] = inverse_spd(damped(n.V[v], lambda));
        const cv::Mat Y = n.W[v] * Vinv[v];
        S -= Y * n.W[v].t();
        g -= Y * n.gb[v];
    }
    if (!cv::solve(S, g, da, cv::DECOMP_CHOLESKY) && !cv::solve(S, g, da, cv::DECOMP_SVD)) return false;
    db.resize(n.V.size());
    for (size_t v = 0; v < n.V.size(); ++v) {
        // Back-substitution with the same damped inverse that went into S; an undamped one here
        // would not solve the system that da came from.
        const cv::Mat step = Vinv[v] * (n.gb[v] - n.W[v].t() * da);
        for (int k = 0; k < 6; ++k) db[v][k] = step.at<double>(k);
    }
    // Covers the shared step; a pose step that is not finite is caught in minimise, where the
    // trial cost must be finite.
    return cv::checkRange(da);
}

// Levenberg-Marquardt from the given parameters; returns the last normal
// equations (undamped, at the result) for the spread of the shared ones.
Normal minimise(const Problem &p, std::vector<double> &s, std::vector<cv::Vec6d> &b, const std::string &stage,
                const FitProgress &progress) {
    double lambda = 1e-3, cost = 0;
    Normal n = normal_equations(p, s, b, cost);
    // Root mean square distance per corner: two residuals make one corner, hence the halved count.
    // n is captured by reference, so the count is that of the latest equations.
    const auto rms = [&](double c) { return std::sqrt(c / std::max<double>(1, static_cast<double>(n.residual_count) / 2)); };
    for (int iteration = 1; iteration <= 200; ++iteration) {
        bool accepted = false, done = false;
        // Raises the damping tenfold until a step does not increase the cost, turning from a
        // Gauss-Newton step towards a short, scaled descent step. lambda carries over between
        // iterations, so a hard region is not searched from the start each time.
        while (!accepted && lambda < 1e12) {
            cv::Mat da;
            std::vector<cv::Vec6d> db;
            if (!solve_step(n, lambda, da, db)) {
                lambda *= 10;
                continue;
            }
            // The step is tried on copies, so a rejected one leaves s and b at the last accepted
            // point.
            std::vector<double> s2 = s;
            std::vector<cv::Vec6d> b2 = b;
            double step = 0, size = 0;
            for (int k = 0; k < p.shared; ++k) {
                s2[static_cast<size_t>(k)] += da.at<double>(k);
                step += da.at<double>(k) * da.at<double>(k);
                size += s[static_cast<size_t>(k)] * s[static_cast<size_t>(k)];
            }
            for (size_t v = 0; v < b.size(); ++v) {
                b2[v] += db[v];
                step += db[v].dot(db[v]);
                size += b[v].dot(b[v]);
            }
            const double trial = cost_of(p, s2, b2);
            if (std::isfinite(trial) && trial <= cost) {
                accepted = true;
                // Converged when the cost fell by no more than a 1e-12 part, or when the step is
                // at most 1e-10 of the parameters' length. An equal cost is accepted and ends the
                // loop through the first test.
                done = cost - trial <= 1e-12 * cost || std::sqrt(step) <= 1e-10 * std::sqrt(size);
                s = std::move(s2);
                b = std::move(b2);
                lambda = std::max(lambda / 10, 1e-12);
            } else {
                lambda *= 10;
            }
        }
        // No damping up to 1e12 gave an acceptable step: the current point is kept as the result,
        // and n still belongs to it.
        if (!accepted) break;
        // Must come before the test of `done`: the caller derives the spread from n, which
        // therefore has to be evaluated at the final s and b.
        n = normal_equations(p, s, b, cost);
        if (progress) progress(stage, iteration, rms(cost));
        if (done) break;
    }
    return n;
}

// Takes the median of each component separately, so the result need not equal one of the inputs.
// An even count takes the upper middle value: of four, the third smallest. Needs at least one
// vector.
cv::Vec3d median3(std::vector<cv::Vec3d> v) {
    cv::Vec3d m;
    for (int k = 0; k < 3; ++k) {
        std::vector<double> c;
        for (const auto &x : v) c.push_back(x[k]);
        std::nth_element(c.begin(), c.begin() + static_cast<long>(c.size() / 2), c.end());
        m[k] = c[c.size() / 2];
    }
    return m;
}

// Turns a NaN or infinity among the shared parameters into an error that names the stage.
void check_finite(const std::vector<double> &s, const char *what) {
    for (double x : s)
        if (!std::isfinite(x))
            throw Error(Exit::bad_calibration, std::string("the calibration did not converge (") + what + ")");
}

// One camera alone: its intrinsics from the boards' homographies (principal
// point at the centre), every pose from them, then all refined together.
std::vector<double> fit_camera(const Points3 &board, const std::vector<std::vector<cv::Point3f>> &objects,
                               const std::vector<std::vector<cv::Point2f>> &views, cv::Size size,
                               std::vector<cv::Vec6d> &poses, const std::string &stage, const FitProgress &progress) {
    cv::Mat K0;
    try {
        // The aspect ratio of 0 lets fx and fy be estimated independently.
        K0 = cv::initCameraMatrix2D(objects, views, size, 0);
    } catch (const cv::Exception &e) {
        throw Error(Exit::bad_calibration, "the calibration failed: " + e.err);
    }
    // Distortion starts at zero, which is why the poses below are solved without distortion
    // coefficients.
    std::vector<double> cam = {K0.at<double>(0, 0), K0.at<double>(1, 1), K0.at<double>(0, 2), K0.at<double>(1, 2), 0,
                               0};
    check_finite(cam, "no focal length fits the boards");
    if (cam[0] <= 0 || cam[1] <= 0)
        throw Error(Exit::bad_calibration, "the calibration did not converge (no focal length fits the boards)");
    poses.assign(views.size(), cv::Vec6d());
    for (size_t v = 0; v < views.size(); ++v) {
        cv::Vec3d rv, tv;
        cv::solvePnP(board, views[v], camera_matrix(cam.data()), cv::noArray(), rv, tv);
        poses[v] = cv::Vec6d(rv[0], rv[1], rv[2], tv[0], tv[1], tv[2]);
    }
    Problem p;
    p.shared = kCam;
    p.views = static_cast<int>(views.size());
    // Scratch buffers shared by the calls of the lambda below, which captures them by reference;
    // the residual function is therefore not reentrant.
    Points2 proj;
    cv::Mat J;
    p.residuals = [&](int v, const std::vector<double> &s, const cv::Vec6d &b, std::vector<double> &r, cv::Mat *Js,
                      cv::Mat *Jb) {
        project(board, {b[0], b[1], b[2]}, {b[3], b[4], b[5]}, s.data(), proj, Js ? &J : nullptr);
        const auto &seen = views[static_cast<size_t>(v)];
        for (size_t i = 0; i < proj.size(); ++i) {
            r.push_back(proj[i].x - seen[i].x);
            r.push_back(proj[i].y - seen[i].y);
        }
        if (!Js) return;
        *Jb = J.colRange(0, 6).clone();
        *Js = J.colRange(6, 12).clone();
    };
    minimise(p, cam, poses, stage, progress);
    check_finite(cam, stage.c_str());
    return cam;
}

} // namespace

PoseVariety pose_variety(const std::vector<cv::Point3f> &board, const std::vector<std::vector<cv::Point2f>> &left,
                         const std::vector<std::vector<cv::Point2f>> &right, cv::Size size) {
    PoseVariety pv;
    // One percent of the image diagonal: about 22 pixels for 1920 x 1080.
    const double near = 0.01 * std::hypot(size.width, size.height);
    // Compares corner by corner and stops at the first that moved far enough, so both lists must
    // hold the same corners in the same order.
    const auto close = [&](const std::vector<cv::Point2f> &a, const std::vector<cv::Point2f> &b) {
        for (size_t i = 0; i < a.size(); ++i)
            if (std::hypot(a[i].x - b[i].x, a[i].y - b[i].y) >= near) return false;
        return true;
    };
    std::vector<size_t> kept;
    for (size_t v = 0; v < left.size(); ++v) {
        // A pair is a repeat when it matches a kept pair in both views. Comparing with kept pairs,
        // not with the previous one, lets a slow drift of the board count as new once it has added
        // up.
        const bool seen = std::any_of(kept.begin(), kept.end(),
                                      [&](size_t k) { return close(left[v], left[k]) && close(right[v], right[k]); });
        if (!seen) kept.push_back(v);
    }
    pv.distinct = kept.size();

    std::vector<cv::Point2f> plane;
    // Drops z, which takes the board to lie in the plane z = 0, as a homography requires.
    for (const auto &p : board) plane.emplace_back(p.x, p.y);
    // The image width stands in for the focal length and the image centre for the principal point,
    // since no calibration exists at this stage; the tilt is an estimate accordingly.
    const double f = size.width;
    const cv::Matx33d Kinv(1 / f, 0, -0.5 * size.width / f, 0, 1 / f, -0.5 * size.height / f, 0, 0, 1);
    std::vector<cv::Vec3d> normals;
    for (size_t k : kept) {
        const cv::Mat H = cv::findHomography(plane, left[k]);
        if (H.empty()) continue;
        const cv::Matx33d M = Kinv * cv::Matx33d(H);
        // Up to scale, the homography is K [r1 r2 t], so the first two columns of M are the
        // board's axes and their cross product its normal. Flipping the sign of H negates both
        // columns and leaves the normal unchanged.
        const cv::Vec3d r1(M(0, 0), M(1, 0), M(2, 0)), r2(M(0, 1), M(1, 1), M(2, 1));
        const cv::Vec3d n = r1.cross(r2);
        if (cv::norm(n) > 0) normals.push_back(n / cv::norm(n));
    }
    // Holds the smallest cosine, that is the largest angle between two normals. Starting from 1
    // gives a tilt of 0 degrees when there are fewer than two normals.
    double widest = 1;
    for (size_t a = 0; a < normals.size(); ++a)
        for (size_t b = a + 1; b < normals.size(); ++b) widest = std::min(widest, normals[a].dot(normals[b]));
    pv.tilt_degrees = std::acos(std::clamp(widest, -1.0, 1.0)) * 180 / M_PI;
    return pv;
}

StereoFit fit_stereo(const std::vector<cv::Point3f> &board_f, const std::vector<std::vector<cv::Point2f>> &left,
                     const std::vector<std::vector<cv::Point2f>> &right, cv::Size size, const FitProgress &progress) {
    const Points3 board(board_f.begin(), board_f.end());
    const std::vector<std::vector<cv::Point3f>> objects(left.size(), board_f);
    std::vector<cv::Vec6d> poses, right_poses;
    const std::vector<double> c1 = fit_camera(board, objects, left, size, poses, "fitting the left camera", progress);
    const std::vector<double> c2 = fit_camera(board, objects, right, size, right_poses, "fitting the right camera", progress);

    // The right camera's pose from the left one in every pair; the median of
    // each term to start from, as a pair or two may be poor.
    std::vector<cv::Vec3d> oms, ts;
    for (size_t v = 0; v < poses.size(); ++v) {
        cv::Matx33d R1, R2;
        cv::Rodrigues(cv::Vec3d(poses[v][0], poses[v][1], poses[v][2]), R1);
        cv::Rodrigues(cv::Vec3d(right_poses[v][0], right_poses[v][1], right_poses[v][2]), R2);
        // With x1 = R1 X + t1 and x2 = R2 X + t2, eliminating X gives x2 = Rr x1 + (t2 - Rr t1),
        // the rotation and translation collected here.
        const cv::Matx33d Rr = R2 * R1.t();
        cv::Vec3d om;
        cv::Rodrigues(Rr, om);
        oms.push_back(om);
        ts.push_back(cv::Vec3d(right_poses[v][3], right_poses[v][4], right_poses[v][5]) -
                     Rr * cv::Vec3d(poses[v][3], poses[v][4], poses[v][5]));
    }
    const cv::Vec3d om0 = median3(oms), t0 = median3(ts);
    // Layout of the shared vector: 0-5 left intrinsics, 6-11 right intrinsics, 12-14 relative
    // rotation vector, 15-17 relative translation. The indices in the residuals and in the results
    // below depend on it.
    std::vector<double> s(c1);
    s.insert(s.end(), c2.begin(), c2.end());
    for (int k = 0; k < 3; ++k) s.push_back(om0[k]);
    for (int k = 0; k < 3; ++k) s.push_back(t0[k]);

    Problem p;
    p.shared = 2 * kCam + 6;
    p.views = static_cast<int>(left.size());
    Points2 proj;
    cv::Mat J1, J2;
    p.residuals = [&](int v, const std::vector<double> &sh, const cv::Vec6d &b, std::vector<double> &r, cv::Mat *Js,
                      cv::Mat *Jb) {
        const cv::Vec3d rv(b[0], b[1], b[2]), tv(b[3], b[4], b[5]);
        const cv::Vec3d om(sh[12], sh[13], sh[14]), T(sh[15], sh[16], sh[17]);
        const auto &seen1 = left[static_cast<size_t>(v)];
        const auto &seen2 = right[static_cast<size_t>(v)];
        // All left residuals go in before the right ones; the Jacobian blocks and the split into
        // per-camera errors further down rely on this order.
        project(board, rv, tv, &sh[0], proj, Js ? &J1 : nullptr);
        for (size_t i = 0; i < proj.size(); ++i) {
            r.push_back(proj[i].x - seen1[i].x);
            r.push_back(proj[i].y - seen1[i].y);
        }
        // The right camera sees the board at (R rv, R tv + T).
        cv::Vec3d r3, t3;
        cv::Mat dr3dr1, dr3dt1, dr3dr2, dr3dt2, dt3dr1, dt3dt1, dt3dr2, dt3dt2;
        if (Js)
            cv::composeRT(rv, tv, om, T, r3, t3, dr3dr1, dr3dt1, dr3dr2, dr3dt2, dt3dr1, dt3dt1, dt3dr2, dt3dt2);
        else
            cv::composeRT(rv, tv, om, T, r3, t3);
        project(board, r3, t3, &sh[kCam], proj, Js ? &J2 : nullptr);
        for (size_t i = 0; i < proj.size(); ++i) {
            r.push_back(proj[i].x - seen2[i].x);
            r.push_back(proj[i].y - seen2[i].y);
        }
        if (!Js) return;
        // Rows per camera, two for each corner: 54 corners give m = 108 and Jacobians of 216 rows.
        // Rows 0 to m belong to the left camera, the rest to the right. The blocks not copied stay
        // zero, as the left view does not depend on the right intrinsics or the relative pose.
        const int m = J1.rows;
        *Js = cv::Mat::zeros(2 * m, p.shared, CV_64F);
        *Jb = cv::Mat::zeros(2 * m, 6, CV_64F);
        J1.colRange(6, 12).copyTo((*Js)(cv::Rect(0, 0, kCam, m)));
        J1.colRange(0, 6).copyTo((*Jb)(cv::Rect(0, 0, 6, m)));
        J2.colRange(6, 12).copyTo((*Js)(cv::Rect(kCam, m, kCam, m)));
        // The right projection is differentiated by its composed pose (r3, t3); the chain rule
        // through composeRT's derivatives carries that to the board's pose, which goes into Jb,
        // and to the relative pose, which goes into the last six columns of Js.
        const cv::Mat dpdr = J2.colRange(0, 3), dpdt = J2.colRange(3, 6);
        cv::Mat(dpdr * dr3dr1 + dpdt * dt3dr1).copyTo((*Jb)(cv::Rect(0, m, 3, m)));
        cv::Mat(dpdr * dr3dt1 + dpdt * dt3dt1).copyTo((*Jb)(cv::Rect(3, m, 3, m)));
        cv::Mat(dpdr * dr3dr2 + dpdt * dt3dr2).copyTo((*Js)(cv::Rect(2 * kCam, m, 3, m)));
        cv::Mat(dpdr * dr3dt2 + dpdt * dt3dt2).copyTo((*Js)(cv::Rect(2 * kCam + 3, m, 3, m)));
    };
    // Starts from the left camera's board poses and refines them in place; the right camera's own
    // poses served to derive the relative pose and are not used further.
    Normal n = minimise(p, s, poses, "fitting both cameras", progress);
    check_finite(s, "fitting both cameras");

    StereoFit fit;
    fit.left.K = camera_matrix(&s[0]);
    fit.left.D = {s[4], s[5], 0, 0, 0};
    fit.right.K = camera_matrix(&s[kCam]);
    fit.right.D = {s[kCam + 4], s[kCam + 5], 0, 0, 0};
    cv::Rodrigues(cv::Vec3d(s[12], s[13], s[14]), fit.R);
    fit.T = cv::Vec3d(s[15], s[16], s[17]);
    double total = 0;
    size_t corners = 0;
    std::vector<double> r;
    for (int v = 0; v < p.views; ++v) {
        const cv::Vec6d &b = poses[static_cast<size_t>(v)];
        fit.rv.emplace_back(b[0], b[1], b[2]);
        fit.tv.emplace_back(b[3], b[4], b[5]);
        r.clear();
        p.residuals(v, s, b, r, nullptr, nullptr);
        std::array<double, 2> e{};
        // The first half of the residuals is the left camera's. With 54 corners r has 216 entries,
        // half is 108, and each camera's squared error is divided by half / 2 = 54 corners.
        const size_t half = r.size() / 2;
        for (size_t i = 0; i < r.size(); ++i) e[i < half ? 0 : 1] += r[i] * r[i];
        total += e[0] + e[1];
        // Counts a corner once for each camera, so rms is taken over the observations of both
        // views.
        corners += r.size() / 2;
        fit.per_pair.push_back({std::sqrt(e[0] / static_cast<double>(half / 2)),
                                std::sqrt(e[1] / static_cast<double>(half / 2))});
    }
    fit.rms = std::sqrt(total / static_cast<double>(std::max<size_t>(corners, 1)));

    // The spread of the intrinsics: the shared block of the inverse of the
    // normal matrix (the poses eliminated), scaled by the corners' noise.
    fit.noise_px = std::max(fit.rms, 0.1);
    // The same elimination as in solve_step but without damping, which would add stiffness that
    // the data do not have and make the spread too small.
    cv::Mat S = n.U.clone();
    for (size_t v = 0; v < n.V.size(); ++v) S -= n.W[v] * inverse_spd(n.V[v]) * n.W[v].t();
    cv::Mat cov;
    const bool solved = cv::invert(S, cov, cv::DECOMP_CHOLESKY) != 0;
    for (int k = 0; k < 8; ++k) {
        // Picks fx, fy, cx, cy of each camera and skips the distortion terms: k = 0-3 map to 0-3,
        // and k = 4-7 to 6-9, so k = 5 reads entry 7, the right fy.
        const int i = k < 4 ? k : kCam + k - 4;
        // A failed inversion is marked by -1, which the test below turns into an infinite spread,
        // as it does a variance that is not positive or not finite.
        const double var = solved ? cov.at<double>(i, i) : -1;
        fit.spread[static_cast<size_t>(k)] =
            var > 0 && std::isfinite(var) ? fit.noise_px * std::sqrt(var) : std::numeric_limits<double>::infinity();
    }
    return fit;
}

} // namespace parvex::cli
