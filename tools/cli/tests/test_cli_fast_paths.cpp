// The tool's fast paths against their plain forms: the same decisions and
// the same numbers, on small made-up cases that show each rule and on a
// real repeated pattern.
#include "input/picture.h"
#include "measure/library.h"
#include "measure/repeats.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace parvex::cli {
namespace {

// The twin test as the alignment check made it before: OpenCV's normalised
// correlation of the whole neighbourhood, the patch and its near
// neighbours blanked.
bool twin_by_match_template(const cv::Mat &view, int x, int y, const TwinTest &t) {
    const int side = 2 * t.half + 1;
    const cv::Rect patch(x - t.half, y - t.half, side, side);
    const cv::Rect around =
        cv::Rect(x - t.reach - t.half, y - t.reach - t.half, 2 * t.reach + side, 2 * t.reach + side) &
        cv::Rect(0, 0, view.cols, view.rows);
    cv::Mat score;
    cv::matchTemplate(view(around), view(patch), score, cv::TM_CCOEFF_NORMED);
    const cv::Point self(patch.x - around.x, patch.y - around.y);
    cv::rectangle(score, cv::Rect(self.x - t.gap, self.y - t.gap, 2 * t.gap + 1, 2 * t.gap + 1), cv::Scalar(-1),
                  cv::FILLED);
    double best = 0;
    cv::minMaxLoc(score, nullptr, &best);
    return best >= t.correlation;
}

TEST(FastPaths, TwinTestDecidesAsThePlainOne) {
    std::mt19937 random(7);
    auto noise = [&](cv::Mat &m, int lo, int hi) {
        std::uniform_int_distribution<int> d(lo, hi);
        for (int y = 0; y < m.rows; ++y)
            for (int x = 0; x < m.cols; ++x) m.at<uint8_t>(y, x) = static_cast<uint8_t>(d(random));
    };
    cv::Mat lattice(80, 80, CV_8U), corner(80, 80, CV_8U, cv::Scalar(40)), flat(80, 80, CV_8U, cv::Scalar(90));
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 80; ++x) lattice.at<uint8_t>(y, x) = ((x / 6 + y / 6) % 2) ? 200 : 30;
    corner(cv::Rect(40, 40, 40, 40)).setTo(220);
    cv::Mat faint(80, 80, CV_8U), textured(80, 80, CV_8U), alone = corner.clone();
    noise(faint, 100, 102);
    noise(textured, 0, 255);
    // One grey level off in a single pixel: the faintest place there is.
    alone.at<uint8_t>(10, 10) = 41;
    struct Case {
        const char *what;
        cv::Mat view;
        int x, y;
        bool twin;
    } cases[] = {
        {"a lattice's corner has one a square away", lattice, 42, 42, true},
        {"a lone corner has none", corner, 40, 40, false},
        {"a flat patch matches anything", flat, 40, 40, true},
        {"a corner among flat and nearly flat places", alone, 40, 40, false},
        {"noise of three grey levels", faint, 40, 40, false},
        {"noise of every grey level", textured, 40, 40, false},
        {"a lattice's corner at the view's edge", lattice, 7, 7, true},
    };
    for (const Case &c : cases) {
        TwinTest t;
        t.reach = 17;
        EXPECT_EQ(has_twin(c.view, c.x, c.y, t), c.twin) << c.what;
        EXPECT_EQ(has_twin_plain(c.view, c.x, c.y, t), c.twin) << c.what;
        EXPECT_EQ(twin_by_match_template(c.view, c.x, c.y, t), c.twin) << c.what;
    }
}

// A real chessboard pair's left view, at every corner the alignment check
// would track: the same corners set aside as before.
TEST(FastPaths, TwinTestSetsAsideTheSameCornersOfARealBoard) {
    const cv::Mat view = cv::imread(std::string(PARVEX_CLI_TEST_DATA) + "/board08_left.jpg", cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(view.empty());
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(view, corners, 400, 0.01, 8.0, cv::noArray(), 5);
    TwinTest t;
    t.reach = std::max(17, std::min(view.cols, view.rows) / 10);
    int twins = 0, tested = 0;
    for (const cv::Point2f &p : corners) {
        const int x = static_cast<int>(std::lround(p.x)), y = static_cast<int>(std::lround(p.y));
        if (x < t.half || y < t.half || x + t.half >= view.cols || y + t.half >= view.rows) continue;
        const bool fast = has_twin(view, x, y, t);
        EXPECT_EQ(fast, has_twin_plain(view, x, y, t)) << x << ", " << y;
        EXPECT_EQ(fast, twin_by_match_template(view, x, y, t)) << x << ", " << y;
        twins += fast;
        ++tested;
    }
    // The board's corners have twins, the room's mostly not.
    EXPECT_GT(twins, 20);
    EXPECT_LT(twins, tested);
}

// Counts of key points: every length and start against eight bytes at a
// time, with lone points, runs and an empty map.
TEST(FastPaths, NonzeroBytesCountsAsThePlainCount) {
    std::vector<uint8_t> points(64, 0);
    for (const size_t i : {0, 7, 8, 9, 30, 31, 32, 63}) points[i] = static_cast<uint8_t>(i + 1);
    std::vector<uint8_t> empty(64, 0), full(64, 255);
    for (const std::vector<uint8_t> *m : {&points, &empty, &full})
        for (size_t start = 0; start < 9; ++start)
            for (size_t n = 0; start + n <= m->size(); ++n)
                EXPECT_EQ(nonzero_bytes(m->data() + start, n),
                          static_cast<size_t>(std::count_if(m->begin() + static_cast<std::ptrdiff_t>(start),
                                                            m->begin() + static_cast<std::ptrdiff_t>(start + n),
                                                            [](uint8_t v) { return v != 0; })))
                    << start << " " << n;
}

// Video-range luma stretched to full range: every grey level, at every
// offset from an aligned start and every length around the vector width,
// as the table gives it.
TEST(FastPaths, VideoRangeExpansionIsTheTable) {
    std::vector<uint8_t> in(256 + 64);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t offset = 0; offset < 16; ++offset)
        for (const size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{33}, size_t{256}}) {
            std::vector<uint8_t> out(n + 1, 0xA5);
            expand_video_range(in.data() + offset, out.data(), n);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], full_range_luma(in[offset + i])) << offset << " " << i;
            EXPECT_EQ(out[n], 0xA5) << "nothing written past the end";
        }
}

} // namespace
} // namespace parvex::cli
