// Video files in: a take written with OpenCV's video writer gives, frame by
// frame, the results of the same decoded frames given as image files; bad
// videos get their exit codes; and the progress line's text.
#include "report/errors.h"
#include "files.h"
#include "report/progress.h"
#include "input/video.h"
#include "video.h"
#include "support/allocator.h"

#include "scene.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>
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

// Writes `frames` (BGR) losslessly: FFV1 in planar RGB decodes to the same
// frames on every run.
void write_video(const std::string &path, const std::vector<cv::Mat> &frames) {
    std::string why;
    ASSERT_TRUE(testing::write_video(path, frames, {}, &why)) << path << ": " << why;
}

// The frames as the tool's reader decodes them.
std::vector<cv::Mat> decode(const std::string &path) { return testing::decode_bgr(path); }

void write_video_spec(const std::string &path, const std::vector<cv::Mat> &frames, const testing::VideoSpec &recipe) {
    std::string why;
    ASSERT_TRUE(testing::write_video(path, frames, recipe, &why)) << path << ": " << why;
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
        const auto lines = lines_of(from_video.out), image_lines = lines_of(from_images.out);
        ASSERT_EQ(lines.size(), size_t{kFrames});
        ASSERT_EQ(image_lines.size(), size_t{kFrames});
        for (size_t i = 0; i < lines.size(); ++i) {
            // The same results; a video's frames have their times, 25 a second.
            nlohmann::json v = nlohmann::json::parse(lines[i]), p = nlohmann::json::parse(image_lines[i]);
            EXPECT_EQ(v["time_s"], nlohmann::json(static_cast<double>(i) / 25)) << lines[i];
            EXPECT_EQ(p["time_s"], nlohmann::json(nullptr));
            v.erase("time_s");
            p.erase("time_s");
            EXPECT_EQ(v, p);
            EXPECT_GT(v["disparities"].get<int>(), 20) << lines[i];
        }
    }
}

// The luma of a frame comes from its decoded planes: an RGB-coded frame
// gets the image files' weights (the same plane as a PNG of its pixels), a
// YUV-coded one its own luma plane, stretched from video range by the table.
TEST_F(Video, LumaComesFromTheDecodedPlanes) {
    TempDir tmp;
    const auto pictures = testing::decode_pictures(*dir_ / "left.mkv");
    ASSERT_FALSE(pictures.empty());
    ASSERT_EQ(pictures[0].kind, Picture::Kind::rgb);
    const auto frames = decode(*dir_ / "left.mkv");
    ASSERT_TRUE(cv::imwrite(tmp / "f.png", frames[0]));
    const Gray a = luma_of(pictures[0]), b = read_image(tmp / "f.png");
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.pixels, b.pixels);

    // Video range: 16 is black, 235 white, and the steps between are spread.
    const std::vector<std::pair<int, int>> table = {{0, 0}, {15, 0}, {16, 0}, {17, 1}, {126, 128}, {235, 255}, {255, 255}};
    for (const auto &[y, full] : table) EXPECT_EQ(full_range_luma(static_cast<uint8_t>(y)), full) << y;
    testing::VideoSpec yuv;
    yuv.pixel_format = "yuv420p";
    write_video_spec(tmp / "yuv.mkv", {frames[0]}, yuv);
    const auto planes = testing::decode_pictures(tmp / "yuv.mkv");
    ASSERT_EQ(planes.size(), 1u);
    ASSERT_EQ(planes[0].kind, Picture::Kind::yuv);
    const Gray c = luma_of(planes[0]);
    for (uint32_t y = 0; y < c.height; ++y)
        for (uint32_t x = 0; x < c.width; ++x)
            ASSERT_EQ(c.at(x, y), full_range_luma(planes[0].planes[0].at<uint8_t>(static_cast<int>(y), static_cast<int>(x))));
}

TEST_F(Video, BadVideos) {
    TempDir tmp;
    // Cut at 60 %: the container still announces three frames.
    const std::string whole = testing::read_file(*dir_ / "take.mkv");
    testing::write_file(tmp / "cut.mkv", whole.substr(0, whole.size() * 6 / 10));
    testing::write_file(tmp / "text.mp4", "not a video at all\n");
    // An MP4 as FFmpeg writes it by default keeps its index (the moov atom)
    // at the end: cut, it has none, and the demuxer's words say why.
    testing::VideoSpec mp4;
    mp4.encoder = "mpeg4";
    mp4.pixel_format = "yuv420p";
    write_video_spec(tmp / "whole.mp4", decode(*dir_ / "take.mkv"), mp4);
    const std::string whole_mp4 = testing::read_file(tmp / "whole.mp4");
    testing::write_file(tmp / "cut.mp4", whole_mp4.substr(0, whole_mp4.size() * 6 / 10));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int code;
        const char *says;
    };
    const std::vector<Case> cases = {
        {"missing", {*dir_ / "none.mp4"}, 4, "none.mp4: cannot open"},
        {"not a video", {tmp / "text.mp4"}, 4, "text.mp4: cannot open as a video (moov atom not found: a file cut short, or not a video)\n"},
        {"cut mp4, its index gone", {tmp / "cut.mp4"}, 4, "cut.mp4: cannot open as a video (moov atom not found: a file cut short, or not a video)\n"},
        {"cut", {tmp / "cut.mkv"}, 5, "cut or damaged after frame"},
        {"shorter right view", {"--left", *dir_ / "left.mkv", "--right", *dir_ / "short.mkv"}, 6, "short.mkv ends after 2 frames"},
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

// What a take's container says is a hint and what its decoder says is
// heard: a frame count announced from a longer audio track is no promise,
// a frame size that changes mid-stream is refused, corrupt data in the
// middle is reported by frame (the frames are kept), a file cut inside a
// frame is cut, and a memory limit is not bad input.
TEST_F(Video, WhatTheContainerAndTheDecoderSay) {
    TempDir tmp;
    const auto left = decode(*dir_ / "left.mkv");
    ASSERT_EQ(left.size(), size_t{kFrames});
    std::vector<cv::Mat> six;
    for (int i = 0; i < 6; ++i) six.push_back(left[static_cast<size_t>(i % kFrames)]);
    // Three frames and two seconds of audio: 50 frames by the container's duration.
    testing::VideoSpec audio;
    audio.audio = true;
    audio.audio_seconds = 2;
    write_video_spec(tmp / "audio.mkv", {left[0], left[1], left[2]}, audio);
    // 160 x 120, then 80 x 60, in one transport stream (the decoder gives
    // the first part's frames but the last, which the new size cuts off).
    testing::VideoSpec mpeg2;
    mpeg2.encoder = "mpeg2video";
    mpeg2.pixel_format = "yuv420p";
    std::vector<cv::Mat> small;
    for (const auto &f : left) {
        cv::Mat s;
        cv::resize(f, s, cv::Size(kW / 2, kH / 2));
        small.push_back(s);
    }
    write_video_spec(tmp / "a.ts", left, mpeg2);
    write_video_spec(tmp / "b.ts", small, mpeg2);
    testing::write_file(tmp / "sizes.ts", testing::read_file(tmp / "a.ts") + testing::read_file(tmp / "b.ts"));
    // Intra frames only, and frame 4's data scrambled in its middle: the
    // decoder drops it, and only it.
    mpeg2.options = {"g", "1"};
    mpeg2.encoder = "mpeg2video";
    write_video_spec(tmp / "intra.mkv", six, mpeg2);
    const auto packets = testing::video_packets(tmp / "intra.mkv");
    ASSERT_EQ(packets.size(), 6u);
    std::string bytes = testing::read_file(tmp / "intra.mkv");
    for (int64_t i = packets[3].first + packets[3].second / 3; i < packets[3].first + packets[3].second * 2 / 3; i += 5)
        bytes[static_cast<size_t>(i)] = static_cast<char>(bytes[static_cast<size_t>(i)] ^ 0x5a);
    testing::write_file(tmp / "corrupt.mkv", bytes);
    // Cut in the middle of the last frame.
    const std::string whole = testing::read_file(tmp / "intra.mkv");
    testing::write_file(tmp / "cut.mkv", whole.substr(0, static_cast<size_t>(packets[5].first + packets[5].second / 2)));
    // One large frame, for a memory limit.
    write_video_spec(tmp / "large.mkv", {cv::Mat(3000, 4000, CV_8UC3, cv::Scalar(40, 90, 140))}, {});

    struct Case {
        const char *name;
        std::string file;
        std::string before; // shell commands first
        int code;
        size_t lines;       // of results
        std::string says;   // the last line of standard error
    };
    const std::vector<Case> cases = {
        {"a count from the duration", tmp / "audio.mkv", "", 0, 3, ""},
        {"a size that changes", tmp / "sizes.ts", "", 6, 2,
         "parvex: " + tmp / "sizes.ts" + ": frame 3 is 80 x 60, the video's frames are 160 x 120 (the size changes "
                                         "mid-stream)"},
        {"corrupt data", tmp / "corrupt.mkv", "", 0, 5,
         "parvex: warning: " + tmp / "corrupt.mkv" +
             ": 1 frame of the stream decoded with errors (frame 4), 1 of them dropped by the decoder; the decoder repaired the pictures, so their "
             "results may be off"},
        {"cut in a frame", tmp / "cut.mkv", "", 5, 5, "cut or damaged after frame 5"},
        {"a memory limit", tmp / "large.mkv", "ulimit -d 131072", 11, 0, "parvex: not enough memory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.before.empty() && parvex::test::allocator_replaced_by()) continue; // the limit would not be the tool's
        testing::Shell shell;
        shell.before = c.before;
        const auto run = run_tool({"sequence", "--json", c.file, "--layout", "sbs"}, "", shell);
        EXPECT_EQ(run.exit_code, c.code) << run.err;
        EXPECT_EQ(lines_of(run.out).size(), c.lines) << run.out;
        std::vector<std::string> err = lines_of(run.err);
        // The take's own complaints: the rendered pair is not rectified, which is said for each.
        err.erase(std::remove_if(err.begin(), err.end(),
                                 [](const std::string &l) {
                                     return l.find("rectified") != std::string::npos ||
                                            l.find("disparities") != std::string::npos ||
                                            l.rfind("parvex: note: ", 0) == 0 ||
                                            l.find(" frames in ") != std::string::npos;
                                 }),
                  err.end());
        if (c.says.empty()) {
            EXPECT_EQ(err, std::vector<std::string>{}) << run.err;
        } else {
            ASSERT_EQ(err.size(), 1u) << run.err;
            EXPECT_NE(err[0].find(c.says), std::string::npos) << run.err;
        }
    }
}

// A variable frame rate: each result carries its frame's own time.
TEST_F(Video, TimesOfAVariableFrameRate) {
    TempDir tmp;
    const auto left = decode(*dir_ / "left.mkv");
    const std::vector<int64_t> ms = {0, 40, 100, 110, 200};
    testing::VideoSpec vfr;
    vfr.times_ms = ms;
    write_video_spec(tmp / "vfr.mkv", {left[0], left[1], left[2], left[1], left[0]}, vfr);
    const auto run = run_tool({"--quiet", "sequence", "--json", tmp / "vfr.mkv", "--layout", "sbs"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), ms.size());
    for (size_t i = 0; i < ms.size(); ++i)
        EXPECT_EQ(nlohmann::json::parse(lines[i])["time_s"].get<double>(), static_cast<double>(ms[i]) / 1000) << i;
    // The CSV's time column.
    const auto csv = run_tool({"--quiet", "sequence", tmp / "vfr.mkv", "--layout", "sbs"});
    const auto rows = lines_of(csv.out);
    ASSERT_EQ(rows.size(), ms.size() + 1);
    const std::string after_verdict = rows[3].substr(rows[3].rfind('"') + 2);
    EXPECT_EQ(after_verdict.substr(0, after_verdict.find(',')), "0.1");
}

// A run stopped by SIGINT says after which frame, keeps the results of the
// frames before whole, line by line, and leaves no partial output.
TEST_F(Video, AnInterruptedRunSaysWhereItStopped) {
    TempDir tmp;
    constexpr uint32_t w = 64, h = 48;
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const std::string err_path = tmp / "err";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(e, 2);
        close(in[1]);
        close(out[0]);
        const std::string plot = tmp / "plot.svg";
        execl(testing::tool_executable(), "parvex", "sequence", "--raw", "64x48", "--json", "--plot", plot.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    const scene::Scene s = scene::render(scene::demo_layout(w, h));
    std::string frame(s.left.begin(), s.left.end());
    frame.append(s.right.begin(), s.right.end());
    // Two frames, then wait for their two lines.
    std::string got;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(write(in[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    char buf[4096];
    while (std::count(got.begin(), got.end(), '\n') < 2) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    kill(child, SIGINT);
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(in[1]);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    const auto lines = lines_of(got);
    ASSERT_EQ(lines.size(), 2u) << got;
    EXPECT_EQ(got.back(), '\n');
    for (const auto &l : lines) EXPECT_NO_THROW(nlohmann::json::parse(l)) << l;
    const auto err = lines_of(testing::read_file(err_path));
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "parvex: interrupted after frame 2");
    EXPECT_EQ(tmp.files(), std::vector<std::string>{"err"}) << "no plot, whole or partial";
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
