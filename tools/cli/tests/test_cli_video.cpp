// Video files in: a take written with OpenCV's video writer gives, frame by
// frame, the results of the same decoded frames given as image files; bad
// videos get their exit codes; and the progress line's text.
#include "report/errors.h"
#include "files.h"
#include "report/progress.h"
#include "input/video.h"

#include "scene.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <sstream>

namespace parvex::cli {
namespace {

using testing::run_tool;
using testing::TempDir;

constexpr int kW = 160, kH = 120, kFrames = 3;

// Colour from a grey level, so that the luma conversion matters: no channel
// equals the luma.
cv::Vec3b tint(uint8_t g) {
    return {static_cast<uint8_t>(g / 2), g, static_cast<uint8_t>(std::min(255, g + 30))};
}

// Writes `frames` (BGR) losslessly; FFV1 in Matroska decodes to the same
// frames on every run.
void write_video(const std::string &path, const std::vector<cv::Mat> &frames) {
    cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 25, frames[0].size());
    ASSERT_TRUE(writer.isOpened()) << path;
    for (const auto &f : frames) writer.write(f);
}

// The frames as the tool's reader decodes them.
std::vector<cv::Mat> decode(const std::string &path) {
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    std::vector<cv::Mat> out;
    cv::Mat f;
    while (capture.read(f)) out.push_back(f.clone());
    return out;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class Video : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // A take whose planes come nearer frame by frame.
        std::vector<cv::Mat> sbs, left, right;
        scene::Layout layout = scene::demo_layout(kW, kH);
        for (int i = 0; i < kFrames; ++i) {
            const scene::Scene s = scene::render(layout);
            cv::Mat l(kH, kW, CV_8UC3), r(kH, kW, CV_8UC3);
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x) {
                    l.at<cv::Vec3b>(y, x) = tint(s.left[static_cast<size_t>(y) * kW + x]);
                    r.at<cv::Vec3b>(y, x) = tint(s.right[static_cast<size_t>(y) * kW + x]);
                }
            cv::Mat both;
            cv::hconcat(l, r, both);
            sbs.push_back(both);
            left.push_back(l);
            right.push_back(r);
            for (auto &layer : layout.layers) layer.disparity -= 1.5;
        }
        write_video(*dir_ / "take.mkv", sbs);
        write_video(*dir_ / "left.mkv", left);
        write_video(*dir_ / "right.mkv", right);
        write_video(*dir_ / "short.mkv", {right[0], right[1]});
        const cv::Mat small = left[0](cv::Rect(0, 0, kW / 2, kH)).clone();
        write_video(*dir_ / "small.mkv", {small, small, small});
    }
    static void TearDownTestSuite() { delete dir_; }
    static TempDir *dir_;
};

TempDir *Video::dir_ = nullptr;

TEST_F(Video, FramesGiveTheResultsOfTheSameFramesAsImages) {
    TempDir images;
    const auto sbs = decode(*dir_ / "take.mkv");
    const auto left = decode(*dir_ / "left.mkv"), right = decode(*dir_ / "right.mkv");
    ASSERT_EQ(sbs.size(), size_t{kFrames});
    ASSERT_EQ(left.size(), size_t{kFrames});
    ASSERT_EQ(right.size(), size_t{kFrames});
    TempDir sbs_dir, pair_dir;
    for (int i = 0; i < kFrames; ++i) {
        const std::string n = std::to_string(i + 1) + ".png";
        ASSERT_TRUE(cv::imwrite(sbs_dir / ("frame_" + n), sbs[static_cast<size_t>(i)]));
        ASSERT_TRUE(cv::imwrite(pair_dir / ("left_" + n), left[static_cast<size_t>(i)]));
        ASSERT_TRUE(cv::imwrite(pair_dir / ("right_" + n), right[static_cast<size_t>(i)]));
    }
    struct Case {
        const char *name;
        std::vector<std::string> video, images;
    };
    const std::vector<Case> cases = {
        {"one side-by-side video (the default layout)", {*dir_ / "take.mkv"}, {sbs_dir.path(), "--layout", "sbs"}},
        {"a video per view", {"--left", *dir_ / "left.mkv", "--right", *dir_ / "right.mkv"}, {pair_dir.path()}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> a = {"sequence", "--json"}, b = a;
        a.insert(a.end(), c.video.begin(), c.video.end());
        b.insert(b.end(), c.images.begin(), c.images.end());
        const auto from_video = run_tool(a), from_images = run_tool(b);
        ASSERT_EQ(from_video.exit_code, 0) << from_video.err;
        ASSERT_EQ(from_images.exit_code, 0) << from_images.err;
        const auto lines = lines_of(from_video.out);
        ASSERT_EQ(lines.size(), size_t{kFrames});
        EXPECT_EQ(lines, lines_of(from_images.out));
        for (const auto &line : lines) EXPECT_GT(nlohmann::json::parse(line)["disparities"].get<int>(), 20) << line;
    }
}

// Frames are luma with the image files' weights: a decoded frame and the
// same frame read back from a PNG give the same plane.
TEST_F(Video, LumaIsTheImageFilesLuma) {
    TempDir tmp;
    const auto frames = decode(*dir_ / "left.mkv");
    ASSERT_FALSE(frames.empty());
    ASSERT_TRUE(cv::imwrite(tmp / "f.png", frames[0]));
    const Gray a = luma_of(frames[0]), b = read_image(tmp / "f.png");
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.pixels, b.pixels);
    const cv::Vec3b p = frames[0].at<cv::Vec3b>(5, 7);
    EXPECT_EQ(a.at(7, 5), luma601(p[2], p[1], p[0]));
}

TEST_F(Video, BadVideos) {
    TempDir tmp;
    // Cut at 60 %: the container still announces three frames.
    const std::string whole = testing::read_file(*dir_ / "take.mkv");
    testing::write_file(tmp / "cut.mkv", whole.substr(0, whole.size() * 6 / 10));
    testing::write_file(tmp / "text.mp4", "not a video at all\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int code;
        const char *says;
    };
    const std::vector<Case> cases = {
        {"missing", {*dir_ / "none.mp4"}, 4, "none.mp4: cannot open"},
        {"not a video", {tmp / "text.mp4"}, 4, "cannot open as a video"},
        {"cut", {tmp / "cut.mkv"}, 5, "its container announces"},
        {"shorter right view", {"--left", *dir_ / "left.mkv", "--right", *dir_ / "short.mkv"}, 6, "has 2"},
        {"smaller right view", {"--left", *dir_ / "left.mkv", "--right", *dir_ / "small.mkv"}, 6, "80 x 120"},
        {"left without right", {"--left", *dir_ / "left.mkv"}, 2, "--right is missing"},
        {"right without left", {"--right", *dir_ / "right.mkv"}, 2, "--left is missing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Quiet: the rendered pair is not rectified, which is said before
        // some of these faults show.
        std::vector<std::string> args = {"--quiet", "sequence"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = run_tool(args);
        EXPECT_EQ(run.exit_code, c.code) << run.err;
        // One line, the tool's own: the decoder's messages stay silent.
        EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

TEST(ProgressText, BarRateAndTimeLeft) {
    struct Case {
        size_t done, total;
        double seconds;
        const char *note, *line;
    };
    const std::vector<Case> cases = {
        {12, 48, 2.0, "WITHIN", "[######..................] 12/48  25%  6.0 frames/s  0:06 left  WITHIN"},
        {48, 48, 4.0, "", "[########################] 48/48 100%  12.0 frames/s  0:00 left"},
        {1, 7200, 1.0, "", "[........................] 1/7200   0%  1.0 frames/s  1:59:59 left"},
        {12, 0, 2.0, "", "frame 12  6.0 frames/s"},  // no total from the container
        {50, 48, 2.0, "", "frame 50  25.0 frames/s"}, // more frames than it announced
        {0, 48, 0.0, "", "[........................] 0/48   0%"},
    };
    for (const auto &c : cases) EXPECT_EQ(ProgressText::format(c.done, c.total, c.seconds, c.note), c.line);
}

// The progress line is redrawn at most once per gap, whatever the frame
// rate; the first state and a final one are drawn at once.
TEST(ProgressText, RedrawsAreLimitedByTime) {
    using ms = std::chrono::milliseconds;
    struct Step {
        int at_ms;
        bool final, drawn;
    };
    const std::vector<Step> steps = {
        {0, false, true},    // the first state at once
        {1, false, false},   {99, false, false}, // frames sooner than the gap are dropped
        {100, false, true},  {150, false, false},
        {160, true, true},   // the final state is never dropped
        {170, false, false}, // and counts as a redraw
        {400, false, true},  // a slow frame is drawn
    };
    RedrawLimiter limit(ms(100));
    const RedrawLimiter::Clock::time_point t0{};
    for (const auto &s : steps)
        EXPECT_EQ(limit.due(t0 + ms(s.at_ms), s.final), s.drawn) << s.at_ms;
    limit.reset(); // a new line draws its first state at once
    EXPECT_TRUE(limit.due(t0 + ms(401)));
}

} // namespace
} // namespace parvex::cli
