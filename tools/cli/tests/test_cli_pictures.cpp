// The pictures: valid PNG and SVG files of the documented sizes, drawn where
// the data says, and never left half-written.
#include "output/draw.h"
#include "report/errors.h"
#include "files.h"
#include "output/output.h"

#include "report/messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <cairo.h>
#include <gtest/gtest.h>

namespace parvex::cli {
namespace {

using testing::TempDir;

struct Fixture {
    PictureContext pc;
    FrameDetail detail;
    FrameResult result;
    Gray left;
};

// A frame of w x h with the default search range; analysis at half height
// when `half`. Histogram: 100 disparities as in a typical frame, of which the
// trims removed 3 at the low end and 2 at the high end.
Fixture make_fixture(uint32_t w, uint32_t h, bool half) {
    Fixture f;
    f.pc.input_width = w;
    f.pc.input_height = h;
    f.pc.analysis_width = w;
    f.pc.analysis_height = half ? h >> 1 : h;
    f.pc.search_neg = 30;
    f.pc.search_pos = 0;
    f.pc.window = {w, f.pc.analysis_height, 0, 0};
    f.detail.collected.assign(241, 0);
    f.detail.collected[10] = 3;
    f.detail.collected[100] = 40;
    f.detail.collected[120] = 50;
    f.detail.collected[200] = 5;
    f.detail.collected[230] = 2;
    f.detail.kept = f.detail.collected;
    f.detail.kept[10] = 0;
    f.detail.kept[100] = 38;
    f.detail.kept[200] = 2;
    f.detail.kept[230] = 0;
    f.detail.left_analysis = Gray(w, f.pc.analysis_height, 120);
    f.detail.right_rectified = Gray(w, f.pc.analysis_height, 120);
    f.detail.points = {{20, 10, -140}, {40, 12, -120}, {60, 14, -40}};
    f.left = Gray(w, h, 120);
    f.result.frame = 1;
    f.result.state = S3D_RANGE_WITHIN;
    f.result.shift_px = 11.25f;
    f.result.depth_ratio = 100.0f / 341.0f;
    f.result.comfort_limit = 341;
    f.result.key_points = 150;
    f.result.disparities = 100;
    f.result.has_data = true;
    f.result.range = 100;
    f.result.kept_min = -140;
    f.result.kept_max = -40;
    return f;
}

// The RGB of one pixel of a PNG.
struct Pixel {
    int r, g, b;
};
Pixel pixel_at(const std::string &png, int x, int y) {
    cairo_surface_t *s = cairo_image_surface_create_from_png(png.c_str());
    EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    const unsigned char *data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    const uint32_t v = *reinterpret_cast<const uint32_t *>(data + y * stride + x * 4);
    cairo_surface_destroy(s);
    return {static_cast<int>((v >> 16) & 255), static_cast<int>((v >> 8) & 255), static_cast<int>(v & 255)};
}

TEST(Pictures, FilesOfTheDocumentedSizes) {
    TempDir dir;
    for (bool half : {false, true}) {
        SCOPED_TRACE(half ? "half height" : "full height");
        const Fixture wide = make_fixture(320, 240, half);
        write_overlay(dir / "overlay.png", wide.left, wide.pc, wide.detail, wide.result);
        write_anaglyph(dir / "anaglyph.png", wide.pc, wide.detail, wide.result);
        write_histogram(dir / "histogram.png", wide.pc, wide.detail, wide.result);
        write_histogram(dir / "histogram.svg", wide.pc, wide.detail, wide.result);
        const auto ov = testing::png_size(dir / "overlay.png");
        EXPECT_EQ(ov.width, 320u);
        EXPECT_EQ(ov.height, 240u);
        const auto an = testing::png_size(dir / "anaglyph.png");
        EXPECT_EQ(an.width, 320u) << "wide frames: the two panels one below the other";
        EXPECT_EQ(an.height, 480u);
        const auto hp = testing::png_size(dir / "histogram.png");
        EXPECT_EQ(hp.width, 960u);
        EXPECT_EQ(hp.height, 560u);
        const auto hs = testing::svg_size(dir / "histogram.svg");
        EXPECT_EQ(hs.width, 960u);
        EXPECT_EQ(hs.height, 560u);
    }
    const Fixture tall = make_fixture(100, 200, false);
    write_anaglyph(dir / "tall.png", tall.pc, tall.detail, tall.result);
    const auto t = testing::png_size(dir / "tall.png");
    EXPECT_EQ(t.width, 200u) << "tall frames: the two panels side by side";
    EXPECT_EQ(t.height, 200u);

    std::vector<FrameResult> frames;
    for (uint32_t i = 1; i <= 30; ++i) {
        FrameResult r = make_fixture(64, 64, false).result;
        r.frame = i;
        r.has_data = i % 7 != 0;
        r.state = r.has_data ? S3D_RANGE_WITHIN : S3D_RANGE_EXCEEDED;
        frames.push_back(r);
    }
    write_plot(dir / "plot.png", frames);
    write_plot(dir / "plot.svg", frames);
    const auto pp = testing::png_size(dir / "plot.png");
    EXPECT_EQ(pp.width, 1000u);
    EXPECT_EQ(pp.height, 560u);
    const auto ps = testing::svg_size(dir / "plot.svg");
    EXPECT_EQ(ps.width, 1000u);
    EXPECT_EQ(ps.height, 560u);
    // Histograms without data and a plot of one frame are drawn too.
    Fixture empty = make_fixture(64, 64, false);
    empty.detail.collected.assign(241, 0);
    empty.detail.kept.assign(241, 0);
    empty.detail.points.clear();
    empty.result.has_data = false;
    write_histogram(dir / "empty.png", empty.pc, empty.detail, empty.result);
    write_overlay(dir / "empty_overlay.png", empty.left, empty.pc, empty.detail, empty.result);
    write_plot(dir / "one.svg", {empty.result});
    EXPECT_EQ(testing::png_size(dir / "empty.png").width, 960u);
    EXPECT_EQ(testing::png_size(dir / "empty_overlay.png").width, 64u);
    EXPECT_EQ(testing::svg_size(dir / "one.svg").width, 1000u);
}

// The overlay darkens what the scan area never visits (search_neg + 3
// columns on the left, search_pos + 3 past its last column on the right,
// three rows at the top and the bottom) and outlines the analysed window.
TEST(Pictures, OverlayShadesWhatTheScanAreaNeverVisits) {
    TempDir dir;
    Fixture f = make_fixture(400, 300, false);
    f.pc.search_neg = 60;
    f.pc.search_pos = 20;
    f.detail.points.clear();
    f.pc.window = {300, 200, 50, 50}; // width, height, x, y: its outline clear of the bands
    write_overlay(dir / "overlay.png", f.left, f.pc, f.detail, f.result);
    auto level = [&](int x, int y) {
        const Pixel p = pixel_at(dir / "overlay.png", x, y);
        return (p.r + p.g + p.b) / 3;
    };
    const int open = level(200, 150); // the frame's grey, dimmed a little
    for (const auto &[x, y] : std::vector<std::pair<int, int>>{{30, 150}, {61, 120}, {378, 150}, {395, 40}, {200, 1}})
        EXPECT_LT(level(x, y), open - 40) << x << ", " << y << " is never scanned";
    for (const auto &[x, y] : std::vector<std::pair<int, int>>{{70, 150}, {370, 150}, {200, 10}, {200, 40}})
        EXPECT_EQ(level(x, y), open) << x << ", " << y << " is scanned";
    // The analysed window, the window within the scan area: columns 63 ..
    // 349, rows 50 .. 249; its outline is cyan, not grey.
    const Pixel edge = pixel_at(dir / "overlay.png", 63, 150);
    EXPECT_GT(edge.b, edge.r + 60) << "the analysed window's left edge";
}

TEST(Pictures, KeyPointsAndShiftAreDrawnWhereTheDataSays) {
    TempDir dir;
    // Half height: analysis row 30 covers frame rows 60 and 61.
    Fixture f = make_fixture(400, 300, true);
    f.detail.points = {{100, 30, -80}};
    write_overlay(dir / "overlay.png", f.left, f.pc, f.detail, f.result);
    const Pixel on = pixel_at(dir / "overlay.png", 100, 61);
    EXPECT_FALSE(on.r == on.g && on.g == on.b) << "a coloured key point at frame row 61";
    const Pixel off = pixel_at(dir / "overlay.png", 100, 31);
    EXPECT_TRUE(off.r == off.g && off.g == off.b) << "nothing at frame row 31";

    // A bright column at 50 in the rectified right view, moved by +5 pixels,
    // appears in cyan at column 55 of the lower panel and at 50 in the upper.
    Fixture a = make_fixture(200, 100, false);
    a.detail.left_analysis = Gray(200, 100, 0);
    a.detail.right_rectified = Gray(200, 100, 0);
    for (uint32_t y = 0; y < 100; ++y) a.detail.right_rectified.at(50, y) = 250;
    a.result.shift_px = 5.0f;
    write_anaglyph(dir / "anaglyph.png", a.pc, a.detail, a.result);
    const Pixel upper = pixel_at(dir / "anaglyph.png", 50, 70);
    EXPECT_EQ(upper.r, 0);
    EXPECT_EQ(upper.g, 250);
    EXPECT_EQ(upper.b, 250);
    const Pixel lower = pixel_at(dir / "anaglyph.png", 55, 170);
    EXPECT_EQ(lower.g, 250);
    EXPECT_EQ(pixel_at(dir / "anaglyph.png", 50, 170).g, 0);
}

TEST(Pictures, NothingIsLeftBehindWhenAFileCannotBeWritten) {
    TempDir dir;
    const Fixture f = make_fixture(64, 64, false);
    const std::string missing = dir / "no-such-folder/histogram.png";
    try {
        write_histogram(missing, f.pc, f.detail, f.result);
        FAIL() << "wrote into a folder that does not exist";
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), Exit::cannot_write);
        EXPECT_NE(std::string(e.what()).find("no-such-folder/histogram.png"), std::string::npos);
    }
    // Over an existing file the old content stays until the new one is whole,
    // and no temporary file remains either way.
    testing::write_file(dir / "plot.png", "old");
    write_plot(dir / "plot.png", {f.result});
    EXPECT_EQ(testing::png_size(dir / "plot.png").width, 1000u);
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"plot.png"}));
}

TEST(Pictures, ASignalRemovesTheFileBeingWritten) {
    TempDir dir;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        remove_pending_files_on_signals();
        // A folder made for the outputs, a set of many finished files waiting
        // in it, and one still being written.
        const std::string made = dir / "made";
        ::mkdir(made.c_str(), 0755);
        remove_folder_on_signals(made.c_str());
        OutputSet outputs;
        for (int i = 0; i < 100; ++i) write_text_file(made + "/pair_" + std::to_string(i) + ".png", "a picture");
        PendingFile file(made + "/plot.png");
        testing::write_file(file.temp_path(), "half a picture");
        std::raise(SIGTERM);
        _exit(0); // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the signal still ends the process";
    EXPECT_EQ(dir.files(), std::vector<std::string>{});
}

TEST(Pictures, ASignalOnAnotherThreadWaitsForTheLineBeingWritten) {
    TempDir dir;
    const std::string out = dir / "lines.txt";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        remove_pending_files_on_signals();
        // A thread that does not hold signals (as a decoder's threads do not)
        // receives SIGINT while this one writes a line with signals held.
        std::atomic<bool> go{false};
        std::thread other([&] {
            while (!go.load()) std::this_thread::yield();
            std::raise(SIGINT);
        });
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        {
            const SignalsHeld held;
            go.store(true);
            other.join();
            const char line[] = "a whole line\n";
            if (::write(fd, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) _exit(3);
        }
        _exit(0); // not reached: the signal is taken when the line is out
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "the signal still ends the process";
    EXPECT_EQ(testing::read_file(out), "a whole line\n");
}

// The outputs of a run appear together at its end, or none of them.
TEST(Outputs, ASetAppearsWholeOrNotAtAll) {
    TempDir dir;
    testing::write_file(dir / "old.json", "old");
    ASSERT_EQ(::mkdir((dir / "folder.png").c_str(), 0755), 0);
    const Fixture f = make_fixture(64, 64, false);
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "abandoned");
        {
            OutputSet outputs;
            outputs.check(dir / "plot.svg");
            outputs.check(dir / "old.json");
            write_plot(dir / "plot.svg", {f.result});
            write_text_file(dir / "old.json", "new");
            // Finished, but not in place yet.
            EXPECT_FALSE(testing::file_exists(dir / "plot.svg"));
            EXPECT_EQ(testing::read_file(dir / "old.json"), "old");
            if (commit) outputs.commit();
        }
        const std::vector<std::string> expected =
            commit ? std::vector<std::string>{"folder.png", "old.json", "plot.svg"}
                   : std::vector<std::string>{"folder.png", "old.json"};
        EXPECT_EQ(dir.files(), expected) << "no temporary file either way";
        EXPECT_EQ(testing::read_file(dir / "old.json"), commit ? "new" : "old");
    }
    EXPECT_EQ(testing::svg_size(dir / "plot.svg").width, 1000u);

    struct Refusal {
        std::string path;
        Exit code;
    };
    const std::vector<Refusal> refusals = {
        {dir / "folder.png", Exit::cannot_write},
        {dir / "nowhere/o.png", Exit::cannot_write},
        {dir / "old.json/o.png", Exit::cannot_write},
        {dir / "twice.png", Exit::usage},
        {dir / "./twice.png", Exit::usage},
        {dir / "folder.png/../twice.png", Exit::usage},
    };
    OutputSet outputs;
    outputs.check(dir / "twice.png");
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.path);
        try {
            outputs.check(r.path);
            ADD_FAILURE() << "accepted";
        } catch (const Error &e) {
            EXPECT_EQ(e.code(), r.code);
            EXPECT_EQ(std::string(e.what()).rfind(r.path, 0), 0u) << e.what();
        }
    }
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"folder.png", "old.json", "plot.svg"}));
    // Temporary names keep the extension, for writers that go by it.
    const PendingFile pending(dir / "take.mp4");
    EXPECT_EQ(extension_of(pending.temp_path()), "mp4");
}

TEST(Pictures, NamesMustSayTheFormat) {
    EXPECT_NO_THROW(check_picture_name("--histogram", "a/h.SVG", true));
    EXPECT_NO_THROW(check_picture_name("--overlay", "o.png", false));
    for (const char *bad : {"o.svg", "o.jpg", "o", "dir.png/o"}) {
        try {
            check_picture_name("--overlay", bad, false);
            ADD_FAILURE() << bad;
        } catch (const Error &e) {
            EXPECT_EQ(e.code(), Exit::usage);
        }
    }
}

} // namespace
} // namespace parvex::cli
