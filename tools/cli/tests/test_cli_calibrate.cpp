// `parvex calibrate` on chessboard pairs rendered through a known rig: the
// rig it recovers, the files it writes, and what `analyze --calib` makes of
// them against the true calibration.
#include "calib/calibration.h"
#include "calib/stereo_fit.h"
#include "chessboard.h"
#include "files.h"

#include "scene.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <sstream>

namespace parvex::cli {
namespace {

using nlohmann::json;
using testing::run_tool;
using testing::TempDir;

// Checks stereo calibration at two levels: by running the command-line tool on image files in a
// temporary folder, and by calling the fit and the warning function directly. Rig holds the true
// cameras and kPoses the board positions, and both feed the rendered images as well as the
// projected corner points. The tool-level tests write PNG files, then judge the exit code, the
// text on both output streams and the files left behind. The last two tests need no images and
// compare numbers or message fragments. Lengths are in millimetres and the pose mapping is right =
// R * left + T throughout.
constexpr int kW = 480, kH = 360;

// The rig: the scene library's cameras (so that its rendered scenes are what
// this rig sees), 60 mm apart, with barrel distortion in both lenses.
struct Rig {
    double focal = scene::focal_length(kW);
    // The principal point is the image centre, (240, 180) for 480 x 360. The members below build
    // on one another, focal before K and layout before R before T, and default initializers run in
    // declaration order, so reordering them would read values not yet set.
    cv::Matx33d K{focal, 0, kW >> 1, 0, focal, kH >> 1, 0, 0, 1};
    std::vector<double> D1{-0.15, 0.04, 0, 0, 0}, D2{-0.12, 0.03, 0, 0, 0};
    scene::Layout layout = scene::demo_layout(kW, kH);
    cv::Matx33d R = cv::Matx33d(scene::rotation_matrix(layout.rotation).data());
    // The right camera's centre C sits at (60, 0, 0) in the left camera's frame. The centre must
    // map to the origin of the right frame, so R * C + T = 0 gives T = -(R * C). Without rotation
    // that would be (-60, 0, 0), which is why a normal rig has a negative x here.
    cv::Vec3d T = -(R * cv::Vec3d(60, 0, 0));

    // Writes the true rig as a calibration file for the analyze command. Both cameras share one K
    // and differ in distortion. The lambda turns a matrix into three nested rows, the layout that
    // matrix() below reads back.
    std::string json_text() const {
        auto rows = [](const cv::Matx33d &m) {
            json j = json::array();
            for (int r = 0; r < 3; ++r) j.push_back({m(r, 0), m(r, 1), m(r, 2)});
            return j;
        };
        return json{{"K1", rows(K)}, {"K2", rows(K)}, {"D1", D1}, {"D2", D2}, {"R", rows(R)},
                    {"T", {T[0], T[1], T[2]}}, {"image_size", {kW, kH}}}
            .dump();
    }
};

// Reads three rows of three numbers; at() throws on a short row or a missing one, so a malformed
// result fails the test instead of leaving elements unset.
cv::Matx33d matrix(const json &rows) {
    cv::Matx33d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m(r, c) = rows.at(static_cast<size_t>(r)).at(static_cast<size_t>(c)).get<double>();
    return m;
}

// Rodrigues turns a rotation into a vector whose length is the angle in radians, whatever the
// axis. Given the product of one rotation and the transpose of another, this is the single angle
// between them, zero when they agree.
double angle_degrees(const cv::Matx33d &R) {
    cv::Vec3d v;
    cv::Rodrigues(R, v);
    return cv::norm(v) * 180.0 / M_PI;
}

// Board poses that fill the frame at several depths and tilts, all seen
// whole by both cameras.
const std::vector<std::pair<cv::Vec3d, cv::Vec3d>> kPoses = {
    {{0, 0, 0}, {30, 0, 480}},        {{30, 0, 5}, {-30, -40, 520}},   {{-30, 5, 0}, {90, 40, 520}},
    {{0, 35, -6}, {-20, 45, 560}},    {{5, -35, 8}, {80, -45, 560}},   {{20, 25, 12}, {10, 50, 460}},
    {{-25, 25, -10}, {60, -50, 480}}, {{15, -28, 5}, {-40, 0, 500}},   {{-15, -22, -6}, {100, 10, 500}},
    {{35, 10, 0}, {30, -20, 600}},    {{-10, 30, 20}, {30, 0, 440}},   {{10, -30, -20}, {30, 10, 440}},
};

// Renders twelve good pairs and one bad one, calibrates from them, checks messages, previews and
// the recovered rig, then analyses a distorted scene with the true and the recovered calibration.
// The later steps read files written by the calibrate run, so that run's exit code is asserted
// before them.
TEST(Calibrate, RecoversTheRigAndItsFilesAnalyseLikeTheTruth) {
    const Rig rig;
    const testing::Board board; // 9 x 6 inner corners of 25 mm
    const testing::BoardCamera left_cam(rig.K, rig.D1, kW, kH), right_cam(rig.K, rig.D2, kW, kH);
    TempDir dir;
    const std::string shots = dir / "shots";
    std::filesystem::create_directory(shots);
    // The index counts from zero and the file number from one, so index 12 names left_13.png, the
    // number the skip messages are expected to show.
    auto name = [&](const char *side, size_t i) { return shots + "/" + side + "_" + std::to_string(i + 1) + ".png"; };
    for (size_t i = 0; i < kPoses.size(); ++i) {
        cv::Matx33d Rb;
        cv::Vec3d tb;
        testing::board_pose(board, kPoses[i].first, kPoses[i].second, Rb, tb);
        // The right view needs the board's pose in its own frame. Putting Rb * X + tb into R * x +
        // T gives the rotation R * Rb and the translation R * tb + T; rendering with the left pose
        // would put both cameras in one place.
        const Gray l = left_cam.render(board, Rb, tb), r = right_cam.render(board, rig.R * Rb, rig.R * tb + rig.T);
        testing::write_file(name("left", i), testing::encode_png(kW, kH, 1, 8, l.pixels));
        testing::write_file(name("right", i), testing::encode_png(kW, kH, 1, 8, r.pixels));
    }
    // A pair whose right view missed the board.
    testing::write_file(name("left", kPoses.size()), testing::read_file(name("left", 0)));
    // The left image is a copy of pair 1, so the board is found there and the uniform grey right
    // image alone causes the skip. This pins the message to the right view.
    testing::write_file(name("right", kPoses.size()), testing::encode_png(kW, kH, 1, 8, std::vector<uint8_t>(kW * kH, 90)));

    // An earlier calibration in the folder is replaced, and said to be.
    std::filesystem::create_directory(dir / "rig");
    testing::write_file(dir / "rig/calibration.json", "{}");
    // The square is given as 2.5cm while the board is 25 mm, so the 60 mm baseline checked below
    // also proves the unit conversion.
    const auto run = run_tool({"calibrate", shots, "--board", "9x6", "--square", "2.5cm", "--out", dir / "rig",
                               "--preview", dir / "preview"});
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    EXPECT_NE(run.err.find("parvex: note: replaced the earlier " + dir / "rig/calibration.json\n"), std::string::npos)
        << run.err;
    // The three absent texts are the poor-fit, swapped-views and short-baseline warnings; a good
    // rig must trigger none of them.
    EXPECT_EQ(run.err.find("RMS reprojection error is"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("to the left of the left one"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("the baseline is"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("RMS reprojection error"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("12 of 13 pairs used"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nboard search "), std::string::npos) << run.out; // the time of each pair's search
    EXPECT_NE(run.out.find(" s a pair on average, at most "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  13  skipped: the board is not found in the right view"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("pair 13 (" + name("left", 12) + ", " + name("right", 12) + ") skipped"), std::string::npos)
        << run.err;
    // The loop runs to 13, not 12, because the skipped pair gets a preview too. Each preview is
    // two views wide, 960 x 360.
    for (size_t i = 1; i <= kPoses.size() + 1; ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "/pair_%03zu.png", i);
        const auto size = testing::png_size(dir / "preview" + file);
        EXPECT_EQ(size.width, 2u * kW) << file;
        EXPECT_EQ(size.height, 2u * kH) << file;
    }

    const json cal = json::parse(testing::read_file(dir / "rig/calibration.json"));
    for (const char *k : {"K1", "K2"}) {
        SCOPED_TRACE(k);
        const cv::Matx33d K = matrix(cal[k]);
        // The tolerance is relative, half a percent of the true focal length, and is applied to x
        // and y separately.
        EXPECT_LE(std::fabs(K(0, 0) / rig.focal - 1), 0.005) << K(0, 0);
        EXPECT_LE(std::fabs(K(1, 1) / rig.focal - 1), 0.005) << K(1, 1);
    }
    const cv::Vec3d T(cal["T"][0].get<double>(), cal["T"][1].get<double>(), cal["T"][2].get<double>());
    // Rotation keeps length, so the norm of T is the baseline itself: 60 mm, within 0.3 mm.
    EXPECT_LE(std::fabs(cv::norm(T) / 60.0 - 1), 0.005) << cv::norm(T);
    EXPECT_LE(angle_degrees(matrix(cal["R"]) * rig.R.t()), 0.05);
    EXPECT_EQ(cal["image_size"], json({kW, kH}));

    // A scene through the same lenses: the calibration's files give the same
    // results as the true calibration.
    const scene::Scene sc = scene::render(rig.layout);
    Gray l(kW, kH), r(kW, kH);
    l.pixels = sc.left;
    r.pixels = sc.right;
    // The scene is rendered without lens distortion, so each view is passed through its own lens
    // model here. The analysis then has to undo the distortion with the coefficients from the
    // calibration under test.
    testing::write_file(dir / "left.png", testing::encode_png(kW, kH, 1, 8, testing::distort(l, rig.K, cv::Mat(rig.D1)).pixels));
    testing::write_file(dir / "right.png", testing::encode_png(kW, kH, 1, 8, testing::distort(r, rig.K, cv::Mat(rig.D2)).pixels));
    testing::write_file(dir / "truth.json", rig.json_text());
    auto analyze = [&](std::vector<std::string> calib) {
        std::vector<std::string> args = {"analyze", dir / "left.png", dir / "right.png", "--json"};
        // Options go in right after the command name, each before the previous one. For the
        // two-file form the intrinsics therefore come first on the command line, although the list
        // names the extrinsics first.
        for (const auto &c : calib) args.insert(args.begin() + 1, {"--calib", c});
        const auto a = run_tool(args);
        // A fatal assertion cannot be used in a lambda that returns a value. After a failed run
        // the parse below may throw as well, but the tool's error text has already been recorded.
        EXPECT_EQ(a.exit_code, 0) << a.err;
        return json::parse(a.out);
    };
    const json truth = analyze({dir / "truth.json"});
    // The calibration is tried both as one JSON file and as a pair of YAML files, since calibrate
    // writes both forms and each must lead to the same analysis.
    for (const auto &files : std::vector<std::vector<std::string>>{
             {dir / "rig/calibration.json"}, {dir / "rig/extrinsics.yml", dir / "rig/intrinsics.yml"}}) {
        SCOPED_TRACE(files[0]);
        const json got = analyze(files);
        for (const char *field : {"shift_px", "kept_min_px", "kept_max_px"})
            EXPECT_LE(std::fabs(got[field].get<double>() - truth[field].get<double>()), 0.25)
                << field << ": " << got[field] << " vs " << truth[field];
        EXPECT_EQ(got["state"], truth["state"]);
    }
}

// Each case must end with its own exit code and a message naming the cause. The failed fits must
// also leave no output folder behind.
TEST(Calibrate, RefusesWhatItCannotCalibrate) {
    const Rig rig;
    const testing::Board board;
    const testing::BoardCamera cam(rig.K, rig.D1, kW, kH);
    TempDir dir;
    cv::Matx33d Rb;
    cv::Vec3d tb;
    testing::board_pose(board, kPoses[0].first, kPoses[0].second, Rb, tb);
    const std::string shot = testing::encode_png(kW, kH, 1, 8, cam.render(board, Rb, tb).pixels);
    // Folder a holds two complete pairs, enough to reach the count check and fail it. The files in
    // pv carry the names that previews get, which sets up the clash between inputs and previews.
    for (const char *f : {"a/left_1.png", "a/right_1.png", "a/left_2.png", "a/right_2.png", "pv/pair_001.png",
                          "pv/pair_002.png"}) {
        std::filesystem::create_directories(dir / "pv");
        std::filesystem::create_directories(dir / "a");
        testing::write_file(dir / f, shot);
    }
    testing::write_file(dir / "small.png", testing::encode_png(kW / 2, kH, 1, 8, std::vector<uint8_t>(kW * kH / 2, 90)));
    testing::write_file(dir / "tiny.png", testing::encode_png(15, 12, 1, 8, std::vector<uint8_t>(15 * 12, 90)));
    // Poses that leave the focal lengths unknown: one pose again and again,
    // and boards that all face the camera (moved and turned in their plane).
    std::filesystem::create_directories(dir / "same");
    std::filesystem::create_directories(dir / "flat");
    const testing::BoardCamera right_cam(rig.K, rig.D2, kW, kH);
    // Six pairs exceed the minimum of five, so these runs get past the count check and fail on the
    // poses themselves. In flat the in-plane turn goes -12, -7, -2, 3, 8, 13 while the position
    // changes, so the poses are distinct but the board's tilt never is.
    for (size_t i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i + 1) + ".png";
        testing::write_file(dir / "same/left_" + n, shot);
        testing::write_file(dir / "same/right_" + n, shot);
        testing::board_pose(board, {0, 0, 5.0 * static_cast<double>(i) - 12}, kPoses[i].second, Rb, tb);
        testing::write_file(dir / "flat/left_" + n, testing::encode_png(kW, kH, 1, 8, cam.render(board, Rb, tb).pixels));
        testing::write_file(dir / "flat/right_" + n,
                            testing::encode_png(kW, kH, 1, 8, right_cam.render(board, rig.R * Rb, rig.R * tb + rig.T).pixels));
    }
    // The field says is a fragment that must occur in the error output, not the whole message.
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *says;
    };
    const std::vector<Case> cases = {
        {{"calibrate", dir / "a", "--square", "25mm"}, 2, "--board"},
        {{"calibrate", dir / "a", "--board", "9x6"}, 2, "--square"},
        {{"calibrate", dir / "a", "--board", "9x6", "--square", "25 furlongs"}, 2, "--square"},
        {{"calibrate", dir / "a", "--board", "6x6", "--square", "25"}, 3, "no orientation"},
        {{"calibrate", dir / "a/left_1.png", "--board", "9x6", "--square", "25"}, 4, "not a folder"},
        {{"calibrate", dir / "a/left_1.png", dir / "small.png", "--board", "9x6", "--square", "25"}, 6, "small.png"},
        {{"calibrate", dir / "tiny.png", dir / "tiny.png", dir / "tiny.png", dir / "tiny.png", "--board", "9x6", "--square", "25"},
         6, "tiny.png is 15 x 12: too small to show a 9x6 board (at least 40 x 28 pixels)"},
        {{"calibrate", dir / "a", "--board", "9x6", "--square", "25mm", "--out", dir / "a/left_1.png/x"}, 9, "left_1.png"},
        // Previews named as the inputs would replace them.
        {{"calibrate", dir / "pv/pair_001.png", dir / "pv/pair_002.png", "--board", "9x6", "--square", "25mm", "--out",
          dir / "out", "--preview", dir / "pv"},
         2, "pair_001.png: is an input of this run"},
        {{"calibrate", dir / "a", "--board", "9x6", "--square", "25mm", "--out", dir / "out"}, 7,
         "2 of 2 pairs show the board in both views; a calibration needs at least 5"},
        {{"calibrate", dir / "same", "--board", "9x6", "--square", "25mm", "--out", dir / "out"}, 7,
         "the board is in 1 distinct pose in the 6 pairs that show it"},
        {{"calibrate", dir / "flat", "--board", "9x6", "--square", "25mm", "--out", dir / "out"}, 7,
         "the board faces the same way in every pair"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto run = run_tool(c.args);
        EXPECT_EQ(run.exit_code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // The last message must be one line that ends the output. If the error text is 40
        // characters and its last prefix starts at 10, the rest is 30 long and its first newline
        // must be at 29, which is 40 - 10 - 1.
        EXPECT_EQ(run.err.substr(run.err.rfind("parvex: ")).find('\n'), run.err.size() - run.err.rfind("parvex: ") - 1);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out")) << "no folder of a failed calibration";
    // Here the parent folder does not exist either, so a failed run must not leave made behind,
    // nor the rig and preview folders inside it.
    const auto nested = run_tool({"calibrate", dir / "a", "--board", "9x6", "--square", "25mm", "--out",
                                  dir / "made/rig", "--preview", dir / "made/preview"});
    EXPECT_EQ(nested.exit_code, 7) << nested.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "made")) << "no folder of a failed calibration";
}

// The fit's minimum is the one OpenCV's dense stereo calibration reaches (the
// sparse solve changes the time, not the result): corners of the rig's boards
// with a little noise, fitted both ways.
TEST(Calibrate, TheFitReachesTheDenseCalibrationsMinimum) {
    const Rig rig;
    const testing::Board board;
    std::vector<cv::Point3f> corners;
    // Corners run along each row in turn, on the plane z = 0. Projection keeps this order, so
    // point i of each view belongs to corner i, as both fits require.
    for (int r = 0; r < board.rows; ++r)
        for (int c = 0; c < board.cols; ++c)
            corners.emplace_back(static_cast<float>(c * board.square), static_cast<float>(r * board.square), 0.0f);
    std::vector<std::vector<cv::Point2f>> left, right;
    // The fixed seed repeats the same noise on each run. Noise of 0.1 px keeps the smallest error
    // above zero, so the two solvers have to agree on a real compromise and not just on an exact
    // fit.
    cv::RNG rng(7);
    for (const auto &pose : kPoses) {
        cv::Matx33d Rb;
        cv::Vec3d tb, rv, rv2;
        testing::board_pose(board, pose.first, pose.second, Rb, tb);
        cv::Rodrigues(Rb, rv);
        cv::Rodrigues(rig.R * Rb, rv2);
        std::vector<cv::Point2f> l, r;
        cv::projectPoints(corners, rv, tb, rig.K, rig.D1, l);
        cv::projectPoints(corners, rv2, rig.R * tb + rig.T, rig.K, rig.D2, r);
        for (auto *v : {&l, &r})
            for (auto &p : *v) p += cv::Point2f(static_cast<float>(rng.gaussian(0.1)), static_cast<float>(rng.gaussian(0.1)));
        left.push_back(l);
        right.push_back(r);
    }
    const cv::Size size(kW, kH);
    const StereoFit fit = fit_stereo(corners, left, right, size);

    const std::vector<std::vector<cv::Point3f>> object(kPoses.size(), corners);
    cv::Mat K1, D1, K2, D2, R, T, E, F, per_view;
    std::vector<cv::Mat> rv, tv;
    // With k3 fixed and the tangential terms held at zero, k1 and k2 are the distortion terms left
    // free. That is why the distortion check below stops after two coefficients.
    const int flags = cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
    cv::calibrateCamera(object, left, size, K1, D1, rv, tv, flags);
    cv::calibrateCamera(object, right, size, K2, D2, rv, tv, flags);
    // The single-camera results are the starting point, and the intrinsics are refined further
    // because the flags given here replace the default that fixes them. The tight stopping rule,
    // up to 200 iterations or 1e-10, brings the reference close enough to its minimum for the
    // small tolerances below.
    const double rms = cv::stereoCalibrate(object, left, right, K1, D1, K2, D2, size, R, T, E, F, per_view,
                                           cv::CALIB_USE_INTRINSIC_GUESS | flags,
                                           cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-10));
    EXPECT_NEAR(fit.rms, rms, 1e-6);
    // A single index walks a 3 x 3 matrix row by row in both types, so index 5 is row 1, column 2,
    // the y of the principal point in K.
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(fit.left.K.val[i], K1.at<double>(i), 1e-3) << i;
        EXPECT_NEAR(fit.right.K.val[i], K2.at<double>(i), 1e-3) << i;
        EXPECT_NEAR(fit.R.val[i], R.at<double>(i), 1e-7) << i;
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(fit.left.D[static_cast<size_t>(i)], D1.at<double>(i), 1e-5) << i;
        EXPECT_NEAR(fit.right.D[static_cast<size_t>(i)], D2.at<double>(i), 1e-5) << i;
    }
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(fit.T[i], T.at<double>(i), 1e-4) << i;
    // Each row of per_view is one pair, with the left view's error in column 0 and the right
    // view's in column 1; per_pair must follow the same layout.
    for (size_t k = 0; k < kPoses.size(); ++k)
        for (int c = 0; c < 2; ++c) EXPECT_NEAR(fit.per_pair[k][static_cast<size_t>(c)], per_view.at<double>(static_cast<int>(k), c), 1e-6);
}

// The result's warnings: a large reprojection error, two views from one
// place, and a right camera on the left camera's left (the views swapped).
TEST(Calibrate, WarnsAboutAPoorOrSwappedResult) {
    const std::array<double, 9> I = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double c = std::cos(M_PI / 18), sn = std::sin(M_PI / 18); // 10 degrees about y
    const std::array<double, 9> Ry = {c, 0, sn, 0, 1, 0, -sn, 0, c};
    // The list says holds one fragment per expected warning, in the order they are returned; an
    // empty list means no warning at all.
    struct Case {
        double rms;
        std::array<double, 9> R;
        std::array<double, 3> T;
        std::vector<std::string> says;
    };
    const std::string poor = "the RMS reprojection error is ", swapped = "the right camera to the left of the left one";
    // The right camera's centre is minus R transposed times T, so the sign of T's x alone does not
    // settle the side once there is rotation. The values also pin the limits: an error of exactly
    // 1.0 px and a baseline of exactly 1 mm pass, while 1.001 px and 0.999 mm each warn. A zero
    // baseline yields its own warning and not the swapped one.
    const std::vector<Case> cases = {
        {0.2, I, {-60, 0, 0}, {}},
        {1.0, Ry, {-60 * c, 0, 60 * sn}, {}}, // the right camera at x = +60 through a rotation
        {1.001, I, {-60, 0, 0}, {poor + "1.001 px, above 1 px"}},
        {0.3, I, {60, 0, 0}, {swapped + " (its centre at x = -60.00 mm"}},
        {9.2, I, {194, 0, 0}, {poor + "9.200 px", swapped}},
        {0.04, I, {0, 0, 0}, {"the baseline is 0.00 mm, under 1 mm"}}, // the right views copies of the left
        {0.3, I, {0, 0.999, 0}, {"a copy of the left"}},
        {0.3, I, {-1, 0, 0}, {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.rms);
        const auto got = calibration_warnings(k.rms, k.R, k.T);
        // The count is a fatal check because the loop below uses the same index for both lists; an
        // extra warning would otherwise read past the end of says.
        ASSERT_EQ(got.size(), k.says.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(k.says[i]), std::string::npos) << got[i];
        for (const auto &w : got) EXPECT_EQ(w.find('\n'), std::string::npos) << w;
    }
}

} // namespace
} // namespace parvex::cli
