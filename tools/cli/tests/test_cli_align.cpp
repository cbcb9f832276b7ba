// The alignment check and --auto-align on rendered pairs of known geometry:
// a right view moved by a known vertical offset, roll and scale is measured
// as such; a right camera turned by a known rotation is found and undone, so
// that the library sees the unturned pair; pairs that show nothing give no
// invented alignment; and --swap exchanges the views of every input form.
#include "measure/align.h"
#include "chessboard.h"
#include "files.h"
#include "input/image.h"
#include "report/messages.h"

#include "scene.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <sstream>

namespace parvex::cli {
namespace {

using nlohmann::json;
using testing::run_tool;
using testing::TempDir;

constexpr uint32_t kW = 320, kH = 240;
constexpr double kPi = 3.14159265358979323846;

Gray gray(const std::vector<uint8_t> &pixels, uint32_t w, uint32_t h) {
    Gray g(w, h);
    g.pixels = pixels;
    return g;
}

// The demo's planes, seen by cameras that are not turned (a rectified pair),
// or with the right one turned by `rotation`; `far` moves every plane.
scene::Scene render(scene::Rotation rotation = {}, double far = -4.5, uint32_t w = kW, uint32_t h = kH) {
    scene::Layout layout = scene::demo_layout(w, h);
    layout.rotation = rotation;
    const double shift = far - layout.layers[0].disparity;
    for (auto &layer : layout.layers) layer.disparity += shift;
    return scene::render(layout);
}

// `src` moved as a camera rolled and zoomed about the frame centre and
// shifted down by `dy` would see it: right'(x') = right(S^-1 x').
Gray moved(const Gray &src, double dy, double roll_deg, double scale) {
    const double t = roll_deg * kPi / 180, cx = src.width >> 1, cy = src.height >> 1;
    const double a = scale * std::cos(t), b = scale * std::sin(t);
    const cv::Matx23d m(a, -b, cx - a * cx + b * cy, b, a, cy - b * cx - a * cy + dy);
    const cv::Mat in(static_cast<int>(src.height), static_cast<int>(src.width), CV_8U,
                     const_cast<uint8_t *>(src.pixels.data()));
    cv::Mat out;
    cv::warpAffine(in, out, m, in.size(), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    Gray g(src.width, src.height);
    std::copy(out.data, out.data + g.pixels.size(), g.pixels.begin());
    return g;
}

TEST(Alignment, MeasuresAKnownOffsetRollAndScale) {
    const scene::Scene near = render(), far = render({}, -60.0);
    struct Case {
        const scene::Scene *scene;
        double dy, roll, scale;
    };
    const std::vector<Case> cases = {
        {&near, 0, 0, 1},          {&near, 3.0, 0, 1},      {&near, -12.4, 0.3, 1},
        {&near, 1.5, -0.5, 1.003}, {&near, 0.4, 0.05, 1},   {&far, -12.4, 0.3, 1},
        {&far, 2.0, -0.8, 0.997},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.scene->disparities[0]) + " " + std::to_string(c.dy) + " px " +
                     std::to_string(c.roll) + " deg " + std::to_string(c.scale));
        const Gray left = gray(c.scene->left, kW, kH);
        const Gray right = moved(gray(c.scene->right, kW, kH), c.dy, c.roll, c.scale);
        const Misalignment m = fit_misalignment(track_corners(left, right, nullptr), kW, kH);
        ASSERT_TRUE(m.measured) << m.reason;
        // The offset at the centre of a right view turned and scaled after
        // its shift: dy cos(roll) / scale.
        EXPECT_NEAR(m.vertical_offset_px, c.dy * std::cos(c.roll * kPi / 180) / c.scale, 0.2);
        EXPECT_NEAR(m.roll_deg, c.roll, 0.05);
        EXPECT_NEAR(m.scale_ratio, c.scale, 0.001);
        EXPECT_GE(m.correspondences, 100u);
        EXPECT_LT(m.rms_px, 0.2);
    }
}

TEST(Alignment, ChecksThePairAsTheCalibrationRectifiesIt) {
    const scene::Rotation turn{0.3, 0.9, -0.6};
    const scene::Scene s = render(turn);
    const Gray left = gray(s.left, kW, kH), right = gray(s.right, kW, kH);
    const double f = s.focal;
    const Mat3 K{f, 0, kW >> 1, 0, f, kH >> 1, 0, 0, 1};
    Mat3 h;
    ASSERT_TRUE(homography_from_krt(K, K, scene::rotation_matrix(turn), h));
    const Misalignment raw = fit_misalignment(track_corners(left, right, nullptr), kW, kH);
    const Misalignment rectified = fit_misalignment(track_corners(left, right, &h), kW, kH);
    ASSERT_TRUE(raw.measured && rectified.measured);
    EXPECT_NEAR(raw.vertical_offset_px, -f * std::tan(0.9 * kPi / 180), 0.2);
    EXPECT_NEAR(raw.roll_deg, -0.6, 0.05);
    EXPECT_NEAR(rectified.vertical_offset_px, 0, 0.1);
    EXPECT_NEAR(rectified.roll_deg, 0, 0.02);
    EXPECT_LT(rectified.worst_px(kW, kH), 0.3);
}

// Frames wider than the working size are tracked reduced: the points, and
// the homography they are checked through, are scaled exactly.
TEST(Alignment, LargeFramesAreMeasuredInTheirOwnPixels) {
    const uint32_t w = 1300, h = 976;
    const scene::Scene plain = render({}, -4.5, w, h);
    const Gray left = gray(plain.left, w, h);
    const Misalignment moved_check =
        fit_misalignment(track_corners(left, moved(gray(plain.right, w, h), -12.4, 0.3, 1.002), nullptr), w, h);
    ASSERT_TRUE(moved_check.measured);
    EXPECT_NEAR(moved_check.vertical_offset_px, -12.4 * std::cos(0.3 * kPi / 180) / 1.002, 0.2);
    EXPECT_NEAR(moved_check.roll_deg, 0.3, 0.05);
    EXPECT_NEAR(moved_check.scale_ratio, 1.002, 0.001);

    const scene::Rotation turn{0.2, 0.5, -0.3};
    const scene::Scene turned = render(turn, -4.5, w, h);
    const double f = turned.focal;
    const Mat3 K{f, 0, w >> 1, 0, f, h >> 1, 0, 0, 1};
    Mat3 hom;
    ASSERT_TRUE(homography_from_krt(K, K, scene::rotation_matrix(turn), hom));
    const Misalignment rectified = fit_misalignment(track_corners(left, gray(turned.right, w, h), &hom), w, h);
    ASSERT_TRUE(rectified.measured);
    EXPECT_NEAR(rectified.vertical_offset_px, 0, 0.1);
    EXPECT_NEAR(rectified.roll_deg, 0, 0.02);
    EXPECT_NEAR(rectified.scale_ratio, 1, 0.001);
}

TEST(Alignment, EstimatesTheRotationDespiteOutliers) {
    struct Case {
        scene::Rotation turn;
        double far;
        double fov; // 0: the library's
    };
    const std::vector<Case> cases = {
        {{0.3, 0.6, 0.4}, -4.5, 0},
        {{-0.5, -1.5, 0.8}, -4.5, 0},
        {{1.0, 2.5, -1.0}, -60.0, 0},
        {{0.2, 0.7, 0.3}, -4.5, library_fov_deg()}, // given, as the library assumes it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.turn.yaw) + " " + std::to_string(c.turn.pitch) + " " +
                     std::to_string(c.turn.roll));
        const scene::Scene s = render(c.turn, c.far);
        const Gray left = gray(s.left, kW, kH), right = gray(s.right, kW, kH);
        std::vector<Correspondence> found = track_corners(left, right, nullptr);
        ASSERT_GE(found.size(), 100u);
        // A third as many again of wrong matches, anywhere within 20 px.
        cv::RNG rng(7);
        const size_t good = found.size();
        for (size_t i = 0; i < good / 3; ++i) {
            const Correspondence &k = found[i * 3];
            found.push_back({k.lx, k.ly, k.rx + rng.uniform(-20.0, 20.0), k.ry + rng.uniform(-20.0, 20.0)});
        }
        const RotationEstimate e = estimate_rotation(found, kW, kH, c.fov);
        ASSERT_TRUE(e.converged) << e.reason;
        EXPECT_NEAR(e.pitch_deg, c.turn.pitch, 0.01);
        EXPECT_NEAR(e.roll_deg, c.turn.roll, 0.02);
        // The turn about the vertical axis shows only in the rows' slant
        // towards the corners, so it is the least sure of the three.
        EXPECT_NEAR(e.yaw_deg, c.turn.yaw, 0.05);
        EXPECT_NEAR(e.focal_px, s.focal, 1e-3);
        EXPECT_GE(e.correspondences, good * 9 / 10);
        EXPECT_LE(e.correspondences, good + good / 3 / 10);
        // Undone, the rows meet again.
        const Misalignment after = fit_misalignment(track_corners(left, right, &e.left_to_right), kW, kH);
        ASSERT_TRUE(after.measured);
        EXPECT_LT(std::fabs(after.vertical_offset_px), 0.1);
        EXPECT_LT(after.worst_px(kW, kH), 0.3);
    }
}

// Correspondences of a 640 x 480 pair on a jittered grid over a region of
// the frame, the right rows moved by `rows(x, y)`, with a little scatter.
std::vector<Correspondence> grid(cv::Rect region, int step, double (*rows)(double, double), cv::RNG &rng) {
    std::vector<Correspondence> c;
    for (int y = region.y; y < region.y + region.height; y += step)
        for (int x = region.x; x < region.x + region.width; x += step) {
            const double lx = x + rng.uniform(0.0, step * 0.8), ly = y + rng.uniform(0.0, step * 0.8);
            c.push_back({lx, ly, lx - 40, ly + rows(lx, ly) + rng.gaussian(0.12)});
        }
    return c;
}

// What the check says of rows as real pairs have them. A good calibration
// of a real rig leaves rows half a pixel apart in one corner, where a lens
// model is a little off, and there the corners cluster (the board's own are
// set aside as a repeated pattern): a fit with a scale read that as a scale
// and a roll and gave rows 1.8 px apart at the frame's far corners, where
// nothing was seen. A scale the rows do not determine is not fitted, and
// the rows are judged where the correspondences are; a real roll, a real
// zoom, and rows that bend at the top are still found.
TEST(Alignment, JudgesTheRowsWhereTheCorrespondencesAre) {
    struct Case {
        const char *name;
        std::vector<cv::Rect> regions;
        double (*rows)(double, double);
        bool misaligned, scale_fitted;
        double roll, scale;
    };
    const cv::Rect whole(20, 20, 600, 440);
    const std::vector<Case> cases = {
        {"rows 0.5 px apart in the lower left corner only", {cv::Rect(60, 300, 180, 160), cv::Rect(340, 280, 180, 30)},
         [](double x, double y) { return x < 300 && y > 290 ? -0.5 : 0.0; }, false, false, 0, 1},
        {"a rectified pair", {whole}, [](double, double) { return 0.0; }, false, false, 0, 1},
        {"rolled 0.3 degrees", {whole}, [](double x, double) { return (x - 320) * std::tan(0.3 * kPi / 180); },
         true, false, 0.3, 1},
        {"zoomed by 0.4 %", {whole}, [](double, double y) { return (y - 240) * 0.004; }, true, true, 0, 1.004},
        {"rows that bend at the top", {whole}, [](double, double y) { return y < 100 ? 2.5 : 0.0; }, true, false, 0,
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cv::RNG rng(11);
        std::vector<Correspondence> found;
        for (const cv::Rect &r : c.regions) {
            const std::vector<Correspondence> more = grid(r, 20, c.rows, rng);
            found.insert(found.end(), more.begin(), more.end());
        }
        const Misalignment m = fit_misalignment(found, 640, 480);
        ASSERT_TRUE(m.measured) << m.reason;
        EXPECT_EQ(m.misaligned(), c.misaligned) << m.rows_apart_px << " px apart, " << m.off_rows << " off the rows";
        EXPECT_EQ(m.scale_fitted, c.scale_fitted);
        EXPECT_NEAR(m.scale_ratio, c.scale, 0.0005);
        if (c.roll != 0) {
            EXPECT_NEAR(m.roll_deg, c.roll, 0.02);
        }
    }
}

TEST(Alignment, NothingIsMeasuredWithoutEnoughToGoOn) {
    const scene::Scene s = render();
    const Gray left = gray(s.left, kW, kH);
    const Gray flat(kW, kH, 90);
    // A 60 x 40 corner of the pair: too small to track anything.
    const scene::Scene tiny = render({}, -4.5, 60, 40);
    // Correspondences bunched in a 12 px square say nothing of roll or scale.
    std::vector<Correspondence> bunched;
    for (int i = 0; i < 40; ++i) bunched.push_back({150.0 + i % 12, 110.0 + i / 4, 140.0 + i % 12, 111.0 + i / 4});
    struct Case {
        const char *name;
        std::vector<Correspondence> found;
        uint32_t w, h;
        const char *says;
    };
    const std::vector<Case> cases = {
        {"flat pair", track_corners(flat, flat, nullptr), kW, kH, "no corner"},
        {"flat right view", track_corners(left, flat, nullptr), kW, kH, "tracked"},
        {"tiny pair", track_corners(gray(tiny.left, 60, 40), gray(tiny.right, 60, 40), nullptr), 60, 40, "no corner"},
        // Reduced to the working size, a frame 1280 times wider than high has no row.
        {"a frame far wider than high", track_corners(Gray(20481, 16, 90), Gray(20481, 16, 90), nullptr), 20481, 16,
         "no corner"},
        {"a frame far higher than wide", track_corners(Gray(16, 20481, 90), Gray(16, 20481, 90), nullptr), 16, 20481,
         "no corner"},
        {"bunched", bunched, kW, kH, "bunched"},
        {"too few", {bunched.begin(), bunched.begin() + kMinCorrespondences - 1}, kW, kH, "at least 16"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Misalignment m = fit_misalignment(c.found, c.w, c.h);
        EXPECT_FALSE(m.measured);
        EXPECT_NE(m.reason.find(c.says), std::string::npos) << m.reason;
        const RotationEstimate e = estimate_rotation(c.found, c.w, c.h, 0);
        EXPECT_FALSE(e.converged);
        EXPECT_FALSE(e.reason.empty());
        const Mat3 identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
        EXPECT_EQ(e.left_to_right, identity) << "no projection is invented";
    }
}

// ---- the tool, as a user runs it ---------------------------------------------

class Tool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const scene::Scene plain = render(), turned = render(kTurn);
        left_ = new Gray(gray(plain.left, kW, kH));
        right_ = new Gray(gray(plain.right, kW, kH));
        turned_ = new Gray(gray(turned.right, kW, kH));
        testing::write_file(*dir_ / "left.pgm", testing::encode_pgm(*left_));
        testing::write_file(*dir_ / "right.pgm", testing::encode_pgm(*right_));
        testing::write_file(*dir_ / "turned.pgm", testing::encode_pgm(*turned_));
        testing::write_file(*dir_ / "moved.pgm", testing::encode_pgm(moved(*right_, -12.4, 0.3, 1)));
        testing::write_file(*dir_ / "rolled.pgm", testing::encode_pgm(moved(*right_, 0, 0.5, 1)));
        // A calibration that changes nothing: the pair stays as it is.
        testing::write_file(*dir_ / "eye.json",
                            "{\"P1\": [1,0,0,0, 0,1,0,0, 0,0,1,0], \"P2\": [1,0,0,0, 0,1,0,0, 0,0,1,0]}");
        testing::write_file(*dir_ / "flat.pgm", testing::encode_pgm(Gray(kW, kH, 90)));
    }
    static void TearDownTestSuite() {
        delete left_;
        delete right_;
        delete turned_;
        delete dir_;
    }
    // The library's default extents, which cover the scene's disparities:
    // the runs compared below use the same search.
    static std::vector<std::string> fixed_search(std::vector<std::string> args) {
        if (std::find(args.begin(), args.end(), "--search-neg") == args.end())
            args.insert(args.end(), {"--search-neg", "30", "--search-pos", "0"});
        return args;
    }
    static json analyze(std::vector<std::string> args, std::string *err = nullptr) {
        args = fixed_search(args);
        args.insert(args.begin(), "analyze");
        args.push_back("--json");
        const auto run = run_tool(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        if (err) *err = run.err;
        return json::parse(run.out);
    }
    static constexpr scene::Rotation kTurn{0.3, 0.6, 0.4};
    static TempDir *dir_;
    static Gray *left_, *right_, *turned_;
};

TempDir *Tool::dir_ = nullptr;
Gray *Tool::left_ = nullptr;
Gray *Tool::right_ = nullptr;
Gray *Tool::turned_ = nullptr;

TEST_F(Tool, WarnsOfAPairThatIsNotRectified) {
    std::string err;
    const json moved = analyze({*dir_ / "left.pgm", *dir_ / "moved.pgm"}, &err);
    const json &a = moved["alignment"];
    EXPECT_NEAR(a["vertical_offset_px"].get<double>(), -12.4, 0.2);
    EXPECT_NEAR(a["roll_deg"].get<double>(), 0.3, 0.05);
    EXPECT_NEAR(a["scale_ratio"].get<double>(), 1.0, 0.001);
    EXPECT_GE(a["correspondences"].get<uint32_t>(), 100u);
    EXPECT_EQ(err, "parvex: warning: the pair is not rectified: vertical offset -12.4 px; give --calib or --auto-align\n");

    struct Case {
        std::vector<std::string> args;
        const char *warning; // its start, "" for none
        const char *then = ""; // and what follows it on its line
    };
    const std::string L = *dir_ / "left.pgm";
    // The right view at 0.6 of its brightness: darker, but as aligned.
    Gray dark = *right_;
    for (uint8_t &v : dark.pixels) v = static_cast<uint8_t>(v * 6 / 10);
    testing::write_file(*dir_ / "dark.pgm", testing::encode_pgm(dark));
    const std::string data = PARVEX_CLI_TEST_DATA, rig = data + "/board_rig.json";
    const std::vector<Case> cases = {
        {{L, *dir_ / "right.pgm"}, ""},
        {{L, *dir_ / "dark.pgm"}, ""},
        {{L, *dir_ / "moved.pgm", "--quiet"}, ""},
        // Rows meet at the centre but not at the corners (160 px x 0.5 degrees).
        {{L, *dir_ / "rolled.pgm"}, "parvex: warning: the pair is not rectified: roll 0.", "degrees, rows up to 1.2 "
                                   "px apart where its corners were matched; give --calib or --auto-align\n"},
        // A real rig calibrated well: its rows meet as a rectified pair's.
        {{data + "/board01_left.jpg", data + "/board01_right.jpg", "--calib", rig, "--search-neg", "150"}, ""},
        {{L, *dir_ / "moved.pgm", "--calib", *dir_ / "eye.json"},
         "parvex: warning: the pair is not rectified by the calibration: vertical offset -12.4 px; the calibration "
         "gives no translation between the cameras, and its correction of the right view alone cannot remove the "
         "vertical disparity that a baseline off level gives near objects: give its K1, K2, R and T so that both "
         "views can be rectified, or check that it is of these cameras, in this order (--swap)"},
        {{L, *dir_ / "flat.pgm"}, "parvex: warning: cannot check whether the pair is rectified: no corner "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = fixed_search(c.args);
        args.insert(args.begin(), "analyze");
        const auto run = run_tool(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // Said once, first (other warnings about the frame may follow).
        std::istringstream lines(run.err);
        std::vector<std::string> about_alignment;
        for (std::string line; std::getline(lines, line);)
            if (line.find("rectified") != std::string::npos && line.rfind("parvex: warning: ", 0) == 0)
                about_alignment.push_back(line);
        if (*c.warning) {
            EXPECT_EQ(run.err.rfind(c.warning, 0), 0u) << run.err;
            EXPECT_NE(run.err.find(c.then), std::string::npos) << run.err;
            EXPECT_EQ(about_alignment.size(), 1u) << run.err;
        } else {
            EXPECT_EQ(about_alignment, std::vector<std::string>{}) << run.err;
        }
        if (c.args.size() > 2 && c.args[2] == "--quiet") {
            EXPECT_EQ(run.err, "");
        }
        // The table says what was measured.
        EXPECT_NE(run.out.find("\nalignment"), std::string::npos) << run.out;
    }

    // A real rig calibrated well whose baseline is not level (0.69 mm over
    // 83.2): correcting the right view alone left its board's corners 0.95
    // px rms apart (the vertical disparity f Cy / Z of near objects), so both
    // views are rectified from the cameras, which leaves 0.16 px.
    {
        const auto run = run_tool({"converge", data + "/board01_left.jpg", data + "/board01_right.jpg", "--calib", rig,
                                   "-o", *dir_ / "board_l.png", "-o", *dir_ / "board_r.png"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_NE(run.err.find("parvex: note: " + rig + ": the baseline is not level (the right camera 0.69 higher "
                               "over 83.2): both views are rectified from the cameras, not the right view alone\n"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("correcting the right view alone"), std::string::npos) << run.err;
        std::vector<cv::Point2f> corners[2];
        for (int v = 0; v < 2; ++v) {
            const cv::Mat view = cv::imread(*dir_ / (v ? "board_r.png" : "board_l.png"), cv::IMREAD_GRAYSCALE);
            ASSERT_TRUE(cv::findChessboardCorners(view, cv::Size(9, 6), corners[v]));
            cv::cornerSubPix(view, corners[v], cv::Size(5, 5), cv::Size(-1, -1),
                             cv::TermCriteria(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 30, 0.01));
        }
        double ss = 0;
        for (size_t i = 0; i < corners[0].size(); ++i) ss += std::pow(corners[1][i].y - corners[0][i].y, 2);
        EXPECT_LT(std::sqrt(ss / static_cast<double>(corners[0].size())), 0.3);
    }
    // A board filling the view: its corners match their twins a square away
    // (they gave -34.35 px from 17 of them); set aside, they give no number.
    {
        const json board = analyze({data + "/board08_left.jpg", data + "/board08_right.jpg", "--calib", rig,
                                    "--search-neg", "200"});
        const json &offset = board["alignment"]["vertical_offset_px"];
        EXPECT_TRUE(offset.is_null() || std::fabs(offset.get<double>()) < 1.0) << board["alignment"];
    }

    // A calibration of other frames is refused before the pair is measured
    // through it: the refusal is the only line.
    const std::string vga = *dir_ / "vga.json";
    testing::write_file(vga, "{\"P1\": [1,0,0,0, 0,1,0,0, 0,0,1,0], \"P2\": [1,0,0,0, 0,1,0,0, 0,0,1,0], "
                             "\"image_size\": [640, 480]}");
    const auto run = run_tool({"analyze", L, *dir_ / "moved.pgm", "--calib", vga});
    EXPECT_EQ(run.exit_code, 7);
    EXPECT_EQ(run.err, "parvex: " + vga + ": field \"image_size\": calibrated for 640 x 480, frames are " +
                           std::to_string(kW) + " x " + std::to_string(kH) + "\n");
}

TEST_F(Tool, AutoAlignAnalysesTheTurnedPairAsTheUnturnedOne) {
    const json plain = analyze({*dir_ / "left.pgm", *dir_ / "right.pgm"});
    std::string err;
    const json aligned = analyze({*dir_ / "left.pgm", *dir_ / "turned.pgm", "--auto-align"}, &err);
    EXPECT_EQ(err.find("rectified"), std::string::npos) << err;
    const json &a = aligned["alignment"];
    EXPECT_EQ(a["rectification"], "auto-align");
    EXPECT_LT(std::fabs(a["vertical_offset_px"].get<double>()), 0.3);
    EXPECT_LT(std::fabs(a["roll_deg"].get<double>()), 0.02);
    EXPECT_NEAR(a["rotation"]["pitch_deg"].get<double>(), kTurn.pitch, 0.01);
    EXPECT_NEAR(a["rotation"]["roll_deg"].get<double>(), kTurn.roll, 0.02);
    EXPECT_NEAR(a["rotation"]["yaw_deg"].get<double>(), kTurn.yaw, 0.05);
    EXPECT_NEAR(a["before"]["vertical_offset_px"].get<double>(), -3.4, 0.2);
    for (const char *field : {"kept_min_px", "kept_max_px", "range_px"})
        EXPECT_NEAR(aligned[field].get<double>(), plain[field].get<double>(), 0.5) << field;
    EXPECT_GT(aligned["disparities"].get<double>(), 0.8 * plain["disparities"].get<double>());

    // The right lens alone bending the view (barrel distortion): the
    // rotation-only model cannot fit it, and the warning says so and what
    // helps.
    const double F = (kW >> 1) / 0.4986;
    const cv::Matx33d K(F, 0, kW >> 1, 0, F, kH >> 1, 0, 0, 1);
    const cv::Mat D = (cv::Mat_<double>(1, 5) << -0.3, 0.08, 0, 0, 0);
    testing::write_file(*dir_ / "bent.pgm", testing::encode_pgm(testing::distort(*turned_, K, D)));
    std::string bent_err;
    analyze({*dir_ / "left.pgm", *dir_ / "bent.pgm", "--auto-align"}, &bent_err);
    EXPECT_NE(bent_err.find("after --auto-align: its model, the right camera only turned, does not fit this pair "
                            "(lens distortion, or cameras of different focal lengths, are not in it); --fov with the "
                            "cameras' own field of view may help, a calibration of the rig (parvex calibrate, then "
                            "--calib) rectifies it\n"),
              std::string::npos)
        << bent_err;

    // The table shows the estimate and what is left after it.
    const auto table = run_tool(fixed_search({"analyze", *dir_ / "left.pgm", *dir_ / "turned.pgm", "--auto-align"}));
    EXPECT_NE(table.out.find("auto-align: right camera turned pitch +0.60"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("alignment after auto-align: vertical offset "), std::string::npos) << table.out;

    // A sequence is aligned on its first pair, and says so in notes.
    std::string raw(left_->pixels.begin(), left_->pixels.end());
    raw.append(turned_->pixels.begin(), turned_->pixels.end());
    testing::write_file(*dir_ / "turned.raw", raw);
    const auto seq = run_tool(fixed_search({"sequence", "--raw", "320x240", "--json", "--auto-align"}), *dir_ / "turned.raw");
    ASSERT_EQ(seq.exit_code, 0) << seq.err;
    EXPECT_EQ(seq.err.rfind("parvex: note: auto-align: right camera turned pitch +0.60", 0), 0u) << seq.err;
    const json first = json::parse(seq.out.substr(0, seq.out.find('\n')));
    for (const char *field : {"shift_px", "kept_min_px", "kept_max_px", "disparities", "state"})
        EXPECT_EQ(first[field], aligned["frames"][0][field]) << field;
}

TEST_F(Tool, AutoAlignRefusesWhatItCannotEstimate) {
    const std::string L = *dir_ / "left.pgm", F = *dir_ / "flat.pgm";
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *says;
    };
    const std::vector<Case> cases = {
        {{"analyze", L, F, "--auto-align"}, 7, "--auto-align: no corner of the left view could be tracked"},
        {{"analyze", L, F, "--auto-align", "--calib", *dir_ / "eye.json"}, 2, "either --calib or --auto-align"},
        {{"analyze", L, F, "--fov", "60"}, 2, "--fov is for --auto-align"},
        {{"analyze", L, F, "--auto-align", "--fov", "200"}, 3, "--fov must be"},
        {{"analyze", L, F, "--auto-align", "--fov", "0"}, 3, "--fov must be"},
    };
    std::string flat_frames;
    for (int i = 0; i < 2; ++i) flat_frames += std::string(kW * kH, 'x') + std::string(kW * kH, 'x');
    testing::write_file(*dir_ / "flat.raw", flat_frames);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto run = run_tool(c.args, c.args[0] == "sequence" ? *dir_ / "flat.raw" : "");
        EXPECT_EQ(run.exit_code, c.code);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("WITHIN"), std::string::npos) << "nothing analysed: " << run.out;
    }
}

// A take whose first frames are black is aligned on the first frame that
// can be, and measured from there as a take that starts with it; a take
// with no such frame ends in 7 after its frames.
TEST_F(Tool, ATakeIsAlignedOnItsFirstFrameThatCanBe) {
    const Gray black(kW, kH, 0), flat(kW, kH, 'x');
    struct Case {
        const char *name;
        std::vector<std::pair<const Gray *, const Gray *>> frames;
        int code;
        std::vector<std::string> says;
    };
    const std::vector<Case> cases = {
        {"black, then turned",
         {{&black, &black}, {&black, &black}, {left_, turned_}, {left_, turned_}},
         0,
         {"parvex: warning: frame 1: --auto-align: ",
          "parvex: note: frame 3: --auto-align: aligned on this frame, the first that can be; frames 1 .. 2 were "
          "measured as they came\n",
          "parvex: note: auto-align: right camera turned pitch +0.60"}},
        {"turned only", {{left_, turned_}, {left_, turned_}}, 0, {"parvex: note: auto-align: right camera turned pitch +0.60"}},
        {"flat throughout", {{&flat, &flat}, {&flat, &flat}}, 7,
         {"parvex: no frame of the take can be aligned; on the first, --auto-align: "}},
    };
    std::vector<json> reference;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string raw;
        for (const auto &[l, r] : c.frames) {
            raw.append(l->pixels.begin(), l->pixels.end());
            raw.append(r->pixels.begin(), r->pixels.end());
        }
        testing::write_file(*dir_ / "take.raw", raw);
        const auto run = run_tool(fixed_search({"sequence", "--raw", "320x240", "--json", "--auto-align"}), *dir_ / "take.raw");
        EXPECT_EQ(run.exit_code, c.code) << run.err;
        for (const auto &text : c.says) EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
        std::vector<json> lines;
        std::istringstream out(run.out);
        for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
        ASSERT_EQ(lines.size(), c.frames.size()) << "every frame reported";
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["frame"], i + 1);
        if (c.code != 0) continue;
        // From the frame it is aligned on, the take is measured as one that
        // starts there.
        const std::vector<json> aligned(lines.end() - 2, lines.end());
        if (reference.empty())
            reference = aligned;
        else
            for (size_t i = 0; i < 2; ++i)
                for (const char *field : {"shift_px", "kept_min_px", "kept_max_px", "disparities", "state"})
                    EXPECT_EQ(aligned[i][field], reference[i][field]) << field;
    }
}

// The check again during a take: a rig bumped in the middle (the right
// view rolled 1.5 degrees, or lowered 12.4 px, from frame 9 on), and a take whose first frames
// are flat, so that the first check cannot tell, and whose rows then do not
// meet. Each is warned of once, with the frame it was seen in; a steady
// take gets no word.
TEST_F(Tool, ATakeIsCheckedAgainWhenItsRowsMayHaveMoved) {
    const Gray bumped = moved(*right_, 0, 1.5, 1), low = moved(*right_, -12.4, 0, 1), flat(kW, kH, 90);
    struct Case {
        const char *name;
        std::vector<std::pair<const Gray *, const Gray *>> frames;
        const char *warning; // "" for none
    };
    auto take = [](size_t n, std::pair<const Gray *, const Gray *> a, size_t from, std::pair<const Gray *, const Gray *> b) {
        std::vector<std::pair<const Gray *, const Gray *>> f;
        for (size_t i = 1; i <= n; ++i) f.push_back(i < from ? a : b);
        return f;
    };
    const std::vector<Case> cases = {
        {"steady", take(16, {left_, right_}, 17, {left_, right_}), ""},
        // Its matches pile at a limit rather than fail: the schedule finds it.
        {"rolled at frame 9", take(34, {left_, right_}, 9, {left_, &bumped}),
         "parvex: warning: frame 31: the views' rows no longer meet: vertical offset "},
        // Its matches fail: the collapse of the count finds it at once.
        {"lowered at frame 9", take(16, {left_, right_}, 9, {left_, &low}),
         "parvex: warning: frame 9: the views' rows no longer meet: vertical offset -12.4"},
        {"flat, then low", take(16, {&flat, &flat}, 4, {left_, &low}),
         "parvex: warning: frame 6: the views' rows no longer meet: vertical offset -12.4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            testing::write_file(folder / ("left_" + std::to_string(i + 1) + ".pgm"), testing::encode_pgm(*c.frames[i].first));
            testing::write_file(folder / ("right_" + std::to_string(i + 1) + ".pgm"), testing::encode_pgm(*c.frames[i].second));
        }
        const auto run = run_tool({"sequence", folder.path(), "--search-neg", "30", "--search-pos", "0"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const std::string again = "rows no longer meet";
        if (*c.warning) {
            const size_t at = run.err.find(c.warning);
            EXPECT_NE(at, std::string::npos) << run.err;
            EXPECT_EQ(run.err.find(again, at + std::strlen(c.warning)), std::string::npos) << "once: " << run.err;
        } else {
            EXPECT_EQ(run.err.find(again), std::string::npos) << run.err;
        }
    }
}

// A re-check runs beside the frames that follow it, and its finding is taken
// kCheckLag frames after the frame it checked, whenever it is done (or at
// the take's end when that comes first), naming the frame it checked.
TEST_F(Tool, ARecheckIsTakenAFixedNumberOfFramesOn) {
    const Gray low = moved(*right_, -12.4, 0, 1);
    std::vector<std::string> said;
    set_message_sink([&](const std::string &line) { said.push_back(line); });
    struct Case {
        uint32_t frames;     // the take's length; from frame 9 on the right view is lowered
        uint32_t taken;      // the frame on which frame 9's check is taken; 0: at the end
    };
    for (const Case c : {Case{16, 9 + kCheckLag}, Case{10, 0}}) {
        SCOPED_TRACE(c.frames);
        said.clear();
        AlignmentReport first;
        first.check = fit_misalignment(track_corners(*left_, *right_, nullptr), kW, kH);
        ASSERT_FALSE(first.check.misaligned());
        AlignmentWatch watch(first, std::nullopt);
        uint32_t taken = 0;
        for (uint32_t f = 1; f <= c.frames; ++f) {
            FrameResult r;
            r.frame = f;
            r.disparities = f < 9 ? 1000 : 100; // collapsed at frame 9: checked then
            if (watch.frame(r, *left_, f < 9 ? *right_ : low)) {
                EXPECT_EQ(taken, 0u) << "taken once";
                taken = f;
                EXPECT_TRUE(watch.check().misaligned());
            }
            // Nothing is said before the check is taken.
            EXPECT_EQ(said.empty(), taken == 0) << f;
        }
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(watch.finish(), c.taken == 0);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].rfind("parvex: warning: frame 9: the views' rows no longer meet: vertical offset -12.4", 0), 0u)
            << said[0];
        EXPECT_NE(said[0].find("(the collected disparities fell from 1000 to 100)"), std::string::npos) << said[0];
    }
    set_message_sink(nullptr);
}

TEST_F(Tool, SwapExchangesTheViewsOfEveryInputForm) {
    const std::string L = *dir_ / "left.pgm", R = *dir_ / "right.pgm";
    std::vector<uint8_t> sbs;
    std::string raw, raw_swapped;
    for (uint32_t y = 0; y < kH; ++y)
        for (const Gray *g : {left_, right_})
            sbs.insert(sbs.end(), g->pixels.begin() + y * kW, g->pixels.begin() + (y + 1) * kW);
    testing::write_file(*dir_ / "sbs.pgm", testing::encode_pgm(gray(sbs, 2 * kW, kH)));
    raw.append(left_->pixels.begin(), left_->pixels.end());
    raw.append(right_->pixels.begin(), right_->pixels.end());
    raw_swapped.append(right_->pixels.begin(), right_->pixels.end());
    raw_swapped.append(left_->pixels.begin(), left_->pixels.end());
    testing::write_file(*dir_ / "pair.raw", raw);
    testing::write_file(*dir_ / "swapped.raw", raw_swapped);

    // Swapped, the pair's disparities are positive: the search must reach them.
    const std::vector<std::string> search = {"--search-neg", "4", "--search-pos", "28"};
    auto with = [&](std::vector<std::string> a) {
        a.insert(a.end(), search.begin(), search.end());
        return a;
    };
    const json expected = analyze(with({R, L}));
    EXPECT_GT(expected["kept_min_px"].get<double>(), 0);
    for (const auto &args : {with({L, R, "--swap"}), with({"--layout", "sbs", *dir_ / "sbs.pgm", "--swap"})}) {
        SCOPED_TRACE(args[2]);
        const json swapped = analyze(args);
        EXPECT_EQ(swapped["frames"], expected["frames"]);
        EXPECT_EQ(swapped["alignment"], expected["alignment"]);
        if (args[0] == L) {
            EXPECT_EQ(swapped["input"]["left"], R);
        }
    }

    std::vector<std::string> seq = with({"sequence", "--raw", "320x240", "--json"});
    const auto plain = run_tool(seq, *dir_ / "swapped.raw");
    seq.push_back("--swap");
    const auto swapped = run_tool(seq, *dir_ / "pair.raw");
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    ASSERT_EQ(swapped.exit_code, 0) << swapped.err;
    EXPECT_EQ(swapped.out, plain.out);
    EXPECT_NE(plain.out.find("\"frame\""), std::string::npos);
}

} // namespace
} // namespace parvex::cli
