// What the tool says besides its results: notes and warnings, and the words
// and numbers of its reports.
#include "report/messages.h"
#include "output/output.h"
#include "report/report.h"
#include "measure/survey.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parvex::cli {
namespace {

// Captures every line said while it lives.
class Said {
public:
    Said() {
        set_message_sink([this](const std::string &line) { lines.push_back(line); });
        new_take();
    }
    ~Said() {
        set_message_sink({});
        set_quiet(false);
        new_take();
    }
    std::vector<std::string> lines;
};

TEST(Messages, OncePerTakeAndSilencedByQuiet) {
    Said said;
    note("distortion ignored");
    warn("plain");
    EXPECT_TRUE(warn_once("limit", "matches at the limit"));
    EXPECT_FALSE(warn_once("limit", "matches at the limit, again"));
    EXPECT_TRUE(note_once("few", "few"));
    EXPECT_FALSE(note_once("few", "few"));
    EXPECT_TRUE(warn_once("other", "another key speaks"));
    new_take();
    EXPECT_TRUE(warn_once("limit", "a new take says it again"));
    EXPECT_EQ(said.lines, (std::vector<std::string>{"parvex: note: distortion ignored\n", "parvex: warning: plain\n",
                                                    "parvex: warning: matches at the limit\n",
                                                    "parvex: note: few\n",
                                                    "parvex: warning: another key speaks\n",
                                                    "parvex: warning: a new take says it again\n"}));

    said.lines.clear();
    set_quiet(true);
    note("n");
    warn("w");
    EXPECT_TRUE(warn_once("quiet", "w"));  // counted, though not shown
    EXPECT_FALSE(warn_once("quiet", "w"));
    progress("frame 1 of 2");
    EXPECT_FALSE(progress_shown());
    EXPECT_TRUE(said.lines.empty());
}

// CSV and JSON print a float alike, as the shortest text that reads back as
// the same float (a zero without its sign).
TEST(Numbers, ShortestTextThatReadsBackAsTheSameFloat) {
    const std::vector<std::pair<float, std::string>> cases = {
        {0.5f, "0.5"},          {2.0f, "2.0"},           {-1.0f, "-1.0"},         {0.1f, "0.1"},
        {100.0f / 341.0f, "0.29325512"}, {11.25f, "11.25"}, {1e-5f, "1e-05"},   {16777216.0f, "16777216.0"},
        {-0.0f, "0.0"},         {3.4028235e38f, "3.4028235e+38"}, {1.0f / 3.0f, "0.33333334"},
    };
    for (const auto &[v, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(number_text(v), text);
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), v);
        EXPECT_EQ(nlohmann::json(shortest_double(v)).dump(), text) << "JSON prints the same";
    }
    EXPECT_EQ(number_text(std::numeric_limits<float>::quiet_NaN()), "");
    EXPECT_EQ(number_text(std::numeric_limits<float>::infinity()), "");
}

FrameResult frame(uint32_t state, bool data, float range_px, int32_t limit_px8, uint32_t disparities = 500,
                  uint32_t configured_at = 1) {
    FrameResult r;
    r.frame = 3;
    r.state = state;
    r.has_data = data;
    r.range = range_px * 8;
    r.comfort_limit = limit_px8;
    r.disparities = disparities;
    r.configured_at = configured_at;
    return r;
}

// The library's state read the way a person reads it, with the figures:
// the limit 682 is 85.25 px.
TEST(Verdict, SaysWhatTheStateMeansForTheFrame) {
    struct Case {
        FrameResult r;
        Verdict kind;
        const char *text;
    };
    const std::vector<Case> cases = {
        {frame(S3D_RANGE_EXCEEDED, false, 0, 682), Verdict::no_data, "no data"},
        {frame(S3D_RANGE_WITHIN, true, 40.5f, 682), Verdict::within,
         "within the comfort limit (range 40.5 px, limit 85.2 px)"},
        {frame(S3D_RANGE_WITHIN, true, 90, 682), Verdict::within,
         "within the comfort limit by its hysteresis only (range 90.0 px, limit 85.2 px; it leaves above 93.8 px)"},
        {frame(S3D_RANGE_EXCEEDED, true, 92.25f, 682), Verdict::too_deep,
         "too deep for the display (range 92.2 px, limit 85.2 px)"},
        {frame(S3D_RANGE_EXCEEDED, true, 80, 682), Verdict::too_deep,
         "too deep for the display by its hysteresis: it counts as within again only below 76.7 px, 90 % of the "
         "limit (range 80.0 px, limit 85.2 px)"},
        {frame(S3D_RANGE_NO_HISTORY, true, 92.25f, 682), Verdict::not_yet_within,
         "too deep since the take began: the range has not yet come within the limit (range 92.2 px, limit 85.2 px; "
         "it counts as within below 76.7 px, 90 % of the limit)"},
        {frame(S3D_RANGE_NO_HISTORY, true, 92.25f, 682, 500, 14), Verdict::not_yet_within,
         "too deep since frame 14, when the search range changed: the range has not yet come within the limit "
         "(range 92.2 px, limit 85.2 px; it counts as within below 76.7 px, 90 % of the limit)"},
        // A real pair's first frame: under the limit, not yet under the
        // threshold that enters WITHIN (the limit 395 is 49.375 px).
        {frame(S3D_RANGE_NO_HISTORY, true, 45, 395), Verdict::not_yet_within,
         "not yet within the comfort limit since the take began: the range is under the limit, but a take counts "
         "as within only once it comes below 44.4 px, 90 % of the limit (range 45.0 px, limit 49.4 px)"},
        {frame(S3D_RANGE_WITHIN, true, 10, 682, 23), Verdict::within,
         "within the comfort limit (range 10.0 px, limit 85.2 px); rests on only 23 disparities"},
        {frame(S3D_RANGE_WITHIN, true, 10, 682, kFewDisparities), Verdict::within,
         "within the comfort limit (range 10.0 px, limit 85.2 px)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(verdict_of(c.r), c.kind);
        EXPECT_EQ(verdict_text(c.r), c.text);
    }
    std::vector<FrameResult> take;
    for (const auto &c : cases) take.push_back(c.r);
    EXPECT_EQ(sequence_summary(take, 0.5),
              "10 frames in 0.50 s (20.0 frames/s): 4 within, 2 too deep, 3 not yet within, 1 no data");
    EXPECT_EQ(sequence_summary({take[0]}, 0.0), "1 frame in 0.00 s (- frames/s): 0 within, 0 too deep, 0 not yet within, 1 no data");
}

// The tightest extents covering a surveyed range with its margin (4 px, or
// a tenth of the range): the candidates run from -neg to pos - 1.
TEST(Survey, ExtentsCoverTheRangeWithAMargin) {
    struct Case {
        double low, high;
        uint32_t width;
        uint16_t neg, pos;
        bool clamped;
    };
    const std::vector<Case> cases = {
        {-20.25, -4.5, 320, 25, 1, false},    // the margin reaches zero: the candidates end there
        {-120, -90, 640, 124, 0, false},      // all far below zero: nothing above
        {90, 120, 640, 0, 125, false},        // all above zero
        {-80, 60, 640, 94, 75, false},        // both sides, margin 14
        {-0.5, 0.5, 640, 5, 6, false},        // near zero
        {-400, 400, 640, 314, 315, true},     // wider than the frame allows: cut to at most width - 10
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + " .. " + std::to_string(c.high));
        uint16_t neg = 0, pos = 0;
        bool clamped = false;
        extents_for(c.low, c.high, c.width, neg, pos, clamped);
        EXPECT_EQ(neg, c.neg);
        EXPECT_EQ(pos, c.pos);
        EXPECT_EQ(clamped, c.clamped);
        if (!clamped) {
            EXPECT_FALSE(at_search_limit(static_cast<int32_t>(std::floor(c.low * 8)), neg, pos));
            EXPECT_FALSE(at_search_limit(static_cast<int32_t>(std::ceil(c.high * 8)), neg, pos));
        }
    }
    // Within a pixel of either end of the candidates -30 .. -1.
    for (const auto &[d, at] : std::vector<std::pair<int32_t, bool>>{
             {-240, true}, {-232, true}, {-231, false}, {-17, false}, {-16, true}, {-8, true}})
        EXPECT_EQ(at_search_limit(d, 30, 0), at) << d;
}

} // namespace
} // namespace parvex::cli
