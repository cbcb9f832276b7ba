// `parvex converge` on rendered scenes with a turned right camera: the
// library, run again on what it writes, finds the target depth at zero
// disparity; the output forms hold the same views at the documented sizes;
// the right view is the unturned camera's; a take follows the library's
// filtered shift; bad outputs fail first.
#include "measure/analysis.h"
#include "calib/calibration.h"
#include "commands/converge.h"
#include "report/errors.h"
#include "files.h"
#include "video.h"
#include "input/image.h"
#include "input/video.h"

#include "scene.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace parvex::cli {
namespace {

using testing::run_tool;
using testing::TempDir;

Gray plane(const std::vector<uint8_t> &pixels, uint32_t w, uint32_t h) {
    Gray g(w, h);
    g.pixels = pixels;
    return g;
}

cv::Mat mat_of(const Gray &g) {
    return cv::Mat(static_cast<int>(g.height), static_cast<int>(g.width), CV_8UC1,
                   const_cast<uint8_t *>(g.pixels.data()))
        .clone();
}

Gray gray_of(const cv::Mat &m) { return luma_of(m); }

// The scene's cameras as a JSON calibration (K, R, T in corner-origin pixels).
std::string calibration_json(const scene::Layout &layout, const scene::Scene &s) {
    const double F = s.focal, cx = layout.width >> 1, cy = layout.height >> 1;
    const auto R = scene::rotation_matrix(layout.rotation);
    std::ostringstream k, r;
    k.precision(17);
    r.precision(17);
    k << "[[" << F << ", 0, " << cx << "], [0, " << F << ", " << cy << "], [0, 0, 1]]";
    r << "[[" << R[0] << ", " << R[1] << ", " << R[2] << "], [" << R[3] << ", " << R[4] << ", " << R[5] << "], ["
      << R[6] << ", " << R[7] << ", " << R[8] << "]]";
    // The right camera's centre at (baseline, 0, 0): T = -R C.
    std::ostringstream t;
    t.precision(17);
    t << -layout.baseline * R[0] << ", " << -layout.baseline * R[3] << ", " << -layout.baseline * R[6];
    return "{\"K1\": " + k.str() + ", \"K2\": " + k.str() + ", \"R\": " + r.str() + ", \"T\": [" + t.str() + "]}";
}

// The shift the library finds on a pair of its own on a fresh context, with
// search extents on both sides of zero (a converged pair has both signs).
FrameResult measure(const Gray &left, const Gray &right) {
    Tuning t = Tuning::defaults();
    t.search_neg = 24;
    t.search_pos = 24;
    Analyzer a(left.width, left.height, t, static_cast<const Calibration *>(nullptr));
    return a.run(left, right);
}

// The first column (or row) of a view at or after `c` that starts a block
// of the source's 16-sample grid, where a video's crop starts (the view
// starting on the grid).
uint32_t on_grid(uint32_t c) { return (c + 15) / 16 * 16; }

// The rows of a rectified right view that are covered in every column x'
// of x_lo .. x_hi (by brute force over the columns): first and count.
std::pair<uint32_t, uint32_t> covered_rows(const Mat3 &h, uint32_t H, double x_lo, double x_hi) {
    uint32_t first = H, count = 0;
    for (uint32_t y = 0; y < H; ++y) {
        bool all = true;
        for (double x = x_lo; all && x <= x_hi + 1e-9; x = x + 1 > x_hi && x < x_hi ? x_hi : x + 1) {
            const double d = h[6] * x + h[7] * y + h[8], v = (h[3] * x + h[4] * y + h[5]) / d;
            all = d > 0 && v >= -1e-6 && v <= H - 1 + 1e-6;
        }
        if (all) {
            first = std::min(first, y);
            ++count;
        }
    }
    return {first, count};
}

TEST(Converge, APairComesOutConvergedInEveryForm) {
    constexpr uint32_t W = 256, H = 192;
    const scene::Layout layout = scene::demo_layout(W, H);
    const scene::Scene s = scene::render(layout);
    TempDir dir;
    const Gray left = plane(s.left, W, H), right = plane(s.right, W, H);
    testing::write_file(dir / "left.png", testing::encode_png(W, H, 1, 8, left.pixels));
    testing::write_file(dir / "right.png", testing::encode_png(W, H, 1, 8, right.pixels));
    testing::write_file(dir / "rig.json", calibration_json(layout, s));

    // The shift converge applies: the library's on the input, calibrated.
    const Calibration cal = load_calibration({dir / "rig.json"});
    Analyzer analyzer(W, H, Tuning::defaults(), &cal);
    const float shift = analyzer.run(left, right).shift_px;
    ASSERT_GT(shift, 8.0f);
    const uint32_t kept = W - static_cast<uint32_t>(std::ceil(shift));
    // Both views keep the rows the rectified right view covers, alike.
    const double p0 = W - kept;
    const auto [top, rows] = covered_rows(cal.left_to_right, H, p0 - shift, p0 - shift + kept - 1);
    ASSERT_LT(rows, H) << "the rig's rectification leaves rows uncovered";
    ASSERT_GT(rows, H - 8);

    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split shift" : "right view moved");
        std::vector<std::string> common = {"converge", dir / "left.png", dir / "right.png", "--calib", dir / "rig.json"};
        if (split) common.push_back("--split-shift");
        auto with = [&](std::vector<std::string> extra) {
            std::vector<std::string> args = common;
            args.insert(args.end(), extra.begin(), extra.end());
            const auto run = run_tool(args);
            EXPECT_EQ(run.exit_code, 0) << run.err;
            return run;
        };
        with({"-o", dir / "l.png", "-o", dir / "r.png"});
        const Gray l = read_image(dir / "l.png"), r = read_image(dir / "r.png");
        EXPECT_EQ(l.width, kept);
        EXPECT_EQ(r.width, kept);
        if (!split) {
            EXPECT_EQ(l.height, rows);
            EXPECT_EQ(r.height, rows);
        }
        // Measured by the library on the output: the target depth sits at
        // zero disparity.
        const FrameResult again = measure(l, r);
        EXPECT_LE(std::fabs(again.shift_px), 0.25f) << "kept " << again.kept_min / 8.0 << " .. " << again.kept_max / 8.0;
        EXPECT_GT(again.disparities, 500u);
        if (!split) {
            // The left view keeps whole pixels: a crop of the input.
            const uint32_t p = W - kept;
            for (uint32_t y = 0; y < H; y += 7)
                for (uint32_t x = 0; x < kept; x += 5) ASSERT_EQ(l.at(x, y), left.at(x + p, y + top)) << x << "," << y;

            // Side by side and anaglyph: the same views.
            with({"-o", dir / "sbs.png"});
            with({"-o", dir / "anaglyph.png", "--anaglyph"});
            const cv::Mat sbs = cv::imread(dir / "sbs.png", cv::IMREAD_COLOR);
            ASSERT_EQ(sbs.cols, static_cast<int>(2 * kept));
            ASSERT_EQ(sbs.rows, static_cast<int>(rows));
            EXPECT_EQ(gray_of(sbs(cv::Rect(0, 0, static_cast<int>(kept), sbs.rows))).pixels, l.pixels);
            EXPECT_EQ(gray_of(sbs(cv::Rect(static_cast<int>(kept), 0, static_cast<int>(kept), sbs.rows))).pixels, r.pixels);
            // One side-by-side picture in gives the same views.
            cv::Mat in;
            cv::hconcat(mat_of(left), mat_of(right), in);
            ASSERT_TRUE(cv::imwrite(dir / "in.png", in));
            ASSERT_EQ(run_tool({"converge", "--layout", "sbs", dir / "in.png", "--calib", dir / "rig.json", "-o",
                                dir / "sbs2.png"})
                          .exit_code,
                      0);
            EXPECT_EQ(testing::read_file(dir / "sbs2.png"), testing::read_file(dir / "sbs.png"));
            const cv::Mat ana = cv::imread(dir / "anaglyph.png", cv::IMREAD_COLOR);
            ASSERT_EQ(ana.cols, static_cast<int>(kept));
            ASSERT_EQ(ana.rows, static_cast<int>(rows));
            cv::Mat bgr[3];
            cv::split(ana, bgr);
            EXPECT_EQ(gray_of(bgr[2]).pixels, l.pixels);
            EXPECT_EQ(gray_of(bgr[1]).pixels, r.pixels);
            EXPECT_EQ(gray_of(bgr[0]).pixels, r.pixels);
        }
    }
    // The rectification: the converged right view is the right camera's
    // view unturned (rendered so, without noise), moved by the shift; without
    // the calibration it stays turned.
    // (Turned the other way, so that the uncovered columns lie where the
    // shift does not crop.)
    scene::Layout quiet = layout, unturned = layout;
    quiet.noise = unturned.noise = 0;
    quiet.rotation.yaw = -0.8;
    unturned.rotation = {};
    const scene::Scene q = scene::render(quiet), u = scene::render(unturned);
    testing::write_file(dir / "rig2.json", calibration_json(quiet, q));
    const Calibration cal2 = load_calibration({dir / "rig2.json"});
    testing::write_file(dir / "ql.png", testing::encode_png(W, H, 1, 8, q.left));
    testing::write_file(dir / "qr.png", testing::encode_png(W, H, 1, 8, q.right));
    auto residual = [&](std::vector<std::string> calib) {
        std::vector<std::string> args = {"converge", dir / "ql.png", dir / "qr.png", "-o", dir / "a.png", "-o", dir / "b.png"};
        args.insert(args.end(), calib.begin(), calib.end());
        const auto run = run_tool(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        Analyzer a(W, H, Tuning::defaults(), calib.empty() ? nullptr : &cal2);
        const float sh = a.run(plane(q.left, W, H), plane(q.right, W, H)).shift_px;
        double first = 0, last = W - 1;
        if (!calib.empty()) covered_columns(cal2.left_to_right, W, H, first, last);
        Framing f = framing_for(W, H, {sh}, false, false, first, last);
        if (!calib.empty()) rows_both_cover(f, cal2.left_to_right, H, sh, sh, false);
        const Mat3 identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
        cv::Mat el, er;
        converge_views(mat_of(plane(u.left, W, H)), mat_of(plane(u.right, W, H)), identity, f, sh, el, er);
        const Gray got = read_image(dir / "b.png");
        // No column or row the rectification leaves uncovered shows (the
        // scene's levels are 20 and up; uncovered pixels would be black):
        // both views keep only what the rectified right view covers.
        if (!calib.empty()) {
            EXPECT_LT(got.height, H);
            size_t uncovered = 0;
            for (uint32_t y = 0; y < got.height; ++y)
                for (uint32_t x = 0; x < got.width; ++x) uncovered += got.at(x, y) < 15;
            EXPECT_EQ(uncovered, 0u);
        }
        double sum = 0;
        size_t n = 0;
        for (uint32_t y = 8; y + 8 < got.height; ++y)
            for (uint32_t x = 8; x + 8 < got.width; ++x, ++n) sum += std::abs(got.at(x, y) - er.at<uint8_t>(int(y), int(x)));
        return sum / static_cast<double>(n);
    };
    const double with_calibration = residual({"--calib", dir / "rig2.json"}), without = residual({});
    // Sharp stripes resampled at other sub-pixel phases differ by a few grey
    // levels on average (2.7 here); a turned view by tens (54).
    EXPECT_LT(with_calibration, 4.0);
    EXPECT_GT(without, 4 * with_calibration);
}

// Without a calibration, --auto-align's estimate rectifies the right view
// (a camera pitched and rolled; the turn about the vertical axis is left to
// the shift); --swap takes views given the wrong way round.
TEST(Converge, AutoAlignAndSwap) {
    constexpr uint32_t W = 256, H = 192;
    scene::Layout layout = scene::demo_layout(W, H);
    layout.rotation = {0, 0.4, 0.3};
    layout.noise = 0;
    scene::Layout unturned = layout;
    unturned.rotation = {};
    const scene::Scene s = scene::render(layout), u = scene::render(unturned);
    TempDir dir;
    testing::write_file(dir / "l.png", testing::encode_png(W, H, 1, 8, s.left));
    testing::write_file(dir / "r.png", testing::encode_png(W, H, 1, 8, s.right));
    auto converge = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "converge");
        const auto run = run_tool(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
    };
    converge({dir / "l.png", dir / "r.png", "--auto-align", "-o", dir / "a.png", "-o", dir / "b.png"});
    converge({dir / "l.png", dir / "r.png", "-o", dir / "c.png", "-o", dir / "d.png"});
    converge({dir / "r.png", dir / "l.png", "--auto-align", "--swap", "-o", dir / "e.png", "-o", dir / "f.png"});
    EXPECT_EQ(testing::read_file(dir / "e.png"), testing::read_file(dir / "a.png"));
    EXPECT_EQ(testing::read_file(dir / "f.png"), testing::read_file(dir / "b.png"));

    const Gray a = read_image(dir / "a.png"), b = read_image(dir / "b.png");
    EXPECT_LE(std::fabs(measure(a, b).shift_px), 0.25f);
    // The rows line up, as the tool's own alignment check measures them on
    // the output; without the estimate they do not.
    const Misalignment aligned = fit_misalignment(track_corners(a, b, nullptr), a.width, a.height);
    const Gray c = read_image(dir / "c.png"), d = read_image(dir / "d.png");
    const Misalignment plain = fit_misalignment(track_corners(c, d, nullptr), c.width, c.height);
    ASSERT_TRUE(aligned.measured);
    ASSERT_TRUE(plain.measured);
    EXPECT_LT(aligned.worst_px(a.width, a.height), 0.5);
    EXPECT_GT(plain.worst_px(c.width, c.height), 1.5);
}

// The views through lenses with radial distortion: each pixel shows what the
// pinhole camera K sees at the undistorted position of that pixel.
Gray distort(const Gray &pinhole, const cv::Mat &K, const cv::Mat &D) {
    std::vector<cv::Point2f> pixels, undistorted;
    for (uint32_t y = 0; y < pinhole.height; ++y)
        for (uint32_t x = 0; x < pinhole.width; ++x) pixels.emplace_back(static_cast<float>(x), static_cast<float>(y));
    cv::undistortPoints(pixels, undistorted, K, D, cv::noArray(), K);
    const cv::Mat map(static_cast<int>(pinhole.height), static_cast<int>(pinhole.width), CV_32FC2, undistorted.data());
    cv::Mat out;
    cv::remap(mat_of(pinhole), out, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return gray_of(out);
}

// Mean difference between a converged left view and the pinhole camera's
// view at the best whole-pixel crop (the left view keeps whole pixels).
double left_mismatch(const Gray &out, const Gray &pinhole) {
    double best = 1e9;
    // The output starts at column p and row t of the input (the rows both
    // views keep).
    for (uint32_t t = 0; t + out.height <= pinhole.height && t < 16; ++t)
        for (uint32_t p = 0; p < 40; ++p) {
            double sum = 0;
            size_t n = 0;
            for (uint32_t y = 12; y + 12 < out.height; ++y)
                for (uint32_t x = 12; x + 12 < out.width; ++x, ++n)
                    sum += std::abs(out.at(x, y) - pinhole.at(x + p, y + t));
            best = std::min(best, sum / static_cast<double>(n));
        }
    return best;
}

TEST(Converge, LensDistortionIsCorrectedInTheOutput) {
    constexpr uint32_t W = 256, H = 192;
    scene::Layout layout = scene::demo_layout(W, H);
    layout.noise = 0;
    const scene::Scene pinhole = scene::render(layout);
    const cv::Mat K = (cv::Mat_<double>(3, 3) << pinhole.focal, 0, W >> 1, 0, pinhole.focal, H >> 1, 0, 0, 1);
    const cv::Mat D = (cv::Mat_<double>(1, 5) << -0.25, 0.05, 0, 0, 0);
    const Gray pl = plane(pinhole.left, W, H), pr = plane(pinhole.right, W, H);
    const Gray l = distort(pl, K, D), r = distort(pr, K, D);
    TempDir dir;
    testing::write_file(dir / "l.pgm", testing::encode_pgm(l));
    testing::write_file(dir / "r.pgm", testing::encode_pgm(r));
    std::string lens = calibration_json(layout, pinhole);
    lens.replace(0, 1, "{\"D1\": [-0.25, 0.05, 0, 0, 0], \"D2\": [-0.25, 0.05, 0, 0, 0], ");
    testing::write_file(dir / "lens.json", lens);
    for (const char *name : {"left.mkv", "right.mkv"}) {
        cv::Mat bgr;
        cv::cvtColor(mat_of(name[0] == 'l' ? l : r), bgr, cv::COLOR_GRAY2BGR);
        ASSERT_TRUE(testing::write_video(dir / name, {bgr, bgr}));
    }
    auto converge = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"converge", "--calib", dir / "lens.json"});
        const auto run = run_tool(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return run;
    };
    converge({dir / "l.pgm", dir / "r.pgm", "-o", dir / "a.png", "-o", dir / "b.png"});
    converge({dir / "l.pgm", dir / "r.pgm", "--no-undistort", "-o", dir / "c.png", "-o", dir / "d.png"});
    converge({"--left", dir / "left.mkv", "--right", dir / "right.mkv", "-o", dir / "out.mkv"});

    std::vector<std::pair<Gray, Gray>> corrected = {{read_image(dir / "a.png"), read_image(dir / "b.png")}};
    for (const cv::Mat &f : testing::decode_bgr(dir / "out.mkv")) {
        const int half = f.cols / 2;
        corrected.emplace_back(gray_of(f(cv::Rect(0, 0, half, f.rows))), gray_of(f(cv::Rect(half, 0, half, f.rows))));
    }
    ASSERT_EQ(corrected.size(), 3u);
    const double uncorrected = left_mismatch(read_image(dir / "c.png"), pl);
    for (const auto &[a, b] : corrected) {
        // The output shows the pinhole cameras' views, converged: sharp
        // stripes resampled twice differ by a few grey levels (4.4 here),
        // views left distorted by tens (29).
        const double m = left_mismatch(a, pl);
        EXPECT_LT(m, 6.0);
        EXPECT_GT(uncorrected, 4 * m);
        EXPECT_LE(std::fabs(measure(a, b).shift_px), 0.25f);
        const Misalignment rows = fit_misalignment(track_corners(a, b, nullptr), a.width, a.height);
        EXPECT_LT(rows.worst_px(a.width, a.height), 0.5);
    }
}

// Framing: the crop holds every shift of a take; a single pair keeps
// W - ceil(|s|) columns either way.
TEST(Converge, FramingKeepsOnlyColumnsBothViewsCover) {
    struct Case {
        std::vector<float> shifts;
        bool split, even;
        double a, b; // the rectified right view's covered columns
        uint32_t width;
        double left_at_first, right_at_first; // offsets for the first shift
    };
    const std::vector<Case> cases = {
        {{12.25f}, false, false, 0, 99, 100 - 13, 13, 0.75},
        {{-3.5f}, false, false, 0, 99, 100 - 4, 0, 3.5},
        {{12.25f}, true, false, 0, 99, 100 - 13, 12.25, 0},
        {{-3.0f}, true, false, 0, 99, 100 - 3, 0, 3},
        {{2.0f, 7.5f, -1.25f}, false, false, 0, 99, 100 - 8 - 2, 8, 6},
        {{2.0f, 7.5f, -1.25f}, true, true, 0, 99, 92, 4.75, 2.75}, // c = 3.75
        {{0.0f}, false, true, 0, 99, 100, 0, 0},
        {{3.0f}, false, true, 0, 99, 96, 3, 0}, // 97 rounded down to even
        // Uncovered edges of the rectified view cost columns too.
        {{12.25f}, false, false, 2.5, 97, 100 - 15, 15, 2.75},
        {{-3.5f}, false, false, 0.5, 95.5, 93, 0, 3.5},
        {{4.0f}, true, false, 1.5, 98, 94, 5.5, 1.5},
    };
    for (const auto &c : cases) {
        const Framing f = framing_for(100, 61, c.shifts, c.split, c.even, c.a, c.b);
        EXPECT_EQ(f.width, c.width);
        EXPECT_EQ(f.height, c.even ? 60u : 61u);
        EXPECT_EQ(f.left_offset(c.shifts[0]), c.left_at_first);
        EXPECT_EQ(f.right_offset(c.shifts[0]), c.right_at_first);
        // Every sample of every frame lies inside the views, and one more
        // column would not.
        double lmax = 0, rmax = 0;
        for (float sh : c.shifts) {
            EXPECT_GE(f.left_offset(sh), 0);
            EXPECT_GE(f.right_offset(sh), c.a);
            lmax = std::max(lmax, f.left_offset(sh) + f.width - 1);
            rmax = std::max(rmax, f.right_offset(sh) + f.width - 1);
        }
        EXPECT_LE(lmax, 99);
        EXPECT_LE(rmax, c.b);
        if (!c.even) {
            EXPECT_TRUE(lmax + 1 > 99 || rmax + 1 > c.b);
        }
    }
    // On a video source's block grid the left view's first column and row
    // move on to the grid's (not the columns of a split shift, which
    // resamples the left view), unless that leaves too few.
    struct OnGrid {
        float shift;
        bool split;
        BlockGrid grid;
        double left;
        uint32_t width, top, height;
    };
    const std::vector<OnGrid> on_grid = {
        {12.25f, false, {16, 16, 0, 0}, 16, 84, 0, 60},
        {16.0f, false, {16, 16, 0, 0}, 16, 84, 0, 60},
        {12.25f, false, {16, 16, 8, 12}, 24, 76, 4, 56},
        {12.25f, false, {32, 16, 16, 0}, 16, 84, 0, 60},
        {12.25f, true, {16, 16, 0, 0}, 12.25, 86, 0, 60},
        {97.5f, false, {16, 16, 0, 0}, 98, 2, 0, 60},
    };
    const Mat3 identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (const auto &g : on_grid) {
        SCOPED_TRACE("shift " + std::to_string(g.shift) + " phase " + std::to_string(g.grid.phase_x));
        Framing f = framing_for(100, 61, {g.shift}, g.split, true, 0, 99, g.grid);
        rows_both_cover(f, identity, 61, g.shift, g.shift, true, g.grid);
        EXPECT_EQ(f.left_offset(g.shift), g.left);
        EXPECT_EQ(f.width, g.width);
        EXPECT_EQ(f.top, g.top);
        EXPECT_EQ(f.height, g.height);
    }
    // The covered columns of a homography: none lost without one, and a
    // view turned about the vertical axis loses columns on one side.
    double a = 0, b = 0;
    covered_columns({1, 0, 0, 0, 1, 0, 0, 0, 1}, 100, 61, a, b);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 99);
    covered_columns({1, 0, 3, 0, 1, 0, 0, 0, 1}, 100, 61, a, b); // right column = x + 3
    EXPECT_NEAR(a, 0, 1e-5);
    EXPECT_NEAR(b, 96, 1e-5);
    EXPECT_LT(b, 96);
    covered_columns({1, 0.05, -2, 0, 1, 0, 0, 0, 1}, 100, 61, a, b); // sheared: x + 0.05 y - 2
    EXPECT_NEAR(a, 2, 1e-5);
    EXPECT_NEAR(b, 101 - 3, 1e-5);
    EXPECT_THROW(framing_for(10, 10, {9.5f}, false, false), Error);
}

// The two-tap translation gives warpPerspective's samples exactly: shifts
// of the library (floats) with whole, half and quarter pixels added,
// positions on a rounding tie, and moves past every edge.
TEST(Converge, TranslationSamplesAsThePerspectiveWarp) {
    cv::Mat src(61, 97, CV_8UC1);
    cv::RNG rng(7);
    rng.fill(src, cv::RNG::UNIFORM, 0, 256);
    const double s = static_cast<double>(20.272f);
    const std::vector<double> dxs = {0,      0.5,     -0.25,          30 - s, (30 - s + 0.5) / 2 - 0.25,
                                     11.328125, 0.984375, -s,         7.03125, 96.5, 150, -200, -0.015625};
    for (const double dx : dxs)
        for (const int dy : {0, 3, -2, 70}) {
            SCOPED_TRACE("dx " + std::to_string(dx) + " dy " + std::to_string(dy));
            cv::Mat got(50, 90, CV_8UC1), want;
            translate_plane(src, got, dx, dy, 16);
            cv::warpPerspective(src, want, cv::Matx33d(1, 0, dx, 0, 1, dy, 0, 0, 1), got.size(),
                                cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar::all(16));
            EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0);
        }
}

TEST(Converge, ATakeFollowsTheFilteredShift) {
    constexpr int W = 160, H = 120, kFrames = 3;
    TempDir dir;
    scene::Layout layout = scene::demo_layout(W, H);
    std::vector<std::pair<Gray, Gray>> views;
    {
        std::vector<cv::Mat> writer, lw, rw;
        for (int i = 0; i < kFrames; ++i) {
            const scene::Scene s = scene::render(layout);
            const Gray l = plane(s.left, W, H), r = plane(s.right, W, H);
            views.emplace_back(l, r);
            cv::Mat both, bgr;
            cv::hconcat(mat_of(l), mat_of(r), both);
            cv::cvtColor(both, bgr, cv::COLOR_GRAY2BGR);
            writer.push_back(bgr);
            lw.push_back(bgr(cv::Rect(0, 0, W, H)).clone());
            rw.push_back(bgr(cv::Rect(W, 0, W, H)).clone());
            for (auto &layer : layout.layers) layer.disparity -= 2.0;
        }
        ASSERT_TRUE(testing::write_video(dir / "take.mkv", writer));
        ASSERT_TRUE(testing::write_video(dir / "left.mkv", lw));
        ASSERT_TRUE(testing::write_video(dir / "right.mkv", rw));
        const scene::Scene s = scene::render(layout);
        testing::write_file(dir / "rig.json", calibration_json(layout, s));
    }
    const auto conv = run_tool({"converge", dir / "take.mkv", "--calib", dir / "rig.json", "-o", dir / "out.mkv"});
    ASSERT_EQ(conv.exit_code, 0) << conv.err;
    const auto seq = run_tool({"sequence", dir / "take.mkv", "--calib", dir / "rig.json", "--json"});
    ASSERT_EQ(seq.exit_code, 0) << seq.err;
    std::vector<float> filtered;
    std::istringstream lines(seq.out);
    for (std::string line; std::getline(lines, line);) filtered.push_back(nlohmann::json::parse(line)["shift_px"]);
    ASSERT_EQ(filtered.size(), size_t{kFrames});

    const Calibration cal = load_calibration({dir / "rig.json"});
    const std::vector<cv::Mat> out = testing::decode_bgr(dir / "out.mkv");
    ASSERT_EQ(out.size(), size_t{kFrames});
    const uint32_t first =
        on_grid(static_cast<uint32_t>(std::ceil(*std::max_element(filtered.begin(), filtered.end()))));
    const uint32_t kept = (W - first) & ~1u;
    // The rows both views keep: those the rectified right view covers over
    // every shift applied, from a row of the block grid, an even number.
    const auto [s_lo, s_hi] = std::minmax_element(filtered.begin(), filtered.end());
    auto [top, rows] = covered_rows(cal.left_to_right, H, first - *s_hi, first - *s_lo + kept - 1);
    rows = (rows - (on_grid(top) - top)) & ~1u;
    ASSERT_LT(rows, static_cast<uint32_t>(H));
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const cv::Mat &frame = out[static_cast<size_t>(i)];
        ASSERT_EQ(frame.cols, static_cast<int>(2 * kept));
        ASSERT_EQ(frame.rows, static_cast<int>(rows));
        // The frame's own target (a fresh context: unfiltered) minus the
        // filtered shift that was applied is what remains.
        Analyzer fresh(W, H, Tuning::defaults(), &cal);
        const float own = fresh.run(views[static_cast<size_t>(i)].first, views[static_cast<size_t>(i)].second).shift_px;
        const int R = frame.rows;
        const FrameResult again = measure(gray_of(frame(cv::Rect(0, 0, static_cast<int>(kept), R))),
                                          gray_of(frame(cv::Rect(static_cast<int>(kept), 0, static_cast<int>(kept), R))));
        EXPECT_LE(std::fabs(again.shift_px - (own - filtered[static_cast<size_t>(i)])), 0.25f);
    }
    EXPECT_NE(conv.out.find("3 frames"), std::string::npos) << conv.out;

    // A video per view: the same frames (lossless FFV1 out, as .mkv defaults to).
    const auto two = run_tool({"converge", "--left", dir / "left.mkv", "--right", dir / "right.mkv", "--calib",
                               dir / "rig.json", "-o", dir / "two.mkv"});
    ASSERT_EQ(two.exit_code, 0) << two.err;
    const std::vector<cv::Mat> a = testing::decode_bgr(dir / "out.mkv"), b = testing::decode_bgr(dir / "two.mkv");
    ASSERT_EQ(a.size(), b.size());
    int same = 0;
    for (size_t i = 0; i < a.size(); ++i) same += cv::norm(a[i], b[i], cv::NORM_INF) == 0;
    EXPECT_EQ(same, kFrames);
}

// A take whose nearest plane moves back from -60 px after three frames: the
// take is measured as `sequence` measures it (its scene checked every fourth
// frame, so the extents are chosen again at the same frame), with the same
// notes, and the shifts applied are the sequence's.
TEST(Converge, ATakeIsMeasuredAsSequenceMeasuresIt) {
    constexpr int W = 320, H = 240, kFrames = 4;
    TempDir dir;
    {
        std::vector<cv::Mat> writer;
        for (int i = 1; i <= kFrames; ++i) {
            scene::Layout layout = scene::demo_layout(W, H, 1 + static_cast<uint64_t>(i));
            layout.rotation = {};
            if (i <= 3) layout.layers[2].disparity = -60;
            const scene::Scene s = scene::render(layout);
            cv::Mat both, bgr;
            cv::hconcat(mat_of(plane(s.left, W, H)), mat_of(plane(s.right, W, H)), both);
            cv::cvtColor(both, bgr, cv::COLOR_GRAY2BGR);
            writer.push_back(bgr);
        }
        ASSERT_TRUE(testing::write_video(dir / "take.mkv", writer));
    }
    const auto seq = run_tool({"sequence", dir / "take.mkv", "--json"});
    ASSERT_EQ(seq.exit_code, 0) << seq.err;
    const auto conv = run_tool({"converge", dir / "take.mkv", "-o", dir / "out.mkv"});
    ASSERT_EQ(conv.exit_code, 0) << conv.err;
    auto notes = [](const std::string &err) {
        std::vector<std::string> out;
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("parvex: note: ", 0) == 0) out.push_back(line);
        return out;
    };
    EXPECT_FALSE(notes(seq.err).empty()) << seq.err;
    EXPECT_EQ(notes(conv.err), notes(seq.err)) << conv.err;
    std::vector<float> shifts;
    std::istringstream lines(seq.out);
    for (std::string line; std::getline(lines, line);) shifts.push_back(nlohmann::json::parse(line)["shift_px"]);
    ASSERT_EQ(shifts.size(), size_t{kFrames});
    const auto [lo, hi] = std::minmax_element(shifts.begin(), shifts.end());
    char says[96];
    std::snprintf(says, sizeof says, "), shift %+.3f px .. %+.3f px;", static_cast<double>(*lo),
                  static_cast<double>(*hi));
    EXPECT_NE(conv.out.find(says), std::string::npos) << conv.out;
    // Counted by verdict, as the sequence's summary counts them.
    const std::string summary = seq.err.substr(seq.err.find("frames/s): ") + 11);
    EXPECT_NE(conv.out.find(std::to_string(kFrames) + " frames (" + summary.substr(0, summary.find('\n')) + ")"), std::string::npos)
        << conv.out << seq.err;
}

// A take longer than the look-ahead is written from its one decode, each
// frame as it is analysed: with extents chosen by hand the crop holds every
// shift they allow (the same pixels as the take's own crop, further in);
// a take whose extents widen past the crop is written again, from a second
// decode, with the crop of all its shifts. The audio is copied either way.
TEST(Converge, ALongTakeIsWrittenAsItIsAnalysed) {
    constexpr int W = 160, H = 120, kFrames = 6;
    TempDir dir;
    for (const bool widens : {false, true}) {
        std::vector<cv::Mat> frames;
        for (int i = 0; i < kFrames; ++i) {
            scene::Layout layout = scene::demo_layout(W, H, 3 + static_cast<uint64_t>(i));
            layout.rotation = {};
            if (widens && i >= 2) layout.layers[2].disparity = -60;
            const scene::Scene s = scene::render(layout);
            cv::Mat both, bgr;
            cv::hconcat(mat_of(plane(s.left, W, H)), mat_of(plane(s.right, W, H)), both);
            cv::cvtColor(both, bgr, cv::COLOR_GRAY2BGR);
            frames.push_back(bgr);
        }
        testing::VideoSpec recipe;
        recipe.pixel_format = "yuv420p";
        recipe.audio = true;
        const std::string take = dir / (widens ? "widens.mkv" : "steady.mkv");
        ASSERT_TRUE(testing::write_video(take, frames, recipe));
        Tuning tuning = Tuning::defaults();
        tuning.search_auto = widens; // else the library's -30 .. +0 px
        auto converge = [&](size_t lookahead, const std::string &out) {
            ConvergeOptions o;
            o.input.positional = {take};
            o.outputs = {out};
            o.lookahead_bytes = lookahead;
            ASSERT_EQ(run_converge(o, tuning, std::nullopt), 0);
        };
        const std::string whole = dir / "whole.mkv", one = dir / "one.mkv";
        converge(ConvergeOptions().lookahead_bytes, whole); // the take fits
        converge(1, one);                                   // one frame waits
        const auto seq = run_tool({"sequence", take, "--json", "--search", widens ? "auto" : "default"});
        ASSERT_EQ(seq.exit_code, 0) << seq.err;
        std::vector<float> shifts;
        std::istringstream lines(seq.out);
        uint32_t first_neg = 0;
        for (std::string line; std::getline(lines, line);) {
            const auto j = nlohmann::json::parse(line);
            shifts.push_back(j["shift_px"]);
            if (shifts.size() == 1) first_neg = j["search_neg_px"];
        }
        const float largest = *std::max_element(shifts.begin(), shifts.end());
        EXPECT_EQ(*std::min_element(shifts.begin(), shifts.end()) >= 0, true);
        const auto a = testing::decode_pictures(whole), b = testing::decode_pictures(one);
        ASSERT_EQ(a.size(), size_t{kFrames});
        ASSERT_EQ(b.size(), size_t{kFrames});
        const int kept = static_cast<int>(W - on_grid(static_cast<uint32_t>(std::ceil(largest)))) & ~1;
        ASSERT_EQ(a[0].planes[0].cols, 2 * kept);
        if (widens) {
            SCOPED_TRACE("extents widened");
            EXPECT_GT(largest, static_cast<float>(first_neg)) << "the first extents do not bound the take";
            for (size_t i = 0; i < a.size(); ++i)
                for (int p = 0; p < 3; ++p) EXPECT_EQ(cv::norm(a[i].planes[p], b[i].planes[p], cv::NORM_INF), 0);
        } else {
            SCOPED_TRACE("extents by hand");
            const int bound = W - static_cast<int>(on_grid(30)); // every shift 0 .. 30 px
            ASSERT_EQ(b[0].planes[0].cols, 2 * bound);
            const int d = static_cast<int>(on_grid(30)) - (W - kept);
            for (size_t i = 0; i < a.size(); ++i)
                for (const int eye : {0, 1}) {
                    const cv::Mat got = b[i].planes[0](cv::Rect(eye * bound, 0, bound, H));
                    const cv::Mat want = a[i].planes[0](cv::Rect(eye * kept + d, 0, bound, H));
                    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0) << "frame " << i << " eye " << eye;
                }
        }
        EXPECT_EQ(testing::probe_video(one).audio_packets, testing::probe_video(take).audio_packets);
    }
}

// A video's crop starts the left view on the source's grid of 16 x 16
// blocks, where a lossy source's artefacts lie, wherever the view sits in
// the frame (the second half of a frame whose views are swapped): the left
// eye is the frame's own samples from a column and a row of that grid, and
// fewer than 16 columns (rows) go to it.
TEST(Converge, AVideoCropStartsTheLeftViewOnTheSourcesBlocks) {
    struct Case {
        const char *name;
        int W;
        bool tb, swap;
    };
    constexpr int H = 120;
    const std::vector<Case> cases = {
        {"side by side", 160, false, false},
        {"side by side swapped, views 168 wide", 168, false, true},
        {"top-bottom swapped, views 120 high", 160, true, true},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<cv::Mat> frames;
        scene::Layout layout = scene::demo_layout(c.W, H, 5);
        layout.rotation = {};
        for (int i = 0; i < 3; ++i) {
            const scene::Scene s = scene::render(layout);
            const cv::Mat l = mat_of(plane(s.left, c.W, H)), r = mat_of(plane(s.right, c.W, H));
            cv::Mat both, bgr;
            if (c.tb) cv::vconcat(c.swap ? r : l, c.swap ? l : r, both);
            else cv::hconcat(c.swap ? r : l, c.swap ? l : r, both);
            cv::cvtColor(both, bgr, cv::COLOR_GRAY2BGR);
            frames.push_back(bgr);
            for (auto &layer : layout.layers) layer.disparity -= 1.5;
        }
        testing::VideoSpec recipe;
        recipe.pixel_format = "yuv420p";
        ASSERT_TRUE(testing::write_video(dir / "take.mkv", frames, recipe));
        std::vector<std::string> options = {dir / "take.mkv"};
        if (c.tb) options.insert(options.end(), {"--layout", "tb"});
        if (c.swap) options.push_back("--swap");
        std::vector<std::string> conv = {"converge", "-o", dir / "out.mkv"}, seq = {"sequence", "--json"};
        conv.insert(conv.end(), options.begin(), options.end());
        seq.insert(seq.end(), options.begin(), options.end());
        const auto converged = run_tool(conv), sequence = run_tool(seq);
        ASSERT_EQ(converged.exit_code, 0) << converged.err;
        ASSERT_EQ(sequence.exit_code, 0) << sequence.err;
        float largest = -1e9f;
        std::istringstream lines(sequence.out);
        for (std::string line; std::getline(lines, line);)
            largest = std::max(largest, nlohmann::json::parse(line)["shift_px"].get<float>());
        ASSERT_GT(largest, 0.0f);
        // The left view's place in the frame, and its first column and row on the grid.
        const int x0 = !c.tb && c.swap ? c.W : 0, y0 = c.tb && c.swap ? H : 0;
        int first = static_cast<int>(std::ceil(largest)), top = 0;
        while ((x0 + first) % 16 != 0) ++first;
        while ((y0 + top) % 16 != 0) ++top;
        const int kept = (c.W - first) & ~1, rows = (H - top) & ~1;
        const auto in = testing::decode_pictures(dir / "take.mkv"), out = testing::decode_pictures(dir / "out.mkv");
        ASSERT_EQ(out.size(), in.size());
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i].planes[0].cols, 2 * kept);
            ASSERT_EQ(out[i].planes[0].rows, rows);
            const cv::Mat eye = out[i].planes[0](cv::Rect(0, 0, kept, rows));
            const cv::Mat want = in[i].planes[0](cv::Rect(x0 + first, y0 + top, kept, rows));
            EXPECT_EQ(cv::norm(eye, want, cv::NORM_INF), 0) << "frame " << i;
        }
    }
}

// A converged take fit to deliver: the source's audio copied packet for
// packet, the frames at their own times and pixels of its shape and
// colours, the stereo layout declared, FFV1
// in the source's planar YUV for .mkv, and the encoder's CRF honoured
// (CRF 0 of H.264 is lossless: the same planes as the FFV1 output).
TEST(Converge, ATakeComesOutFitToDeliver) {
    constexpr int W = 160, H = 120;
    TempDir dir;
    std::vector<cv::Mat> frames;
    scene::Layout layout = scene::demo_layout(W, H);
    for (int i = 0; i < 5; ++i) {
        const scene::Scene s = scene::render(layout);
        cv::Mat both, bgr;
        cv::hconcat(mat_of(plane(s.left, W, H)), mat_of(plane(s.right, W, H)), both);
        cv::cvtColor(both, bgr, cv::COLOR_GRAY2BGR);
        frames.push_back(bgr);
        for (auto &layer : layout.layers) layer.disparity -= 1.0;
    }
    testing::VideoSpec recipe;
    recipe.pixel_format = "yuv420p";
    recipe.audio = true;
    recipe.times_ms = {0, 40, 100, 110, 200};
    recipe.aspect_num = 3;
    recipe.aspect_den = 2;
    recipe.primaries = AVCOL_PRI_BT709;
    recipe.transfer = AVCOL_TRC_BT709;
    recipe.matrix = AVCOL_SPC_BT709;
    recipe.siting = AVCHROMA_LOC_TOPLEFT;
    ASSERT_TRUE(testing::write_video(dir / "take.mkv", frames, recipe));
    const testing::VideoFacts in = testing::probe_video(dir / "take.mkv");
    ASSERT_EQ(in.aspect, "3:2");
    ASSERT_EQ(in.colours, "bt709 bt709 bt709 topleft");
    ASSERT_EQ(in.audio_streams, 1);
    ASSERT_GT(in.audio_packets, 5);
    ASSERT_EQ(in.encoder_tag, "Lavc ffv1");

    struct Case {
        const char *out;
        std::vector<std::string> options;
        const char *codec, *pixel_format, *stereo;
    };
    const std::vector<Case> cases = {
        {"out.mkv", {}, "ffv1", "yuv420p", "sbs"},
        {"crf0.mp4", {"--crf", "0", "--preset", "ultrafast"}, "h264", "yuv420p", "sbs"},
        {"crf45.mp4", {"--crf", "45"}, "h264", "yuv420p", "sbs"},
        {"anaglyph.mkv", {"--anaglyph"}, "ffv1", "", ""}, // one picture for both eyes: no layout
        {"mjpeg.mkv", {"--codec", "mjpeg", "--quality", "90"}, "mjpeg", "yuv420p", "sbs"}, // video range kept
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<std::string> args = {"--quiet", "converge", dir / "take.mkv", "-o", dir / c.out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto run = run_tool(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, "") << "--quiet silences the closing line too";
        EXPECT_EQ(run.err, "");
        const testing::VideoFacts out = testing::probe_video(dir / c.out);
        EXPECT_EQ(out.codec, c.codec);
        if (*c.pixel_format) {
            EXPECT_EQ(out.pixel_format, c.pixel_format);
        }
        EXPECT_EQ(out.stereo, c.stereo);
        EXPECT_EQ(out.encoder_tag, "") << "the source's encoder is not claimed for the converged video";
        EXPECT_EQ(out.audio_streams, 1);
        EXPECT_EQ(out.audio_packets, in.audio_packets);
        EXPECT_EQ(out.times, in.times);
        EXPECT_EQ(out.aspect, in.aspect);
        if (*c.pixel_format && std::string(c.codec) != "mjpeg") { // JPEG has a matrix and siting of its own
            EXPECT_EQ(out.colours, in.colours);
        }
    }
    const auto lossless = testing::decode_pictures(dir / "out.mkv"), crf0 = testing::decode_pictures(dir / "crf0.mp4"),
               crf45 = testing::decode_pictures(dir / "crf45.mp4");
    ASSERT_EQ(lossless.size(), 5u);
    ASSERT_EQ(crf0.size(), 5u);
    ASSERT_EQ(crf45.size(), 5u);
    for (size_t i = 0; i < lossless.size(); ++i)
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ(cv::norm(lossless[i].planes[p], crf0[i].planes[p], cv::NORM_INF), 0) << i << " " << p;
            EXPECT_LT(testing::luma_psnr(lossless[i].planes[0], crf45[i].planes[0]), 45) << i;
        }
    EXPECT_LT(testing::read_file(dir / "crf45.mp4").size(), testing::read_file(dir / "crf0.mp4").size());
    // The MJPEG frames read back in the range they were written in.
    const auto mjpeg = testing::decode_pictures(dir / "mjpeg.mkv");
    ASSERT_EQ(mjpeg.size(), 5u);
    for (size_t i = 0; i < mjpeg.size(); ++i) EXPECT_GT(testing::luma_psnr(lossless[i].planes[0], mjpeg[i].planes[0]), 35) << i;
    // The declared layout is read back: a tagged top-bottom take needs no --layout.
    std::vector<cv::Mat> stacked;
    for (const auto &f : frames) {
        cv::Mat tb;
        cv::vconcat(f(cv::Rect(0, 0, W, H)), f(cv::Rect(W, 0, W, H)), tb);
        stacked.push_back(tb);
    }
    testing::VideoSpec tagged;
    tagged.stereo = "tb";
    ASSERT_TRUE(testing::write_video(dir / "tb.mkv", stacked, tagged));
    const auto by_tag = run_tool({"--quiet", "sequence", "--json", dir / "tb.mkv"});
    const auto by_option = run_tool({"--quiet", "sequence", "--json", dir / "tb.mkv", "--layout", "tb"});
    ASSERT_EQ(by_tag.exit_code, 0) << by_tag.err;
    EXPECT_EQ(by_tag.out, by_option.out);
    EXPECT_NE(by_tag.out, run_tool({"--quiet", "sequence", "--json", dir / "tb.mkv", "--layout", "sbs"}).out);
}

// Every write of a video is checked: a file that outgrows what the system
// lets it have (a full disk) fails the run with exit 9, and the file of the
// same name from before stays as it was.
TEST(Converge, AVideoThatCannotBeWrittenWholeFailsAndKeepsTheEarlierFile) {
    constexpr int W = 320, H = 240;
    TempDir dir;
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 8; ++i) {
        const scene::Scene s = scene::render(scene::demo_layout(W, H, 1 + static_cast<uint64_t>(i)));
        cv::Mat both, bgr;
        cv::hconcat(mat_of(plane(s.left, W, H)), mat_of(plane(s.right, W, H)), both);
        cv::cvtColor(both, bgr, cv::COLOR_GRAY2BGR);
        frames.push_back(bgr);
    }
    ASSERT_TRUE(testing::write_video(dir / "take.mkv", frames));
    ASSERT_GT(testing::read_file(dir / "take.mkv").size(), 400000u) << "more than the limit below";
    testing::write_file(dir / "out.mkv", "the earlier take");
    testing::Shell full;
    full.before = "ulimit -f 256; trap '' XFSZ"; // 256 KiB a file; writes beyond it fail
    const auto run = run_tool({"--quiet", "converge", dir / "take.mkv", "-o", dir / "out.mkv"}, "", full);
    EXPECT_EQ(run.exit_code, 9) << run.err;
    EXPECT_EQ(run.err, "parvex: " + dir / "out.mkv" + ": cannot write: File too large\n");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(testing::read_file(dir / "out.mkv") == "the earlier take") << "the earlier file is kept";
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"out.mkv", "take.mkv"}));
}

// An output wider than its encoder takes is refused before any work, with
// the encoder's real limit.
TEST(Converge, AnOutputTooWideForItsEncoderIsRefusedFirst) {
    TempDir dir;
    const cv::Mat wide(16, 18000, CV_8UC3, cv::Scalar(60, 120, 180));
    ASSERT_TRUE(testing::write_video(dir / "wide.mkv", {wide, wide}));
    const auto run = run_tool({"converge", dir / "wide.mkv", "-o", dir / "wide.mp4"});
    EXPECT_EQ(run.exit_code, 9);
    EXPECT_EQ(run.err, "parvex: " + dir / "wide.mp4" +
                           ": cannot write: the libx264 encoder takes frames up to 16384 px wide, and this output can "
                           "be 18000 x 16 (see --codec, or --anaglyph)\n")
        << "said before the analysis, which warns of the flat frames";
    EXPECT_EQ(dir.files(), std::vector<std::string>{"wide.mkv"});
}

TEST(Converge, BadOutputsFailBeforeAnyFileIsWritten) {
    TempDir dir;
    const scene::Scene s = scene::render(scene::demo_layout(96, 64));
    const Gray l = plane(s.left, 96, 64), r = plane(s.right, 96, 64);
    testing::write_file(dir / "l.pgm", testing::encode_pgm(l));
    testing::write_file(dir / "r.pgm", testing::encode_pgm(r));
    {
        cv::Mat both, bgr;
        cv::hconcat(mat_of(l), mat_of(r), both);
        cv::cvtColor(both, bgr, cv::COLOR_GRAY2BGR);
        ASSERT_TRUE(testing::write_video(dir / "take.mkv", {bgr}));
    }
    const auto before = dir.files();
    // As the tool runs it: one line, the encoder's own complaints silenced,
    // and no file.
    const auto run = run_tool({"converge", dir / "take.mkv", "-o", dir / "out.mp4", "--codec", "ffv1"});
    EXPECT_EQ(run.exit_code, 9);
    EXPECT_EQ(run.err, "parvex: " + dir / "out.mp4" + ": cannot write: .mp4 files do not carry ffv1 video (see --codec)\n");
    EXPECT_EQ(dir.files(), before);

    // The rest in the process (the tool turns an Error into its exit code
    // and its message into the line).
    struct Case {
        std::vector<std::string> inputs, outputs;
        bool anaglyph;
        int quality;
        Exit code;
        const char *says;
    };
    const std::string take = dir / "take.mkv", lp = dir / "l.pgm", rp = dir / "r.pgm";
    const std::vector<Case> cases = {
        {{take}, {dir / "out.mp4"}, false, 95, Exit::cannot_write, "do not carry ffv1"}, // with --codec below
        {{take}, {dir / "nowhere/out.mkv"}, false, 95, Exit::cannot_write, "nowhere"},
        {{take}, {dir / "out.png"}, false, 95, Exit::usage, "a video goes out"},
        {{take}, {take}, false, 95, Exit::usage, "take.mkv: is an input of this run"},
        {{take}, {dir / "./take.mkv"}, false, 95, Exit::usage, "is an input of this run"},
        {{lp, rp}, {dir / "out.mp4"}, false, 95, Exit::usage, "pictures go out"},
        {{lp, rp}, {dir / "a.png", dir / "b.png"}, true, 95, Exit::usage, "--anaglyph"},
        {{take}, {dir / "a.mkv", dir / "b.mkv"}, false, 95, Exit::usage, "a video goes out side by side"},
        {{lp, rp}, {dir / "a.gif"}, false, 95, Exit::usage, ".png or .jpg"},
        {{lp, rp}, {dir / "a.jpg"}, false, 0, Exit::out_of_range, "--quality"},
        {{lp, rp}, {}, false, 95, Exit::usage, "-o"},
        {{lp}, {dir / "a.png"}, false, 95, Exit::usage, "LEFT and RIGHT"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        ConvergeOptions o;
        o.input.positional = c.inputs;
        o.outputs = c.outputs;
        o.anaglyph = c.anaglyph;
        o.quality = c.quality;
        if (i == 0) o.codec = "ffv1";
        std::string message;
        Exit code = Exit::ok;
        try {
            run_converge(o, Tuning::defaults(), std::nullopt);
        } catch (const Error &e) {
            code = e.code();
            message = e.what();
        }
        SCOPED_TRACE(message);
        EXPECT_EQ(code, c.code);
        EXPECT_NE(message.find(c.says), std::string::npos);
        EXPECT_EQ(dir.files(), before);
    }
    // One video of the two says which is missing.
    ConvergeOptions lone;
    lone.input.right = take;
    lone.outputs = {dir / "out.mkv"};
    try {
        run_converge(lone, Tuning::defaults(), std::nullopt);
        ADD_FAILURE() << "--right alone ran";
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), Exit::usage);
        EXPECT_NE(std::string(e.what()).find("--left is missing"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace parvex::cli
