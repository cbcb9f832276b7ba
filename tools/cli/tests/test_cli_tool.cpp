// The parvex executable, run as a user runs it, on rendered stereo scenes and
// calibration files: its printed results against the library's own, its JSON
// fields, its pictures and its exit codes.
#include "measure/analysis.h"
#include "measure/take.h"
#include "report/errors.h"
#include "calib/calibration.h"
#include "chessboard.h"
#include "files.h"
#include "input/frames.h"
#include "input/image.h"
#include "output/output.h"

#include "parvex.h"
#include "scene.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>

namespace parvex::cli {
namespace {

// Every number of a JSON output, however deep, is written as the shortest
// text of its single-precision value.
void expect_shortest_numbers(const nlohmann::json &j, const std::string &at = "") {
    if (j.is_structured()) {
        for (auto it = j.begin(); it != j.end(); ++it)
            expect_shortest_numbers(*it, at + "/" + (j.is_object() ? it.key() : ""));
    } else if (j.is_number_float()) {
        EXPECT_EQ(j.get<double>(), shortest_double(j.get<float>())) << at;
    }
}

using nlohmann::json;
using testing::run_tool;
using testing::TempDir;

constexpr uint32_t kW = 320, kH = 240;

Gray plane(const std::vector<uint8_t> &pixels, uint32_t w, uint32_t h) {
    Gray g(w, h);
    g.pixels = pixels;
    return g;
}

// What the library itself reports for `frames` pairs run one after another
// on one context configured with `projections`.
struct Reference {
    uint32_t state;
    float shift, ratio;
    uint32_t key_points, disparities;
};

std::vector<Reference> library_results(const std::vector<std::pair<Gray, Gray>> &frames, const float *left_p,
                                       const float *right_p, bool full_height = true) {
    s3d_context_t *ctx = nullptr;
    EXPECT_EQ(s3d_create(&ctx), S3D_SUCCESS);
    const s3d_config_t config{frames[0].first.width, frames[0].first.height, full_height ? 1u : 0u, left_p, right_p};
    EXPECT_EQ(s3d_config(ctx, &config), S3D_SUCCESS);
    std::vector<Reference> out;
    for (const auto &[l, r] : frames) {
        Reference ref{};
        EXPECT_EQ(s3d_run_convergence(ctx, l.pixels.data(), l.width, r.pixels.data(), r.width, &ref.state,
                                      &ref.shift, &ref.ratio),
                  S3D_SUCCESS);
        const size_t n = static_cast<size_t>(ctx->analysis_width) * ctx->analysis_height;
        for (size_t i = 0; i < n; ++i) ref.key_points += ctx->key_point_map[i] != 0;
        // The collection rebuilt on the run's planes: its histogram counts
        // every collected disparity.
        s3d_get_disparity_vectors(ctx, ctx->left_analysis, ctx->right_rectified);
        for (uint32_t b = 0; b < ctx->histogram_bins; ++b) ref.disparities += ctx->histogram[b];
        out.push_back(ref);
    }
    s3d_destroy(ctx);
    return out;
}

void expect_same(const json &frame, const Reference &ref) {
    EXPECT_EQ(frame.at("state_code").get<uint32_t>(), ref.state);
    EXPECT_EQ(frame.at("shift_px").get<float>(), ref.shift);
    EXPECT_EQ(frame.at("depth_ratio").get<float>(), ref.ratio);
    EXPECT_EQ(frame.at("key_points").get<uint32_t>(), ref.key_points);
    EXPECT_EQ(frame.at("disparities").get<uint32_t>(), ref.disparities);
}

// A rendered scene with a turned right camera, written as files, with its
// calibration in the three accepted forms.
class Scene : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        layout_ = new scene::Layout(scene::demo_layout(kW, kH));
        scene_ = new scene::Scene(scene::render(*layout_));
    }
    static void TearDownTestSuite() {
        delete scene_;
        delete layout_;
    }

    void SetUp() override {
        left_ = plane(scene_->left, kW, kH);
        right_ = plane(scene_->right, kW, kH);
        testing::write_file(dir_ / "left.pgm", testing::encode_pgm(left_));
        testing::write_file(dir_ / "right.png", testing::encode_png(kW, kH, 1, 8, right_.pixels));
        // Side by side, as a colour PNG with R = G = B (so luma is exact).
        std::vector<uint8_t> rgb;
        for (uint32_t y = 0; y < kH; ++y)
            for (const Gray *g : {&left_, &right_})
                for (uint32_t x = 0; x < kW; ++x) rgb.insert(rgb.end(), 3, g->at(x, y));
        testing::write_file(dir_ / "sbs.png", testing::encode_png(2 * kW, kH, 3, 8, rgb));

        // The scene's cameras in corner-origin pixels: K with the principal
        // point at pixel (w >> 1, h >> 1).
        const double F = scene_->focal, cx = kW >> 1, cy = kH >> 1;
        const auto R = scene::rotation_matrix(layout_->rotation);
        std::ostringstream k, r;
        k.precision(17);
        r.precision(17);
        k << "[[" << F << ", 0, " << cx << "], [0, " << F << ", " << cy << "], [0, 0, 1]]";
        r << "[[" << R[0] << ", " << R[1] << ", " << R[2] << "], [" << R[3] << ", " << R[4] << ", " << R[5]
          << "], [" << R[6] << ", " << R[7] << ", " << R[8] << "]]";
        // The right camera's centre at (baseline, 0, 0): T = -R C.
        std::ostringstream t;
        t.precision(17);
        const double b = layout_->baseline;
        t << -b * R[0] << ", " << -b * R[3] << ", " << -b * R[6];
        testing::write_file(dir_ / "krt.json", "{\"K1\": " + k.str() + ", \"K2\": " + k.str() + ", \"R\": " + r.str() +
                                                   ", \"T\": [" + t.str() + "], \"image_size\": [320, 240]}");
        std::ostringstream m, rr;
        m.precision(17);
        rr.precision(17);
        m << "   rows: 3\n   cols: 3\n   dt: d\n   data: [ " << F << ", 0., " << cx << ", 0., " << F << ",\n       "
          << cy << ", 0., 0., 1. ]\n";
        rr << "   rows: 3\n   cols: 3\n   dt: d\n   data: [ " << R[0] << ", " << R[1] << ", " << R[2] << ", " << R[3]
           << ",\n       " << R[4] << ", " << R[5] << ", " << R[6] << ", " << R[7] << ", " << R[8] << " ]\n";
        const std::string d = "   rows: 1\n   cols: 5\n   dt: d\n   data: [ 0., 0., 0., 0., 0. ]\n";
        testing::write_file(dir_ / "intrinsics.yml", "%YAML:1.0\n---\nM1: !!opencv-matrix\n" + m.str() +
                                                         "D1: !!opencv-matrix\n" + d + "M2: !!opencv-matrix\n" +
                                                         m.str() + "D2: !!opencv-matrix\n" + d);
        testing::write_file(dir_ / "extrinsics.yml", "%YAML:1.0\n---\nR: !!opencv-matrix\n" + rr.str() +
                                                         "T: !!opencv-matrix\n   rows: 3\n   cols: 1\n   dt: d\n"
                                                         "   data: [ " + t.str() + " ]\n");
    }

    json analyze_json(std::vector<std::string> args) {
        args.insert(args.begin(), "analyze");
        args.push_back("--json");
        const auto run = run_tool(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return json::parse(run.out);
    }

    // The library's results for the tool's conversion of the same files.
    std::vector<Reference> reference_for(const std::vector<std::string> &calibration, int frames,
                                         bool full_height = true) {
        float lp[12], rp[12];
        if (calibration.empty()) {
            library_projections(nullptr, kW, kH, full_height, lp, rp);
        } else {
            const Calibration cal = load_calibration(calibration);
            library_projections(&cal, kW, kH, full_height, lp, rp);
        }
        return library_results(std::vector<std::pair<Gray, Gray>>(static_cast<size_t>(frames), {left_, right_}), lp,
                               rp, full_height);
    }

    static scene::Layout *layout_;
    static scene::Scene *scene_;
    TempDir dir_;
    Gray left_, right_;
};

scene::Layout *Scene::layout_ = nullptr;
scene::Scene *Scene::scene_ = nullptr;

TEST_F(Scene, AnalyzePrintsWhatTheLibraryComputes) {
    struct Case {
        const char *name;
        std::vector<std::string> calibration;
        bool full_height;
    };
    const std::vector<Case> cases = {
        {"rectified", {}, true},
        {"JSON K, R, T", {dir_ / "krt.json"}, true},
        {"OpenCV YAML", {dir_ / "intrinsics.yml", dir_ / "extrinsics.yml"}, true},
        {"JSON K, R, T at half height", {dir_ / "krt.json"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The library's own extents, chosen by hand, reproduce its results.
        std::vector<std::string> args = {dir_ / "left.pgm", dir_ / "right.png", "--frames", "3", "--search-neg", "30",
                                         "--search-pos", "0"};
        if (!c.full_height) args.push_back("--half-height");
        for (const auto &file : c.calibration) {
            // Options first: the images after --calib stay images.
            args.insert(args.begin(), file);
            args.insert(args.begin(), "--calib");
        }
        const json out = analyze_json(args);
        const auto ref = reference_for(c.calibration, 3, c.full_height);
        ASSERT_EQ(out.at("frames").size(), 3u);
        for (size_t i = 0; i < 3; ++i) expect_same(out["frames"][i], ref[i]);
        expect_same(out, ref[2]);
        if (!c.calibration.empty()) {
            // The turned camera is undone, and the shift is the one the
            // scene's planes predict.
            EXPECT_LE(std::fabs(out["shift_px"].get<double>() - scene_->expected_shift(0.5)), 0.5);
        }
    }

    // A baseline that puts the right camera on the left: the same results
    // (T does not enter the homography), and one line of warning.
    std::string swapped = testing::read_file(dir_ / "krt.json");
    swapped.replace(swapped.find("\"T\": [-"), 7, "\"T\": [");
    testing::write_file(dir_ / "swapped.json", swapped);
    const auto run = run_tool({"analyze", "--calib", dir_ / "swapped.json", dir_ / "left.pgm", dir_ / "right.png", "--json",
                               "--search-neg", "30", "--search-pos", "0"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    expect_same(json::parse(run.out), reference_for({dir_ / "krt.json"}, 1)[0]);
    EXPECT_EQ(run.err.rfind("parvex: warning: " + dir_ / "swapped.json: field \"T\" puts the right camera to the left", 0), 0u)
        << run.err;
    EXPECT_NE(run.err.find("the views or the calibration's direction may be swapped"), std::string::npos);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST_F(Scene, LensDistortionIsCorrectedBeforeAnalysis) {
    // The scene's cameras, with the nearest plane far from the centre where
    // the lenses shrink its disparities most.
    scene::Layout layout = *layout_;
    layout.layers.erase(layout.layers.begin() + 1); // background and nearest
    layout.layers[1].disparity = -24.0;
    layout.layers[1].left = 0.7;
    layout.layers[1].right = 0.97;
    const scene::Scene pinhole = scene::render(layout);
    const double k1 = -0.25, k2 = 0.05;
    const cv::Matx33d K(pinhole.focal, 0, kW >> 1, 0, pinhole.focal, kH >> 1, 0, 0, 1);
    const cv::Mat D = (cv::Mat_<double>(1, 5) << k1, k2, 0, 0, 0);
    const Gray left = plane(pinhole.left, kW, kH), right = plane(pinhole.right, kW, kH);
    testing::write_file(dir_ / "left-pinhole.pgm", testing::encode_pgm(left));
    testing::write_file(dir_ / "right-pinhole.pgm", testing::encode_pgm(right));
    testing::write_file(dir_ / "left-lens.pgm", testing::encode_pgm(testing::distort(left, K, D)));
    testing::write_file(dir_ / "right-lens.pgm", testing::encode_pgm(testing::distort(right, K, D)));
    std::string lens = testing::read_file(dir_ / "krt.json");
    std::ostringstream d;
    d.precision(17);
    d << "{\"D1\": [" << k1 << ", " << k2 << ", 0, 0, 0], \"D2\": [" << k1 << ", " << k2 << ", 0, 0, 0], ";
    lens.replace(0, 1, d.str());
    testing::write_file(dir_ / "lens.json", lens);

    auto kept = [](const json &j) { return std::make_pair(j["kept_min_px"].get<double>(), j["kept_max_px"].get<double>()); };
    const auto truth = kept(analyze_json({"--calib", dir_ / "krt.json", dir_ / "left-pinhole.pgm", dir_ / "right-pinhole.pgm"}));
    const auto corrected = kept(analyze_json({"--calib", dir_ / "lens.json", dir_ / "left-lens.pgm", dir_ / "right-lens.pgm"}));
    const auto run = run_tool({"analyze", "--calib", dir_ / "lens.json", "--no-undistort", dir_ / "left-lens.pgm",
                               dir_ / "right-lens.pgm", "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto uncorrected = kept(json::parse(run.out));
    EXPECT_NE(run.err.find("\"D1\" is not corrected (--no-undistort)"), std::string::npos) << run.err;
    EXPECT_LE(std::fabs(corrected.first - truth.first), 0.5) << corrected.first << " vs " << truth.first;
    EXPECT_LE(std::fabs(corrected.second - truth.second), 0.5) << corrected.second << " vs " << truth.second;
    EXPECT_GT(std::max(std::fabs(uncorrected.first - truth.first), std::fabs(uncorrected.second - truth.second)), 0.5)
        << uncorrected.first << ", " << uncorrected.second << " vs " << truth.first << ", " << truth.second;
}

// The pictures' histograms and key points are those of the run: the same
// stages chained by hand on a second context, with the histogram copied
// between collection and estimate, give the same counts, and the positions
// the pictures draw hold exactly the collected disparities.
TEST_F(Scene, PictureDetailIsWhatTheRunCollected) {
    for (bool full_height : {true, false}) {
        SCOPED_TRACE(full_height ? "full height" : "half height");
        Tuning tuning = Tuning::defaults();
        tuning.full_height = full_height;
        tuning.window = s3d_window_t{40, 30, 200, 150};
        Analyzer analyzer(kW, kH, tuning, static_cast<const Calibration *>(nullptr));
        FrameDetail detail;
        analyzer.run(left_, right_);
        const FrameResult r = analyzer.run(left_, right_, &detail);

        float lp[12], rp[12];
        library_projections(nullptr, kW, kH, full_height, lp, rp);
        s3d_context_t *ctx = nullptr;
        ASSERT_EQ(s3d_create(&ctx), S3D_SUCCESS);
        const s3d_config_t config{kW, kH, full_height ? 1u : 0u, lp, rp};
        ASSERT_EQ(s3d_config(ctx, &config), S3D_SUCCESS);
        ASSERT_EQ(s3d_set_active_analysis_window(ctx, &*tuning.window), S3D_SUCCESS);
        std::vector<uint16_t> collected, kept;
        for (int frame = 0; frame < 2; ++frame) {
            const uint32_t W = ctx->analysis_width, H = ctx->analysis_height;
            if (full_height) {
                std::copy(left_.pixels.begin(), left_.pixels.end(), ctx->left_analysis);
                std::copy(right_.pixels.begin(), right_.pixels.end(), ctx->right_analysis);
            } else {
                ASSERT_EQ(s3d_subsample_image(left_.pixels.data(), ctx->left_analysis, kW, kH, kW, W, H), S3D_SUCCESS);
                ASSERT_EQ(s3d_subsample_image(right_.pixels.data(), ctx->right_analysis, kW, kH, kW, W, H), S3D_SUCCESS);
            }
            s3d_corr_analysis_img(ctx->right_analysis, W, H, ctx->lookup_x, ctx->lookup_y, ctx->right_rectified);
            s3d_get_key_points(ctx, ctx->left_analysis, &ctx->edge_map);
            s3d_prune_key_points(ctx, &ctx->edge_map);
            s3d_get_disparity_vectors(ctx, ctx->left_analysis, ctx->right_rectified);
            collected.assign(ctx->histogram, ctx->histogram + ctx->histogram_bins);
            s3d_process_disparity(ctx);
            kept.assign(ctx->histogram, ctx->histogram + ctx->histogram_bins);
        }
        EXPECT_EQ(detail.collected, collected);
        EXPECT_EQ(detail.kept, kept);
        EXPECT_EQ(r.shift_px, ctx->shift / 8.0f);
        EXPECT_EQ(r.state, ctx->range_state);

        // Every drawn key point lies in the window, and their disparities
        // histogram exactly into the collected counts.
        std::vector<uint16_t> from_points(collected.size(), 0);
        const int32_t lo = -static_cast<int32_t>(ctx->search_range_neg) * 8;
        for (const KeyPoint &p : detail.points) {
            EXPECT_GE(p.x, 40u);
            EXPECT_LT(p.x, 240u);
            ++from_points[static_cast<size_t>(p.disparity - lo)];
        }
        EXPECT_EQ(from_points, collected);
        EXPECT_EQ(r.disparities, detail.points.size());
        EXPECT_GT(r.disparities, 100u);
        s3d_destroy(ctx);
    }
}

// A frame's counts come from what the run leaves in the context; matching
// every key point again (as the pictures do) finds exactly as many, and as
// many at the search limits, frame after frame, also when a frame collects
// fewer than the one before.
TEST_F(Scene, CountsAreThoseOfMatchingEveryKeyPointAgain) {
    Gray left_half = left_, right_half = right_;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW / 2; ++x) left_half.at(x, y) = right_half.at(x, y) = 128;
    const std::vector<std::pair<const Gray *, const Gray *>> frames = {
        {&left_, &right_}, {&left_half, &right_half}, {&left_, &right_}};
    struct Case {
        const char *name;
        bool full_height;
        std::optional<s3d_window_t> window;
        uint16_t neg, pos;
    };
    const Case cases[] = {{"defaults", true, std::nullopt, 30, 0},
                          {"half height, window", false, s3d_window_t{40, 30, 200, 150}, 30, 0},
                          {"narrow: matches at the limits", true, std::nullopt, 4, 1},
                          {"wide", true, std::nullopt, 60, 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tuning tuning = Tuning::defaults();
        tuning.full_height = c.full_height;
        tuning.window = c.window;
        tuning.search_neg = c.neg;
        tuning.search_pos = c.pos;
        Analyzer pictures(kW, kH, tuning, static_cast<const Calibration *>(nullptr));
        Analyzer plain(kW, kH, tuning, static_cast<const Calibration *>(nullptr));
        uint32_t at_limits = 0;
        for (const auto &[l, r] : frames) {
            FrameDetail detail;
            const FrameResult with = pictures.run(*l, *r, &detail);
            const FrameResult without = plain.run(*l, *r);
            uint32_t at_limit = 0;
            for (const KeyPoint &p : detail.points) at_limit += at_search_limit(p.disparity, c.neg, c.pos);
            EXPECT_EQ(with.disparities, detail.points.size());
            EXPECT_EQ(with.at_limit, at_limit);
            EXPECT_EQ(without.disparities, with.disparities);
            EXPECT_EQ(without.at_limit, with.at_limit);
            EXPECT_EQ(without.key_points, with.key_points);
            EXPECT_EQ(without.shift_px, with.shift_px);
            at_limits += at_limit;
        }
        if (c.neg == 4) {
            EXPECT_GT(at_limits, 0u);
        }
    }
}

// A take measures its pairs as the analyser does, after --swap; its checks
// see each pair as measured, and a check that fails ends the take with its
// error.
TEST_F(Scene, ATakeIsTheAnalyserBehindItsChecks) {
    struct Watch : TakeCheck {
        Gray first_left;
        std::vector<float> shifts;
        void first_pair(const StereoPair &p, const Take &) override { first_left = p.left; }
        void after_frame(const StereoPair &, const FrameResult &r, const Take &) override {
            shifts.push_back(r.shift_px);
            if (shifts.size() == 3) throw Error(Exit::bad_image, "third frame refused");
        }
    };
    auto exit_of = [](auto f) {
        try {
            f();
        } catch (const Error &e) {
            return e.code();
        }
        return Exit::ok;
    };
    TakeOptions options;
    options.align.swap = true;
    options.warn = false;
    options.watch_every = 4;
    Take take(options);
    auto watch = std::make_unique<Watch>();
    Watch &seen = *watch;
    take.add_check(std::move(watch));
    Analyzer reference(kW, kH, Tuning::defaults(), static_cast<const Calibration *>(nullptr));
    reference.watch_scene(4);
    for (int frame = 1; frame <= 3; ++frame) {
        StereoPair pair;
        pair.left = left_;
        pair.right = right_;
        if (frame < 3) {
            EXPECT_EQ(take.add(pair).shift_px, reference.run(right_, left_).shift_px);
        } else {
            EXPECT_EQ(exit_of([&] { take.add(pair); }), Exit::bad_image);
        }
        EXPECT_EQ(pair.left.pixels, right_.pixels) << "the views are measured exchanged";
    }
    EXPECT_EQ(seen.first_left.pixels, right_.pixels);
    EXPECT_EQ(seen.shifts.size(), 3u);
    EXPECT_EQ(take.frames(), 3u);
    // A pair of another size than the first is refused.
    StereoPair small;
    small.left = small.right = Gray(kW / 2, kH);
    EXPECT_EQ(exit_of([&] { take.add(small); }), Exit::size_mismatch);
}

// Both views in one frame: the full-size layouts give exactly the pair's
// results; the squeezed ones (every two columns or rows averaged) lose half
// the resolution across the squeeze yet still measure the scene's shift.
TEST_F(Scene, LayoutsHoldingBothViews) {
    float lp[12], rp[12];
    const Calibration cal = load_calibration({dir_ / "krt.json"});
    library_projections(&cal, kW, kH, true, lp, rp);
    const Reference pair = library_results({{left_, right_}}, lp, rp)[0];
    struct Case {
        const char *layout;
        uint32_t w, h;
        bool exact;
    };
    for (const Case c : {Case{"sbs", 2 * kW, kH, true}, Case{"tb", kW, 2 * kH, true}, Case{"sbs-half", kW, kH, false},
                         Case{"tb-half", kW, kH, false}}) {
        SCOPED_TRACE(c.layout);
        const Layout layout = parse_layout(c.layout);
        const bool across = layout == Layout::sbs || layout == Layout::sbs_half;
        const bool squeezed = !c.exact;
        Gray frame(c.w, c.h);
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x) {
                const bool second = across ? x >= c.w / 2 : y >= c.h / 2;
                const Gray &view = second ? right_ : left_;
                uint32_t vx = across && second ? x - c.w / 2 : x, vy = !across && second ? y - c.h / 2 : y;
                if (!squeezed) {
                    frame.at(x, y) = view.at(vx, vy);
                } else if (across) {
                    frame.at(x, y) = static_cast<uint8_t>((view.at(2 * vx, vy) + view.at(2 * vx + 1, vy) + 1) / 2);
                } else {
                    frame.at(x, y) = static_cast<uint8_t>((view.at(vx, 2 * vy) + view.at(vx, 2 * vy + 1) + 1) / 2);
                }
            }
        testing::write_file(dir_ / "frame.pgm", testing::encode_pgm(frame));
        const json out = analyze_json(
            {"--calib", dir_ / "krt.json", "--layout", c.layout, dir_ / "frame.pgm", "--search-neg", "30"});
        if (c.exact) {
            expect_same(out, pair);
        } else {
            Gray l, r;
            split_views(frame, layout, l, r, "frame");
            expect_same(out, library_results({{l, r}}, lp, rp)[0]);
            EXPECT_LE(std::fabs(out["shift_px"].get<double>() - scene_->expected_shift(0.5)), 0.5);
        }
        EXPECT_EQ(out["input"]["width"], kW);
        EXPECT_EQ(out["input"]["height"], kH);
    }
    // One image per layout, and --sbs is --layout sbs.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"analyze", "--layout", "tb", dir_ / "left.pgm", dir_ / "right.png"},
             {"analyze", "--layout", "sbs-half"},
             {"analyze", "--layout", "tb", "--sbs", dir_ / "sbs.png"},
             {"analyze", "--layout", "top-bottom", dir_ / "sbs.png"}}) {
        const auto run = run_tool(args);
        EXPECT_EQ(run.exit_code, 2) << args[2];
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    const json alias = analyze_json({"--layout", "sbs", dir_ / "sbs.png"});
    EXPECT_EQ(alias["shift_px"], analyze_json({"--sbs", dir_ / "sbs.png"})["shift_px"]);
}

TEST_F(Scene, PicturesAndInputFormsLeaveTheResultsAlone) {
    const json plain = analyze_json({dir_ / "left.pgm", dir_ / "right.png", "--frames", "2"});
    const json pictures = analyze_json({"--sbs", dir_ / "sbs.png", "--frames", "2", "--overlay", dir_ / "o.png",
                                        "--anaglyph", dir_ / "a.png", "--histogram", dir_ / "h.svg"});
    EXPECT_EQ(plain["frames"], pictures["frames"]);
    const auto o = testing::png_size(dir_ / "o.png");
    EXPECT_EQ(o.width, kW);
    EXPECT_EQ(o.height, kH);
    const auto a = testing::png_size(dir_ / "a.png");
    EXPECT_EQ(a.width, kW);
    EXPECT_EQ(a.height, 2 * kH);
    const auto h = testing::svg_size(dir_ / "h.svg");
    EXPECT_EQ(h.width, 960u);
    EXPECT_EQ(h.height, 560u);

    // Tuning reaches the library: the same settings on a direct run.
    const json tuned = analyze_json({dir_ / "left.pgm", dir_ / "right.png", "--half-height", "--effect", "0.25",
                                     "--lpf-weight", "0.5", "--angle-of-view", "40.0", "--angular-disparity", "1.5",
                                     "--window", "16,20,280,200", "--search-neg", "28", "--search-pos", "2",
                                     "--frames", "2"});
    float lp[12], rp[12];
    library_projections(nullptr, kW, kH, false, lp, rp);
    s3d_context_t *ctx = nullptr;
    ASSERT_EQ(s3d_create(&ctx), S3D_SUCCESS);
    const s3d_params_t saved = s3d_default_params;
    s3d_default_params.search_range_neg = 28;
    s3d_default_params.search_range_pos = 2;
    const s3d_config_t config{kW, kH, 0, lp, rp};
    ASSERT_EQ(s3d_config(ctx, &config), S3D_SUCCESS);
    s3d_default_params = saved;
    s3d_adjust_3d_effect(ctx, 0.25f);
    s3d_set_convergence_lpf_weight(ctx, 0.5f);
    s3d_set_display_angle_of_view(ctx, 40);
    s3d_set_acceptable_angular_disparity(ctx, 1.5f);
    const s3d_window_t window{16, 20, 280, 200};
    s3d_set_active_analysis_window(ctx, &window);
    for (int i = 0; i < 2; ++i) {
        uint32_t state = 0;
        float shift = 0, ratio = 0;
        ASSERT_EQ(s3d_run_convergence(ctx, left_.pixels.data(), kW, right_.pixels.data(), kW, &state, &shift, &ratio),
                  S3D_SUCCESS);
        EXPECT_EQ(tuned["frames"][i]["shift_px"].get<float>(), shift);
        EXPECT_EQ(tuned["frames"][i]["depth_ratio"].get<float>(), ratio);
        EXPECT_EQ(tuned["frames"][i]["state_code"].get<uint32_t>(), state);
        EXPECT_EQ(tuned["frames"][i]["comfort_limit_px"].get<double>(), s3d_get_max_disparity(ctx) / 8.0);
    }
    EXPECT_EQ(tuned["settings"]["analysis_height"], kH / 2);
    s3d_destroy(ctx);
}

TEST_F(Scene, JsonFieldsAreStable) {
    const json out = analyze_json({dir_ / "left.pgm", dir_ / "right.png"});
    const std::vector<std::string> frame_fields = {
        "at_limit_fraction", "comfort_limit_pct", "comfort_limit_px", "depth_ratio",   "disparities",
        "frame",             "kept_max_pct",      "kept_max_px",      "kept_min_pct",  "kept_min_px",
        "key_points",        "range_pct",         "range_px",         "resurveyed",    "search_neg_px",
        "search_pos_px",     "shift_pct",         "shift_px",         "state",         "state_code",
        "time_s",            "verdict"};
    // Disparities also as a percentage of the image width.
    const double width = out["input"]["width"].get<double>();
    for (const char *name : {"kept_min", "kept_max", "range", "shift", "comfort_limit"})
        EXPECT_EQ(out[std::string(name) + "_pct"].get<float>(),
                  static_cast<float>(100.0 * out[std::string(name) + "_px"].get<double>() / width))
            << name;
    auto keys = [](const json &j) {
        std::vector<std::string> k;
        for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
        return k;
    };
    std::vector<std::string> top = frame_fields;
    top.insert(top.end(), {"alignment", "frames", "input", "settings"});
    std::sort(top.begin(), top.end());
    EXPECT_EQ(keys(out), top);
    EXPECT_EQ(keys(out["frames"][0]), frame_fields);
    EXPECT_EQ(keys(out["input"]), (std::vector<std::string>{"calibration", "height", "left", "right", "width"}));
    EXPECT_EQ(keys(out["settings"]),
              (std::vector<std::string>{"analysed_window", "analysis_height", "analysis_width", "angle_of_view",
                                        "angular_disparity", "brightness_match", "display_distance", "effect", "full_height",
                                        "lpf_weight", "preprocess", "search", "search_neg", "search_pos", "survey",
                                        "window"}));
    EXPECT_EQ(keys(out["settings"]["survey"]), (std::vector<std::string>{"clamped", "found", "high_px", "low_px",
                                                                         "matches", "method", "surveys", "widened"}));
    for (const char *rect : {"window", "analysed_window"})
        EXPECT_EQ(keys(out["settings"][rect]), (std::vector<std::string>{"height", "width", "x", "y"}));
    EXPECT_TRUE(out["state"].is_string());
    EXPECT_TRUE(out["verdict"].is_string());
    EXPECT_TRUE(out["shift_px"].is_number());
    EXPECT_TRUE(out["range_px"].is_number());
    EXPECT_TRUE(out["at_limit_fraction"].is_number());
    EXPECT_TRUE(out["resurveyed"].is_boolean());
    EXPECT_EQ(out["settings"]["angle_of_view"], s3d_default_params.display_angle_of_view);
    EXPECT_EQ(out["settings"]["search"], "auto");
    EXPECT_EQ(out["settings"]["preprocess"], "none");
    EXPECT_EQ(out["settings"]["survey"]["method"], "wide search");
    // The extents in the settings are those of the first frame.
    EXPECT_EQ(out["settings"]["search_neg"], out["frames"][0]["search_neg_px"]);
    EXPECT_EQ(out["settings"]["search_pos"], out["frames"][0]["search_pos_px"]);
    // The analysed window: the window less the bands the scan area drops
    // (search_neg + 3 columns on the left, search_pos + 4 on the right, but
    // key points never lie in the last seven) and the rows it never visits.
    const uint32_t N = out["search_neg_px"], P = out["search_pos_px"];
    const json &a = out["settings"]["analysed_window"];
    EXPECT_EQ(a["x"], N + 3);
    EXPECT_EQ(a["width"], std::min(kW - P - 4, kW - 8) - (N + 3) + 1);
    EXPECT_EQ(a["y"], 3);
    EXPECT_EQ(a["height"], kH - 6 - 3 + 1);
    const std::vector<std::string> misalignment_fields = {"correspondences", "residual_px",        "roll_deg",
                                                          "rows_apart_px",   "scale_ratio",        "tracked",
                                                          "vertical_offset_px"};
    std::vector<std::string> alignment_fields = misalignment_fields;
    alignment_fields.insert(alignment_fields.end(), {"before", "rectification", "rotation"});
    std::sort(alignment_fields.begin(), alignment_fields.end());
    EXPECT_EQ(keys(out["alignment"]), alignment_fields);
    EXPECT_EQ(out["alignment"]["rectification"], "none");
    EXPECT_TRUE(out["alignment"]["vertical_offset_px"].is_number());
    EXPECT_TRUE(out["alignment"]["correspondences"].is_number_unsigned());
    EXPECT_TRUE(out["alignment"]["rotation"].is_null());
    EXPECT_TRUE(out["alignment"]["before"].is_null());
    const json aligned = analyze_json({dir_ / "left.pgm", dir_ / "right.png", "--auto-align"});
    EXPECT_EQ(aligned["alignment"]["rectification"], "auto-align");
    EXPECT_EQ(keys(aligned["alignment"]["rotation"]),
              (std::vector<std::string>{"correspondences", "focal_px", "fov_deg", "pitch_deg", "residual_px",
                                        "roll_deg", "yaw_deg"}));
    EXPECT_EQ(keys(aligned["alignment"]["before"]), misalignment_fields);
    EXPECT_TRUE(aligned["input"]["calibration"].is_null());
    expect_shortest_numbers(aligned);
    expect_shortest_numbers(out);

    // File names that are not UTF-8 are echoed with the bad bytes replaced.
    testing::write_file(dir_ / "left-\xff.pgm", testing::encode_pgm(left_));
    const json latin = analyze_json({dir_ / "left-\xff.pgm", dir_ / "right.png"});
    EXPECT_EQ(latin["input"]["left"], dir_ / "left-\xef\xbf\xbd.pgm");
    EXPECT_EQ(latin["shift_px"], out["shift_px"]);

    // A frame without key points: the library's no-data case, with nulls,
    // and the extents it fell back to when the survey found nothing.
    testing::write_file(dir_ / "flat.pgm", testing::encode_pgm(Gray(kW, kH, 90)));
    const json flat = analyze_json({dir_ / "flat.pgm", dir_ / "flat.pgm", "--equalize"});
    EXPECT_EQ(flat["state"], "EXCEEDED");
    EXPECT_EQ(flat["verdict"], "no data");
    EXPECT_EQ(flat["depth_ratio"].get<float>(), -1.0f);
    EXPECT_TRUE(flat["range_px"].is_null());
    EXPECT_TRUE(flat["kept_min_px"].is_null());
    EXPECT_EQ(flat["disparities"], 0);
    EXPECT_EQ(flat["at_limit_fraction"], 0.0);
    EXPECT_EQ(flat["settings"]["survey"]["found"], false);
    EXPECT_TRUE(flat["settings"]["survey"]["low_px"].is_null());
    EXPECT_EQ(flat["search_neg_px"], s3d_default_params.search_range_neg);
    EXPECT_EQ(flat["search_pos_px"], s3d_default_params.search_range_pos);
    EXPECT_EQ(flat["settings"]["preprocess"], "clahe");
    // Extents chosen by hand: no survey.
    const json manual = analyze_json({dir_ / "left.pgm", dir_ / "right.png", "--search-neg", "40"});
    EXPECT_EQ(manual["settings"]["search"], "manual");
    EXPECT_TRUE(manual["settings"]["survey"].is_null());
    EXPECT_EQ(manual["search_neg_px"], 40);
    EXPECT_EQ(manual["search_pos_px"], 0);
    EXPECT_TRUE(flat["alignment"]["vertical_offset_px"].is_null());
    EXPECT_TRUE(flat["alignment"]["roll_deg"].is_null());
    EXPECT_EQ(flat["alignment"]["correspondences"], 0);
}

TEST_F(Scene, SequenceFromAFolderAndFromAStream) {
    // Three frames: the scene, the scene with its planes nearer, the scene again.
    scene::Layout nearer = *layout_;
    for (auto &layer : nearer.layers) layer.disparity -= 3.0;
    const scene::Scene second = scene::render(nearer);
    const std::vector<std::pair<Gray, Gray>> frames = {
        {left_, right_}, {plane(second.left, kW, kH), plane(second.right, kW, kH)}, {left_, right_}};
    TempDir folder;
    std::string raw, raw_sbs;
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        testing::write_file(folder / ("left_" + n + ".pgm"), testing::encode_pgm(frames[i].first));
        testing::write_file(folder / ("right_" + n + ".pgm"), testing::encode_pgm(frames[i].second));
        raw.append(frames[i].first.pixels.begin(), frames[i].first.pixels.end());
        raw.append(frames[i].second.pixels.begin(), frames[i].second.pixels.end());
        for (uint32_t y = 0; y < kH; ++y) {
            raw_sbs.append(frames[i].first.pixels.begin() + y * kW, frames[i].first.pixels.begin() + (y + 1) * kW);
            raw_sbs.append(frames[i].second.pixels.begin() + y * kW, frames[i].second.pixels.begin() + (y + 1) * kW);
        }
    }
    testing::write_file(dir_ / "frames.raw", raw);
    testing::write_file(dir_ / "sbs.raw", raw_sbs);
    float lp[12], rp[12];
    library_projections(nullptr, kW, kH, true, lp, rp);
    const auto ref = library_results(frames, lp, rp);

    const auto csv = run_tool({"sequence", folder.path(), "--plot", dir_ / "plot.png", "--search", "default"});
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    std::istringstream lines(csv.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "frame,state,state_code,shift_px,depth_ratio,comfort_limit_px,range_px,key_points,disparities,"
                    "at_limit_fraction,search_neg_px,search_pos_px,verdict,time_s,kept_min_px,kept_max_px,"
                    "kept_min_pct,kept_max_pct,range_pct,shift_pct,comfort_limit_pct,input");
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> csv_lines;
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(std::getline(lines, line));
        csv_lines.push_back(line);
        std::vector<std::string> &cells = rows.emplace_back();
        std::stringstream cs(line);
        for (std::string cell; std::getline(cs, cell, ',');) cells.push_back(cell);
        ASSERT_GE(cells.size(), 13u) << line; // the quoted verdict holds commas
        EXPECT_EQ(cells[10], "30");
        EXPECT_EQ(cells[11], "0");
        EXPECT_EQ(cells[0], std::to_string(i + 1));
        EXPECT_EQ(std::stoul(cells[2]), ref[i].state);
        EXPECT_EQ(std::strtof(cells[3].c_str(), nullptr), ref[i].shift);
        EXPECT_EQ(std::strtof(cells[4].c_str(), nullptr), ref[i].ratio);
        EXPECT_EQ(std::stoul(cells[7]), ref[i].key_points);
        EXPECT_EQ(std::stoul(cells[8]), ref[i].disparities);
    }
    EXPECT_FALSE(std::getline(lines, line));
    const auto p = testing::png_size(dir_ / "plot.png");
    EXPECT_EQ(p.width, 1000u);
    EXPECT_EQ(p.height, 560u);

    for (const auto &[file, extra] : std::vector<std::pair<std::string, std::string>>{
             {dir_ / "frames.raw", ""}, {dir_ / "sbs.raw", "--sbs"}}) {
        SCOPED_TRACE(file);
        std::vector<std::string> args = {"sequence", "--raw", extra.empty() ? "320x240" : "640x240", "--json",
                                         "--search-neg", "30"};
        if (!extra.empty()) args.push_back(extra);
        const auto run = run_tool(args, file); // frames on standard input
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::istringstream jl(run.out);
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(std::getline(jl, line));
            const json frame = json::parse(line);
            expect_same(frame, ref[i]);
            // The first line carries the take's alignment and survey (none: the
            // extents are chosen by hand); the others only their frame's fields.
            EXPECT_EQ(frame.contains("alignment"), i == 0);
            EXPECT_EQ(frame.contains("survey"), i == 0);
            if (i == 0) {
                EXPECT_TRUE(frame["alignment"].contains("vertical_offset_px"));
                EXPECT_TRUE(frame["survey"].is_null());
            }
            // One number format: the CSV cells read as the JSON writes them.
            for (const auto &[field, cell] : std::vector<std::pair<const char *, size_t>>{
                     {"shift_px", 3}, {"depth_ratio", 4}, {"comfort_limit_px", 5}, {"range_px", 6},
                     {"at_limit_fraction", 9}})
                EXPECT_EQ(frame[field].dump(), rows[i][cell]) << field;
            // The verdict, then the time (none for frames that are not a video's), the
            // kept range in pixels and as a percentage of the width, and the input.
            const std::string after = csv_lines[i].substr(csv_lines[i].find('"'));
            std::string expected = "\"" + frame["verdict"].get<std::string>() + "\",,";
            for (const char *field : {"kept_min_px", "kept_max_px", "kept_min_pct", "kept_max_pct", "range_pct",
                                      "shift_pct", "comfort_limit_pct"})
                expected += frame[field].dump() + ",";
            EXPECT_EQ(after, expected + folder.path());
        }
        EXPECT_FALSE(std::getline(jl, line));
    }
}

TEST_F(Scene, BadInputGetsItsOwnExitCodeAndLeavesNoFile) {
    testing::write_file(dir_ / "text.png", "not an image");
    testing::write_file(dir_ / "small.pgm", testing::encode_pgm(Gray(kW, kH - 2, 9)));
    testing::write_file(dir_ / "tiny.pgm", testing::encode_pgm(Gray(36, 12, 9)));
    testing::write_file(dir_ / "odd.pgm", testing::encode_pgm(Gray(kW + 1, kH, 9)));
    testing::write_file(dir_ / "bad.json", "{\"K1\": [[1, 0, 0], [0, 1, 0], [0, 0, 1]], \"K2\": [1, 2], \"R\": [[1, 0, 0], [0, 1, 0], [0, 0, 1]], \"T\": [0, 0, 0]}");
    testing::write_file(dir_ / "bad.yml", "%YAML:1.0\nM1: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 1 ]\n");
    testing::write_file(dir_ / "mirror.json", "{\"K1\": [[1, 0, 0], [0, 1, 0], [0, 0, 1]], \"K2\": [[1, 0, 0], [0, 1, 0], [0, 0, 1]], \"R\": [[-1, 0, 0], [0, 1, 0], [0, 0, 1]], \"T\": [-1, 0, 0]}");
    testing::write_file(dir_ / "vga.json", "{\"P1\": [1,0,0,0, 0,1,0,0, 0,0,1,0], \"P2\": [1,0,0,0, 0,1,0,0, 0,0,1,0],"
                                           " \"image_size\": [640, 480]}");
    testing::write_file(dir_ / "short.raw", std::string(kW * kH * 2 + kW * kH * 2 - 10, '\x40'));
    ASSERT_EQ(::mkdir((dir_ / "folder.png").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir_ / "fifo.png").c_str(), 0600), 0); // and no writer
    testing::write_file(dir_ / "wide.png", testing::encode_png(32768, 12, 1, 8, std::vector<uint8_t>(32768 * 12, 9)));
    const std::string L = dir_ / "left.pgm", R = dir_ / "right.png", H = dir_ / "out.svg";
    TempDir mixed; // a sequence whose second frame has another size
    testing::write_file(mixed / "left_1.pgm", testing::encode_pgm(left_));
    testing::write_file(mixed / "right_1.pgm", testing::encode_pgm(right_));
    testing::write_file(mixed / "left_2.pgm", testing::encode_pgm(Gray(36, 12, 9)));
    testing::write_file(mixed / "right_2.pgm", testing::encode_pgm(Gray(36, 12, 9)));
    const std::string frames = dir_ / "frames"; // a sequence whose frames must not be replaced
    std::filesystem::create_directory(frames);
    testing::write_file(frames + "/left_1.png", testing::encode_png(kW, kH, 1, 8, left_.pixels));
    testing::write_file(frames + "/right_1.png", testing::encode_png(kW, kH, 1, 8, right_.pixels));
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *says; // part of the message
    };
    const std::vector<Case> cases = {
        {{"analyze", L, R, "--bogus"}, 2, "--bogus (see parvex analyze --help)"},
        {{"analyse", L, R, "-z"}, 2, "-z (see parvex analyze --help)"},
        {{"-q", "analyser", L, R}, 2, "no subcommand \"analyser\" (see parvex --help)"},
        {{"analyze", L, "--histogram", H}, 2, "LEFT and RIGHT"},
        {{"analyze", L, R, "--window", "1,2,3", "--histogram", H}, 2, "--window"},
        {{"analyze", L, R, "--histogram", dir_ / "out.jpg"}, 2, ".png or .svg"},
        {{"sequence", "--raw", "320by240"}, 2, "--raw"},
        {{"analyze", L, R, "--search", "wide", "--histogram", H}, 2, "--search \"wide\": expected auto or default"},
        {{"analyze", L, R, "--search", "auto", "--search-neg", "40"}, 2, "exclude each other"},
        {{}, 2, "subcommand"},
        {{"analyze", L, R, "--lpf-weight", "1.5", "--histogram", H}, 3, "--lpf-weight"},
        {{"analyze", L, R, "--frames", "0"}, 3, "--frames"},
        {{"analyze", L, R, "--display-distance", "1e39"}, 3, "--display-distance must be above 0 and at most 3.4028235e+38"},
        {{"analyze", L, R, "--angle-of-view", "0"}, 3, "--angle-of-view"},
        {{"analyse", L, R, "--angle-of-view", "30.5"}, 3, "whole number of degrees"},
        {{"help", "bogus"}, 2, "no subcommand \"bogus\""},
        {{"analyze", L, R, "--search-neg", "0", "--search-pos", "0"}, 3, "--search-neg"},
        {{"analyze", L, R, "--window", "300,0,40,10", "--histogram", H}, 3, "--window"},
        {{"analyze", dir_ / "missing.png", R, "--histogram", H}, 4, "missing.png"},
        {{"sequence", dir_ / "no-folder"}, 4, "no-folder"},
        {{"sequence", "--raw", "320x240", "--plot", dir_ / "plot.svg"}, 4, "no frame on standard input"},
        {{"analyze", L, dir_ / "fifo.png", "--histogram", H}, 4, "fifo.png: not a regular file"},
        {{"sequence", "--raw", "320x240", dir_ / "missing.raw"}, 4, "missing.raw"},
        {{"analyze", L, dir_ / "text.png", "--histogram", H}, 5, "text.png"},
        {{"analyze", L, dir_ / "small.pgm", "--histogram", H}, 6, "small.pgm"},
        {{"analyze", "--sbs", dir_ / "odd.pgm", "--histogram", H}, 6, "even width"},
        {{"sequence", mixed.path(), "--plot", dir_ / "plot.svg"}, 6, "frame 2 is 36 x 12"},
        {{"analyze", dir_ / "tiny.pgm", dir_ / "tiny.pgm", "--histogram", H}, 6, "too small"},
        {{"analyze", L, R, "--calib", dir_ / "bad.json", "--histogram", H}, 7, "bad.json: field \"K2\""},
        {{"analyze", L, R, "--calib", dir_ / "bad.yml", "--histogram", H}, 7, "bad.yml: field \"M1\""},
        {{"analyze", L, R, "--calib", dir_ / "vga.json", "--histogram", H}, 7, "vga.json: field \"image_size\""},
        {{"analyze", L, R, "--calib", dir_ / "mirror.json", "--histogram", H}, 7, "not a rotation matrix"},
        {{"analyze", L, R, "--calib", "/dev/zero", "--histogram", H}, 4, "/dev/zero: is not a regular file"},
        {{"sequence", "--raw", "320x240", "--plot", dir_ / "plot.svg"}, 8, "inside frame 2"},
        {{"analyze", L, R, "--histogram", dir_ / "no-folder/h.svg"}, 9, "no-folder/h.svg"},
        {{"analyze", L, R, "--overlay", dir_ / "o.png", "--histogram", dir_ / "no-folder/h.svg"}, 9, "no folder"},
        {{"sequence", "--raw", "320x240", "--plot", dir_ / "left.pgm/p.png"}, 9, "p.png"},
        {{"analyze", L, R, "--overlay", dir_ / "o.png", "--anaglyph", dir_ / "folder.png"}, 9, "folder.png: cannot write"},
        {{"analyze", dir_ / "wide.png", dir_ / "wide.png", "--histogram", H, "--overlay", dir_ / "o.png"}, 9,
         "o.png: cannot write a picture of 32768 x 12 pixels: pictures are at most 32767 pixels on a side"},
        {{"analyze", L, R, "--overlay", dir_ / "o.png", "--histogram", dir_ / "o.png"}, 2, "o.png: given for two outputs"},
        {{"analyze", L, R, "--overlay", R}, 2, "right.png: is an input of this run"},
        {{"analyze", L, R, "--overlay", dir_ / "o.png", "--anaglyph", dir_ / "./o.png"}, 2, "o.png: given for two outputs"},
        {{"analyze", L, R, "--overlay", dir_ / "o.png", "--anaglyph", dir_ / "folder.png/../o.png"}, 2,
         "o.png: given for two outputs"},
        {{"sequence", frames, "--plot", frames + "/left_1.png"}, 2, "left_1.png: is an input of this run"},
    };
    const auto before = dir_.files();
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const bool raw = c.code == 8;
        const auto run = run_tool(c.args, raw ? dir_ / "short.raw" : "");
        EXPECT_EQ(run.exit_code, c.code) << run.err;
        // One line for the fault; warnings about the frames before it may
        // come first.
        std::istringstream err(run.err);
        std::vector<std::string> faults;
        for (std::string line; std::getline(err, line);)
            if (line.rfind("parvex: warning: ", 0) != 0 && line.rfind("parvex: note: ", 0) != 0) faults.push_back(line);
        ASSERT_EQ(faults.size(), 1u) << "one line: " << run.err;
        EXPECT_EQ(faults[0].rfind("parvex: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(dir_.files(), before) << "no output file, no temporary file";
        if (raw || (c.code == 6 && c.args[0] == "sequence")) {
            // The frames before the fault are still reported.
            EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
        }
    }
}

// Results that do not reach standard output fail the run, and leave no
// picture; a reader that stops early (a closed pipe) ends it quietly.
TEST_F(Scene, StandardOutputThatCannotBeWrittenFailsTheRun) {
    std::string raw;
    for (int i = 0; i < 3; ++i) {
        raw.append(left_.pixels.begin(), left_.pixels.end());
        raw.append(right_.pixels.begin(), right_.pixels.end());
    }
    testing::write_file(dir_ / "frames.raw", raw);
    const std::string L = dir_ / "left.pgm", R = dir_ / "right.png";
    const std::vector<std::vector<std::string>> runs = {
        {"analyze", L, R, "--json", "--overlay", dir_ / "o.png"},
        {"analyze", L, R, "--histogram", dir_ / "h.svg"},
        {"sequence", "--raw", "320x240", dir_ / "frames.raw", "--plot", dir_ / "p.png"},
        {"sequence", "--raw", "320x240", dir_ / "frames.raw", "--json"},
        {"demo", "--out", dir_ / "demo", "--size", "160x90", "--take", "0"},
        {"--help"},
        {"sequence", "--help"},
        {"--version"},
    };
    const auto before = dir_.files();
    for (const auto &args : runs) {
        SCOPED_TRACE(args[0] + " " + args.back());
        testing::Shell full;
        full.stdout_to = "/dev/full";
        std::vector<std::string> quiet = args; // the pair's warnings aside
        quiet.insert(quiet.begin(), "--quiet");
        const auto run = run_tool(quiet, "", full);
        EXPECT_EQ(run.exit_code, 9);
        EXPECT_EQ(run.err, "parvex: cannot write standard output: No space left on device\n");
        std::vector<std::string> left_behind = dir_.files();
        left_behind.erase(std::remove(left_behind.begin(), left_behind.end(), "demo"), left_behind.end());
        EXPECT_EQ(left_behind, before);
        if (testing::file_exists(dir_ / "demo")) {
            EXPECT_EQ(testing::files_in(dir_ / "demo"), std::vector<std::string>{});
        }
    }
    testing::Shell head;
    head.pipe_to = "head -n 1";
    const auto run =
        run_tool({"--quiet", "sequence", "--raw", "320x240", dir_ / "frames.raw", "--plot", dir_ / "p.png"}, "", head);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind("frame,state", 0), 0u) << run.out;
}

// ---- search extents that fit the scene ------------------------------------

// A rendered pair whose planes lie at known disparities far from the
// library's default extents (-30 .. -1 px): the demo's planes, untilted, at
// `disparities` (background, middle, nearest), then either mirrored (every
// disparity changes sign) or with the right view moved by `move` whole
// columns (every disparity grows by as much).
struct FarPair {
    const char *name;
    std::array<double, 3> disparities;
    int move;
    bool mirror;
    bool pile; // searched -30 .. -1 px, its matches pile at a limit

    std::pair<Gray, Gray> render(uint64_t seed = 1) const {
        scene::Layout layout = scene::demo_layout(kW, kH, seed);
        layout.rotation = {};
        for (size_t i = 0; i < 3; ++i) layout.layers[i].disparity = disparities[i];
        const scene::Scene sc = scene::render(layout);
        Gray l = plane(sc.left, kW, kH), r(kW, kH);
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x)
                r.at(x, y) = sc.right[y * kW + std::clamp<int64_t>(int64_t{x} - move, 0, kW - 1)];
        if (mirror)
            for (uint32_t y = 0; y < kH; ++y)
                for (uint32_t x = 0; x < kW / 2; ++x) {
                    std::swap(l.at(x, y), l.at(kW - 1 - x, y));
                    std::swap(r.at(x, y), r.at(kW - 1 - x, y));
                }
        return {l, r};
    }
    double effective(size_t i) const { return mirror ? -(disparities[i] + move) : disparities[i] + move; }
    double lowest() const { return std::min({effective(0), effective(1), effective(2)}); }
    double highest() const { return std::max({effective(0), effective(1), effective(2)}); }
};

const FarPair kFarPairs[] = {
    {"far below zero", {-60, -75, -90}, 0, false, false},
    {"far above zero", {-60, -75, -90}, 0, true, false},
    {"both sides", {-10, -40, -110}, 60, false, true}, // +50, +20 and -50 px
};

std::string write_pair(const TempDir &dir, const std::string &name, const std::pair<Gray, Gray> &pair) {
    testing::write_file(dir / (name + "_l.pgm"), testing::encode_pgm(pair.first));
    testing::write_file(dir / (name + "_r.pgm"), testing::encode_pgm(pair.second));
    return dir / name;
}

TEST_F(Scene, SearchAutoFitsScenesFarFromTheDefaultExtents) {
    for (const FarPair &p : kFarPairs) {
        SCOPED_TRACE(p.name);
        const std::string base = write_pair(dir_, "far", p.render());
        // No options: the extents surveyed, the kept range the geometry's,
        // nothing at a limit.
        auto run = run_tool({"analyze", base + "_l.pgm", base + "_r.pgm", "--json"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const json out = json::parse(run.out);
        EXPECT_EQ(out["settings"]["search"], "auto");
        EXPECT_NEAR(out["kept_min_px"].get<double>(), p.lowest(), 0.5);
        EXPECT_NEAR(out["kept_max_px"].get<double>(), p.highest(), 0.5);
        EXPECT_EQ(out["at_limit_fraction"].get<double>(), 0.0);
        EXPECT_GE(out["search_neg_px"].get<double>(), -p.lowest() + 2);
        EXPECT_GE(out["search_pos_px"].get<double>(), p.highest() + 3);
        EXPECT_EQ(run.err.find("pile"), std::string::npos) << run.err;
        // The wide search drops a band, and says so.
        EXPECT_NE(run.err.find("columns unanalysed"), std::string::npos) << run.err;

        // The library's own extents: the scene lies beyond their limits, said
        // once for the three runs. Where the texture repeats, the misses
        // scatter instead of piling at the limit, and the corner features
        // tell.
        run = run_tool({"analyze", base + "_l.pgm", base + "_r.pgm", "--search-neg", "30", "--search-pos", "0",
                        "--frames", "3"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const std::string warning = "parvex: warning: frame 1: the scene reaches beyond the search limits (-30 .. +0 px): ";
        const size_t at = run.err.find(warning);
        EXPECT_NE(at, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("beyond the search", at + warning.size()), std::string::npos) << "once: " << run.err;
        const std::string evidence = p.pile ? "collected disparities lie within a pixel of them"
                                            : "corner features match at ";
        EXPECT_NE(run.err.find(evidence, at), std::string::npos) << run.err;
        EXPECT_NE(run.out.find("search -30 .. +0 px (chosen by hand)"), std::string::npos) << run.out;
    }
}

// Scenes where corner features mislead the survey: a near object of wide,
// smooth stripes (no corners on it, but edges the library matches) in front
// of the demo's background, and a lattice (stripes of one width, two grey
// levels) whose aliases match as well as its true disparity. The library's
// own matches, checked from both views and against look-alikes on their
// row, decide: the near object is searched and kept, the aliases are not.
TEST_F(Scene, TheSurveyFollowsTheLibrarysMatchesNotTheFeatures) {
    struct Case {
        const char *name;
        scene::Layer layer;
        double kept_min, kept_max; // the kept range, +- 0.5 px
        int max_pos;               // search_pos_px at most
        const char *warns;         // the repeated pattern's warning, or none
    };
    scene::Texture smooth;
    smooth.min_width = 30;
    smooth.max_width = 120;
    smooth.min_step = 20;
    smooth.low = 80;
    smooth.high = 190;
    smooth.band_height = 24;
    smooth.edge_width = 2;
    scene::Texture lattice;
    lattice.min_width = lattice.max_width = 7.5; // a period of 15 px
    lattice.min_step = 130;
    lattice.low = 60;
    lattice.high = 190;
    lattice.band_height = 1000;
    lattice.edge_width = 2;
    const Case cases[] = {
        // Features: only the background, -9 .. +1 px searched.
        {"near smooth object", scene::Layer{-50, false, 0.3, 0.25, 0.75, 0.8, smooth}, -50, -4.5, 2, nullptr},
        // Features: aliases up to +33 px, -9 .. +38 px searched. The kept
        // range leaves the lattice out, and the warning says what it is.
        {"lattice", scene::Layer{-12, false, 0.1, 0.3, 0.9, 0.95, lattice}, -4.5, -4.5, 1,
         "parvex: warning: frame 1: a repeated pattern, every 15 px across, covers columns 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scene::Layout layout = scene::demo_layout(kW, kH, 3);
        layout.rotation = {};
        layout.layers = {layout.layers[0], c.layer};
        const scene::Scene sc = scene::render(layout);
        const std::string base = write_pair(dir_, "case", {plane(sc.left, kW, kH), plane(sc.right, kW, kH)});
        const auto run = run_tool({"analyze", base + "_l.pgm", base + "_r.pgm", "--json"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const json out = json::parse(run.out);
        EXPECT_EQ(out["settings"]["survey"]["method"], "wide search");
        EXPECT_NEAR(out["kept_min_px"].get<double>(), c.kept_min, 0.5);
        EXPECT_NEAR(out["kept_max_px"].get<double>(), c.kept_max, 0.5);
        EXPECT_EQ(out["at_limit_fraction"].get<double>(), 0.0);
        EXPECT_LE(out["search_pos_px"].get<int>(), c.max_pos);
        if (!c.warns) {
            EXPECT_EQ(run.err.find("repeated pattern"), std::string::npos) << run.err;
            continue;
        }
        EXPECT_NE(run.err.find(c.warns), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(" of the left view ("), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(" places sampled on its edges): its disparity is -12 px give or take a multiple of "
                               "15 (-27, -12, +3, ... px), which no match on it can tell apart; the kept range (-4."),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(" px) leaves it out: the results are the rest of the scene's\n"),
                  std::string::npos)
            << run.err;
    }
}

// A folder take of `frames` pairs of the demo scene, each frame with its own
// texture and no rotation, `change` altering frame i's layout first.
void write_demo_take(TempDir &folder, int frames, const std::function<void(int, scene::Layout &)> &change) {
    for (int i = 1; i <= frames; ++i) {
        scene::Layout layout = scene::demo_layout(kW, kH, 1 + static_cast<uint64_t>(i));
        layout.rotation = {};
        change(i, layout);
        const scene::Scene sc = scene::render(layout);
        testing::write_file(folder / ("left_" + std::to_string(i) + ".pgm"), testing::encode_pgm(plane(sc.left, kW, kH)));
        testing::write_file(folder / ("right_" + std::to_string(i) + ".pgm"), testing::encode_pgm(plane(sc.right, kW, kH)));
    }
}

// The lines of `sequence --json`, parsed.
std::vector<json> json_lines(const std::string &out) {
    std::istringstream lines(out);
    std::vector<json> frames;
    for (std::string line; std::getline(lines, line);) frames.push_back(json::parse(line));
    return frames;
}

// A take whose nearest plane jumps beyond the surveyed extents: the tool
// surveys again, and the frames after it are measured whole.
TEST_F(Scene, SequenceSurveysAgainWhenTheSceneLeavesTheRange) {
    TempDir folder;
    write_demo_take(folder, 7, [](int i, scene::Layout &layout) {
        if (i > 3) layout.layers[2].disparity = -60;
    });
    const auto run = run_tool({"sequence", folder.path(), "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<json> frames = json_lines(run.out);
    ASSERT_EQ(frames.size(), 7u);
    size_t resurvey = 0;
    for (size_t i = 0; i < frames.size() && !resurvey; ++i)
        if (frames[i]["resurveyed"].get<bool>()) resurvey = i + 1;
    ASSERT_GE(resurvey, 4u) << "not before the plane moved";
    ASSERT_LE(resurvey, 5u);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const json &f = frames[i];
        // The frame that chose the new extents is measured again with them.
        EXPECT_EQ(f["search_neg_px"], frames[i + 1 < resurvey ? 0 : resurvey - 1]["search_neg_px"]);
        if (i < 3) {
            EXPECT_NEAR(f["kept_min_px"].get<double>(), -20.25, 0.5);
            EXPECT_EQ(f["verdict"].get<std::string>().rfind("within the comfort limit", 0), 0u) << f["verdict"];
        }
        if (i + 1 >= resurvey) {
            // Nothing piles at a limit, and the kept range stays clear of
            // them; a stray false match may still land anywhere (here at
            // most one in a thousand).
            EXPECT_LT(f["at_limit_fraction"].get<double>(), 0.001);
            EXPECT_GT(f["kept_min_px"].get<double>(), 1.0 - f["search_neg_px"].get<double>());
            EXPECT_LT(f["kept_max_px"].get<double>(), f["search_pos_px"].get<double>() - 2.0);
            EXPECT_GE(f["search_neg_px"].get<int>(), 62);
            EXPECT_NEAR(f["kept_min_px"].get<double>(), -60, 0.5);
            EXPECT_NEAR(f["kept_max_px"].get<double>(), -4.5, 0.5);
            // The new configuration carried the library's state over: no
            // restarted hysteresis.
            EXPECT_EQ(f["verdict"].get<std::string>().find("since frame"), std::string::npos) << f["verdict"];
        }
    }
    EXPECT_NE(run.err.find("parvex: note: frame " + std::to_string(resurvey) + ": the scene left the search range"),
              std::string::npos)
        << run.err;
    // No pop: no step of the shift exceeds what the library's filter makes
    // of the same take measured with one configuration throughout.
    const auto fixed = run_tool({"sequence", folder.path(), "--json", "--search-neg", "70"});
    ASSERT_EQ(fixed.exit_code, 0) << fixed.err;
    const std::vector<json> one = json_lines(fixed.out);
    ASSERT_EQ(one.size(), 7u);
    auto largest_step = [](const std::vector<json> &take) {
        double most = 0;
        for (size_t i = 1; i < take.size(); ++i)
            most = std::max(most, std::fabs(take[i]["shift_px"].get<double>() - take[i - 1]["shift_px"].get<double>()));
        return most;
    };
    EXPECT_LE(largest_step(frames), largest_step(one) + 0.25);
}

// Runs whose first stages were made ahead, beside the runs before them,
// give what the runs in turn give, field for field: over a take whose
// nearest plane jumps out of the surveyed range (a new survey, the frame
// measured again, pairs announced under the old extents made again), with
// a right view of another brightness on some frames, and with extents
// chosen by hand (routine feature checks).
TEST_F(Scene, RunsMadeAheadGiveWhatRunsInTurnGive) {
    std::vector<std::pair<Gray, Gray>> take;
    for (int i = 1; i <= 12; ++i) {
        scene::Layout layout = scene::demo_layout(kW, kH, 1 + static_cast<uint64_t>(i));
        layout.rotation = {};
        if (i > 5) layout.layers[2].disparity = -60;
        const scene::Scene sc = scene::render(layout);
        Gray right = plane(sc.right, kW, kH);
        if (i % 4 == 3)
            for (uint8_t &v : right.pixels) v = static_cast<uint8_t>(v * 6 / 10);
        take.emplace_back(plane(sc.left, kW, kH), std::move(right));
    }
    for (const bool automatic : {true, false}) {
        SCOPED_TRACE(automatic ? "--search auto" : "extents by hand");
        Tuning t = Tuning::defaults();
        t.search_auto = automatic;
        Analyzer in_turn(kW, kH, t, static_cast<const Calibration *>(nullptr));
        Analyzer ahead(kW, kH, t, static_cast<const Calibration *>(nullptr));
        in_turn.watch_scene(4);
        ahead.watch_scene(4);
        uint32_t resurveyed = 0, matched = 0;
        size_t announced = 1;
        // The pairs after the one run next announced (kMostAhead of them), as a take does
        // (again after a run: none is taken before the first survey).
        auto announce = [&](size_t i) {
            while (announced < take.size() && announced <= i + Analyzer::kMostAhead &&
                   ahead.coming(take[announced].first, take[announced].second))
                ++announced;
        };
        for (size_t i = 0; i < take.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i + 1));
            announce(i);
            const FrameResult a = in_turn.run(take[i].first, take[i].second);
            const FrameResult b = ahead.run(take[i].first, take[i].second);
            announce(i);
            resurveyed += a.resurveyed;
            matched += a.brightness_matched;
            EXPECT_EQ(a.state, b.state);
            EXPECT_EQ(a.shift_px, b.shift_px);
            EXPECT_EQ(a.depth_ratio, b.depth_ratio);
            EXPECT_EQ(a.comfort_limit, b.comfort_limit);
            EXPECT_EQ(a.key_points, b.key_points);
            EXPECT_EQ(a.detail_fraction, b.detail_fraction);
            EXPECT_EQ(a.disparities, b.disparities);
            EXPECT_EQ(a.has_data, b.has_data);
            EXPECT_EQ(a.range, b.range);
            EXPECT_EQ(a.kept_min, b.kept_min);
            EXPECT_EQ(a.kept_max, b.kept_max);
            EXPECT_EQ(a.search_neg, b.search_neg);
            EXPECT_EQ(a.search_pos, b.search_pos);
            EXPECT_EQ(a.at_limit, b.at_limit);
            EXPECT_EQ(a.resurveyed, b.resurveyed);
            EXPECT_EQ(a.beyond_search, b.beyond_search);
            EXPECT_EQ(a.features_low_px, b.features_low_px);
            EXPECT_EQ(a.gain, b.gain);
            EXPECT_EQ(a.brightness_matched, b.brightness_matched);
            EXPECT_EQ(a.window_left.points, b.window_left.points);
            EXPECT_EQ(a.window_right.points, b.window_right.points);
            EXPECT_EQ(a.window_right.most_px, b.window_right.most_px);
        }
        // The take showed what it is there to show.
        EXPECT_EQ(resurveyed > 0, automatic);
        EXPECT_GE(matched, 2u);
        // Most runs were made ahead: all but the first, the frames announced
        // under the extents a new survey replaced, and none of the others.
        EXPECT_GE(ahead.frames_made_ahead(), take.size() - 1 - (automatic ? 3 : 0));
    }
}

// A take that starts black: the first survey finds nothing, the library's
// default extents cut the scene when it appears, and the frame that shows it
// chooses new ones. Measured again with them from the filter as it stood, it
// leaves the take exactly where the same extents held from the start bring
// it: the cut result never enters the filter (else the shift creeps towards
// the scene's over many frames).
TEST_F(Scene, ATakeThatStartsBlackConvergesAsOneSurveyedFromTheStart) {
    TempDir folder;
    const Gray black(kW, kH);
    for (int i = 1; i <= 7; ++i) {
        scene::Layout layout = scene::demo_layout(kW, kH, 1 + static_cast<uint64_t>(i));
        layout.rotation = {};
        layout.layers[2].disparity = -60;
        const scene::Scene sc = scene::render(layout);
        testing::write_file(folder / ("left_" + std::to_string(i) + ".pgm"),
                            testing::encode_pgm(i <= 3 ? black : plane(sc.left, kW, kH)));
        testing::write_file(folder / ("right_" + std::to_string(i) + ".pgm"),
                            testing::encode_pgm(i <= 3 ? black : plane(sc.right, kW, kH)));
    }
    auto take = [&](const std::vector<std::string> &extra) {
        std::vector<std::string> args{"sequence", folder.path(), "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto run = run_tool(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return json_lines(run.out);
    };
    const std::vector<json> surveyed = take({});
    ASSERT_EQ(surveyed.size(), 7u);
    EXPECT_FALSE(surveyed[2]["resurveyed"].get<bool>());
    ASSERT_TRUE(surveyed[3]["resurveyed"].get<bool>()) << surveyed[3].dump();
    // The extents every frame after the survey keeps.
    const std::string neg = std::to_string(surveyed[6]["search_neg_px"].get<int>());
    const std::string pos = std::to_string(surveyed[6]["search_pos_px"].get<int>());
    ASSERT_GE(surveyed[6]["search_neg_px"].get<int>(), 62);
    const std::vector<json> fixed = take({"--search-neg", neg, "--search-pos", pos});
    ASSERT_EQ(fixed.size(), 7u);
    for (size_t i = 3; i < 7; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        EXPECT_EQ(surveyed[i]["search_neg_px"], fixed[i]["search_neg_px"]);
        EXPECT_EQ(surveyed[i]["shift_px"], fixed[i]["shift_px"]);
        EXPECT_EQ(surveyed[i]["kept_min_px"], fixed[i]["kept_min_px"]);
        EXPECT_EQ(surveyed[i]["kept_max_px"], fixed[i]["kept_max_px"]);
        EXPECT_EQ(surveyed[i]["state"], fixed[i]["state"]);
        EXPECT_NEAR(surveyed[i]["kept_min_px"].get<double>(), -60, 0.5);
    }
}

// Each cause of a frame without an estimate is said once in a take: a take
// that starts black, then shows views of two different scenes (a mono video
// read as side by side does), hears of both.
TEST_F(Scene, EachCauseOfFewDisparitiesIsSaidOnceInATake) {
    TempDir folder;
    const Gray black(kW, kH);
    const scene::Scene sc = scene::render(scene::demo_layout(kW, kH, 11));
    const Gray left = plane(sc.left, kW, kH);
    // The other view of nothing in the left one.
    Gray other(kW, kH);
    cv::RNG rng(5);
    for (uint8_t &p : other.pixels) p = static_cast<uint8_t>(rng.uniform(0, 256));
    for (int i = 1; i <= 5; ++i) {
        testing::write_file(folder / ("left_" + std::to_string(i) + ".pgm"), testing::encode_pgm(i <= 2 ? black : left));
        testing::write_file(folder / ("right_" + std::to_string(i) + ".pgm"),
                            testing::encode_pgm(i <= 2 ? black : other));
    }
    const auto run = run_tool({"sequence", folder.path(), "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto count = [&](const std::string &text) {
        size_t n = 0;
        for (size_t at = run.err.find(text); at != std::string::npos; at = run.err.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("parvex: warning: frame 1: no disparity was collected (of 0 key points), so there is no "
                    "estimate; the frame is black or flat"),
              1u)
        << run.err;
    EXPECT_EQ(count("parvex: warning: frame 3: no disparity was collected"), 1u) << run.err;
    EXPECT_EQ(count("the views do not match each other: is this a stereo pair of one scene?"), 1u) << run.err;
}

// A take whose frames turn into something no search of this frame can
// measure (here the whole picture 215 px across, two thirds of the width, as
// a mono video read as side by side can look): a new survey that would leave
// no column to analyse is not taken, and the frames keep their extents.
TEST_F(Scene, ASurveyThatWouldLeaveNoColumnIsNotTaken) {
    TempDir folder;
    write_demo_take(folder, 6, [](int i, scene::Layout &layout) {
        if (i > 3)
            for (auto &layer : layout.layers) layer.disparity = -215;
    });
    const auto run = run_tool({"sequence", folder.path(), "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<json> frames = json_lines(run.out);
    ASSERT_EQ(frames.size(), 6u);
    for (const json &f : frames)
        EXPECT_LE(f["search_neg_px"].get<int>() + f["search_pos_px"].get<int>(), static_cast<int>(kW / 2)) << f.dump();
    EXPECT_EQ(run.err.find("no column is measured"), std::string::npos) << run.err;
}

// The reverse: a take whose nearest plane moves back from -60 px. Nothing
// piles at a limit, so the note names what the new survey found instead.
TEST_F(Scene, SequenceSurveysAgainWhenTheSceneNeedsFarLess) {
    TempDir folder;
    write_demo_take(folder, 5, [](int i, scene::Layout &layout) {
        if (i <= 3) layout.layers[2].disparity = -60;
    });
    const auto run = run_tool({"sequence", folder.path(), "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const size_t at = run.err.find(": the scene needs far less than the search range -");
    ASSERT_NE(at, std::string::npos) << run.err;
    const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
    EXPECT_NE(line.find(" px (the survey finds disparities -2"), std::string::npos) << line;
    EXPECT_NE(line.find("; surveyed again: now -2"), std::string::npos) << line;
    EXPECT_EQ(line.find("%"), std::string::npos) << line;
    EXPECT_EQ(run.err.find("left the search range"), std::string::npos) << run.err;
}

// Each warning on a pair that calls for it; one line each, said once, and
// none under --quiet.
TEST_F(Scene, WarningsSayWhatTheResultsRestOn) {
    testing::write_file(dir_ / "flat.pgm", testing::encode_pgm(Gray(kW, kH, 90)));
    const auto far_pair = kFarPairs[0].render();
    const std::string far = write_pair(dir_, "far", far_pair);
    const std::string aloe = std::string(PARVEX_CLI_TEST_DATA) + "/aloe_quarter_";
    // The far pair with its right view at 0.6 of its brightness, and with
    // its views exchanged.
    Gray dark = far_pair.second;
    for (uint8_t &v : dark.pixels) v = static_cast<uint8_t>(v * 6 / 10);
    const std::string dim = write_pair(dir_, "dim", {far_pair.first, dark});
    // The demo's nearest plane moved to the left edge of the frame.
    scene::Layout edge_layout = scene::demo_layout(kW, kH, 3);
    edge_layout.rotation = {};
    edge_layout.layers[2].left = 0.0;
    edge_layout.layers[2].right = 0.3;
    const scene::Scene edge_scene = scene::render(edge_layout);
    const std::string edge = write_pair(dir_, "edge", {plane(edge_scene.left, kW, kH), plane(edge_scene.right, kW, kH)});
    // And at the right edge.
    edge_layout.layers[2].left = 0.7;
    edge_layout.layers[2].right = 1.0;
    const scene::Scene right_scene = scene::render(edge_layout);
    const std::string right_edge =
        write_pair(dir_, "right_edge", {plane(right_scene.left, kW, kH), plane(right_scene.right, kW, kH)});
    // The demo's middle plane brought in front of the screen plane (-15 px,
    // the screen at -12.3) and 29 columns inside the frame, 14 in the right
    // view: it touches no edge, though it stands in front where the
    // library's scan of the left view begins (column 28).
    scene::Layout inside_layout = scene::demo_layout(kW, kH, 3);
    inside_layout.rotation = {};
    inside_layout.layers[1].disparity = -15;
    inside_layout.layers[1].left = 0.09;
    const scene::Scene inside_scene = scene::render(inside_layout);
    const std::string inside =
        write_pair(dir_, "inside", {plane(inside_scene.left, kW, kH), plane(inside_scene.right, kW, kH)});
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> says;
        std::vector<std::string> never; // warnings a sound pair must not get
    };
    // Stripes 8 px apart, the right view moved 3 px: every alias ties.
    Gray stripes_l(kW, kH), stripes_r(kW, kH);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            stripes_l.pixels[y * kW + x] = (x / 4) % 2 ? 200 : 50;
            stripes_r.pixels[y * kW + x] = ((x + 3) / 4) % 2 ? 200 : 50;
        }
    const std::string stripes = write_pair(dir_, "stripes", {stripes_l, stripes_r});
    const std::vector<std::string> faults = {"not rectified",    "rests on only",    "no disparity was collected",
                                             "exchanged",        "brightness",       "window violation",
                                             "repeats itself",   "repeated pattern", "views are identical"};
    const std::vector<Case> cases = {
        {"featureless",
         {dir_ / "flat.pgm", dir_ / "flat.pgm"},
         {"parvex: warning: too few features match between the views, or none agree (0 matches), to survey the "
          "disparities; measured with the extents -30 .. +0 px\n",
          "parvex: warning: frame 1: no disparity was collected (of 0 key points), so there is no estimate; the "
          "frame is black or flat: the detector finds only 0 key points, and none of its pixels has a step of 16 "
          "grey levels or more across 2 px; if it holds faint detail, try --equalize\n",
          "parvex: warning: frame 1: the two views are identical, byte for byte (one picture given as both?): no "
          "depth can be measured from them\n"},
         {"rests on only"}},
        // Every match of one picture with itself lies at 0 px: a verdict
        // "within" that says nothing of the scene.
        {"one picture as both views",
         {far + "_l.pgm", far + "_l.pgm"},
         {"parvex: warning: frame 1: the two views are identical, byte for byte (one picture given as both?): no "
          "depth can be measured from them\n"},
         {"rests on only", "no disparity was collected"}},
        // A real photograph at a quarter of its size: detail everywhere, its
        // edges softer than the detector's steps.
        {"a small real photo",
         {aloe + "left.png", aloe + "right.png"},
         {"; the frame's edges are too soft for the detector, which marks only steps of more than 60 grey levels "
          "across 2 px: it finds 47 key points, though 20 % of its pixels have a step of 16 grey levels or more "
          "across 2 px; --equalize raises their contrast\n"},
         {"black or flat"}},
        {"wide search", {far + "_l.pgm", far + "_r.pgm"}, {"parvex: warning: frame 1: the search -"}, faults},
        {"beyond the search",
         {far + "_l.pgm", far + "_r.pgm", "--search-neg", "30"},
         {"parvex: warning: frame 1: the scene reaches beyond the search limits (-30 .. +0 px): corner features "
          "match at -9"},
         {}},
        {"a search as wide as the frame",
         {far + "_l.pgm", far + "_r.pgm", "--search-neg", std::to_string(kW - 10)},
         {"parvex: warning: frame 1: the search -310 .. +0 px leaves 320 of the window's 320 columns unanalysed; no "
          "column is measured: narrow the search\n"},
         {}},
        {"a repeated pattern",
         {stripes + "_l.pgm", stripes + "_r.pgm"},
         {"parvex: warning: frame 1: the left view repeats itself every 8 px across (a periodic pattern): matches 8 "
          "px apart tie, so the shift is ambiguous: it may be off by any multiple of 8 px\n"},
         {"repeated pattern"}},
        {"dark right view, matched",
         {dim + "_l.pgm", dim + "_r.pgm"},
         {"parvex: note: frame 1: the right view's brightness differs from the left's (gain 0.60, offset ",
          "; matched to the left's before the analysis (--no-brightness-match to turn that off)\n"},
         {"not rectified", "rests on only", "warning: frame 1: the right view's brightness"}},
        {"dark right view, as it comes",
         {dim + "_l.pgm", dim + "_r.pgm", "--no-brightness-match"},
         {"parvex: warning: frame 1: the right view's brightness differs from the left's (gain 0.60",
          "; leave out --no-brightness-match\n"},
         {"not rectified"}},
        {"exchanged views",
         {far + "_r.pgm", far + "_l.pgm"},
         {"parvex: warning: frame 1: every kept disparity is positive (60.0 .. 90.0 px: the whole scene beyond "
          "infinity): the views look exchanged, as a cross-eyed picture read as a parallel one is; --swap "
          "exchanges them\n"},
         {}},
        {"exchanged back", {far + "_r.pgm", far + "_l.pgm", "--swap"}, {}, faults},
        {"exchanged by --swap",
         {far + "_l.pgm", far + "_r.pgm", "--swap"},
         {"the views look exchanged, as a cross-eyed picture read as a parallel one is; they were exchanged with "
          "--swap: leave it out\n"},
         {"--swap exchanges them"}},
        {"near plane at the left edge",
         {edge + "_l.pgm", edge + "_r.pgm"},
         {"parvex: warning: frame 1: what stands in front of the screen plane touches the left edge of the frame: ",
          " key points within 11 columns of it, on rows ",
          " px in front after the shift: a window violation, which the eyes read as an object cut by a window "
          "nearer than itself; a floating window (the first 8 columns of the converged left view black) or a "
          "smaller shift mends it\n"},
         {"right edge"}},
        {"near plane at the right edge",
         {right_edge + "_l.pgm", right_edge + "_r.pgm"},
         {"parvex: warning: frame 1: what stands in front of the screen plane touches the right edge of the frame: ",
          " key points within 13 columns of it, on rows ",
          "; a floating window (the last 8 columns of the converged right view black) or a smaller shift mends it\n"},
         {"left edge"}},
        {"near plane inside the frame", {inside + "_l.pgm", inside + "_r.pgm"}, {}, {"window violation"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"analyze"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--frames", "2"});
        const auto run = run_tool(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        for (const auto &text : c.says) {
            const size_t at = run.err.find(text);
            EXPECT_NE(at, std::string::npos) << run.err;
            EXPECT_EQ(run.err.find(text, at + 1), std::string::npos) << "said once: " << run.err;
        }
        for (const auto &text : c.never) EXPECT_EQ(run.err.find(text), std::string::npos) << text << ": " << run.err;
        if (&c == &cases.front()) {
            args.push_back("--quiet");
            EXPECT_EQ(run_tool(args).err, "");
            // --verbose adds the library's log lines, each once, not spaced out.
            args.back() = "--verbose";
            const auto verbose = run_tool(args);
            EXPECT_NE(verbose.err.find("lib3d"), std::string::npos) << verbose.err;
            EXPECT_EQ(verbose.err.find("\n\n"), std::string::npos) << verbose.err;
        }
    }
    // The library's shift for one picture with itself is a zero with its
    // sign set: it is printed as 0, not "-0.0".
    const auto same = run_tool({"analyze", far + "_l.pgm", far + "_l.pgm", "--json"});
    ASSERT_EQ(same.exit_code, 0) << same.err;
    EXPECT_EQ(same.out.find("-0.0"), std::string::npos) << same.out;
}

// Footage of low contrast: a dead-leaves texture (discs of random grey with
// radii of density r^-3, the statistics of natural images) of 100 grey
// levels, slightly blurred, on planes at -6 and -18 px. The detector finds
// little in it; with --equalize the library collects many more disparities,
// and the kept range is the scene's.
TEST(Tool, EqualizeRaisesTheCountOnFootageOfLowContrast) {
    auto leaves = [](unsigned seed) {
        cv::Mat m(kH, kW + 32, CV_8U, cv::Scalar(128));
        cv::RNG rng(seed);
        for (int i = 0; i < 4000; ++i) {
            const double r = 1.0 / std::sqrt(1.0 / 4.0 - rng.uniform(0.0, 1.0) * (1.0 / 4.0 - 1.0 / 3600.0));
            cv::circle(m, cv::Point(rng.uniform(0, m.cols), rng.uniform(0, m.rows)), static_cast<int>(r),
                       cv::Scalar(rng.uniform(78, 178)), -1, cv::LINE_AA);
        }
        cv::GaussianBlur(m, m, cv::Size(0, 0), 1.0);
        return m;
    };
    const cv::Mat back = leaves(2), front = leaves(3);
    auto in_front = [](int u, int v) { return u >= 0.3 * kW && u < 0.75 * kW && v >= 0.25 * kH && v < 0.8 * kH; };
    Gray l(kW, kH), r(kW, kH);
    for (int y = 0; y < static_cast<int>(kH); ++y)
        for (int x = 0; x < static_cast<int>(kW); ++x) {
            l.at(x, y) = in_front(x, y) ? front.at<uint8_t>(y, x + 16) : back.at<uint8_t>(y, x + 16);
            r.at(x, y) = in_front(x + 18, y) ? front.at<uint8_t>(y, x + 18 + 16) : back.at<uint8_t>(y, x + 6 + 16);
        }
    TempDir dir;
    testing::write_file(dir / "l.pgm", testing::encode_pgm(l));
    testing::write_file(dir / "r.pgm", testing::encode_pgm(r));
    const auto plain = run_tool({"analyze", dir / "l.pgm", dir / "r.pgm", "--json"});
    const auto equalized = run_tool({"analyze", dir / "l.pgm", dir / "r.pgm", "--json", "--equalize"});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    ASSERT_EQ(equalized.exit_code, 0) << equalized.err;
    const json a = json::parse(plain.out), b = json::parse(equalized.out);
    EXPECT_LT(a["disparities"].get<int>(), 50);
    // The few-disparities warning, in its words for none or for a few.
    EXPECT_TRUE(plain.err.find("rests on only") != std::string::npos ||
                plain.err.find("no disparity was collected") != std::string::npos)
        << plain.err;
    EXPECT_GT(b["disparities"].get<int>(), 500);
    EXPECT_NEAR(b["kept_min_px"].get<double>(), -18, 0.5);
    EXPECT_NEAR(b["kept_max_px"].get<double>(), -6, 0.5);
    EXPECT_EQ(b["settings"]["preprocess"], "clahe");
    const auto table = run_tool({"analyze", dir / "l.pgm", dir / "r.pgm", "--equalize"});
    EXPECT_NE(table.out.find(", contrast equalised (CLAHE) before the analysis\n"), std::string::npos) << table.out;
}

TEST(Tool, HelpVersionAndDefaults) {
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--help"}, {"analyze", "--help"}, {"sequence", "--help"}, {"demo", "--help"}, {"calibrate", "--help"}}) {
        const auto run = run_tool(args);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_NE(run.out.find("Exit codes"), std::string::npos);
        EXPECT_NE(run.out.find(" 10  the library refused a call"), std::string::npos);
        EXPECT_NE(run.out.find("  7  a calibration that cannot be read or made: a malformed file"), std::string::npos);
        EXPECT_NE(run.out.find("too few usable chessboard pairs, or an alignment that cannot be estimated\n"),
                  std::string::npos);
    }
    const auto help = run_tool({"analyze", "--help"});
    EXPECT_NE(help.out.find("--lpf-weight FLOAT=0.9375"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--search auto|default=auto"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Usage: parvex analyze [OPTIONS] LEFT RIGHT\n"), std::string::npos) << help.out;
    // `parvex help [SUBCOMMAND]` prints what --help prints, for the alias too.
    struct HelpCase {
        std::vector<std::string> help, same_as;
    };
    for (const auto &c : std::vector<HelpCase>{{{"help"}, {"--help"}},
                                               {{"help", "analyze"}, {"analyze", "--help"}},
                                               {{"help", "analyse"}, {"analyze", "--help"}},
                                               {{"help", "sequence"}, {"sequence", "--help"}}}) {
        const auto a = run_tool(c.help), b = run_tool(c.same_as);
        EXPECT_EQ(a.exit_code, 0) << c.help.back();
        EXPECT_EQ(a.out, b.out) << c.help.back();
    }
    const auto version = run_tool({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("parvex ", 0), 0u);
}

TEST(Tool, DemoWritesItsPicturesAndPrintsThePrediction) {
    TempDir dir;
    const auto run = run_tool({"demo", "--out", dir / "demo", "--json", "--size", "320x180", "--take", "3"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const json out = json::parse(run.out);
    EXPECT_LE(std::fabs(out["shift_px"].get<double>() - out["predicted"]["shift_px"].get<double>()), 0.5);
    // The library keeps the limit in 1/8 pixel, truncated.
    EXPECT_LT(out["predicted"]["comfort_limit_px"].get<double>() - out["comfort_limit_px"].get<double>(), 0.125);
    EXPECT_EQ(out["take"].size(), 3u);
    EXPECT_EQ(out["state"], out["predicted"]["state"]);
    expect_shortest_numbers(out);
    for (const char *png : {"overlay.png", "anaglyph.png", "histogram.png", "take.png", "left.png", "right.png"})
        EXPECT_NE(testing::png_size(dir / ("demo/" + std::string(png))).width, 0u) << png;
    EXPECT_EQ(testing::svg_size(dir / "demo/histogram.svg").width, 960u);
    EXPECT_EQ(testing::png_size(dir / "demo/overlay.png").width, 320u);
    EXPECT_EQ(run_tool({"demo", "--size", "20x20"}).exit_code, 3);

    // A scene too deep for a small display: one run from a fresh context
    // stays in the state every take starts in, and the prediction says so.
    const auto deep = run_tool({"demo", "--out", dir / "deep", "--json", "--size", "64x36", "--take", "0"});
    ASSERT_EQ(deep.exit_code, 0) << deep.err;
    const json d = json::parse(deep.out);
    EXPECT_EQ(d["state"], "NO_HISTORY");
    EXPECT_EQ(d["predicted"]["state"], d["state"]);

    // The text names the frames over which the take's plane comes nearer,
    // inside the take however short.
    const std::vector<std::pair<std::string, std::string>> takes = {
        {"4", "A take of 4 frames in which the nearest plane comes 8 px nearer over frames 3 to 4:"},
        {"2", "A take of 2 frames in which the nearest plane comes 8 px nearer at once, at frame 2:"},
        {"1", "A take of 1 frame in which the nearest plane comes 8 px nearer at once:"},
    };
    for (const auto &[take, says] : takes) {
        const auto text = run_tool({"demo", "--out", dir / ("take" + take), "--size", "160x90", "--take", take});
        ASSERT_EQ(text.exit_code, 0) << text.err;
        EXPECT_NE(text.out.find(says), std::string::npos) << text.out;
    }

    // The pair and calibration it leaves give the same results again.
    const auto again = run_tool({"analyze", dir / "demo/left.png", dir / "demo/right.png", "--calib",
                                 dir / "demo/calibration.json", "--json"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    const json a = json::parse(again.out);
    for (const char *field : {"state", "shift_px", "depth_ratio", "comfort_limit_px", "range_px", "key_points",
                              "disparities"})
        EXPECT_EQ(a[field], out[field]) << field;
}

} // namespace
} // namespace parvex::cli
