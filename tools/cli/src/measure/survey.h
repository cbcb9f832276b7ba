// Choosing the search extents from the pair itself.
//
// The library searches disparities from -search_neg to search_pos - 1 pixels
// and leaves out of its scan area search_neg + 3 columns on the left and
// search_pos + 4 on the right. A scene whose disparities lie outside that
// range gives matches piled at a limit and a range that is wrong; a range much
// wider than the scene drops bands of the frame for nothing. The survey
// measures the scene's disparities on the planes the library compares (the
// left analysis plane and the rectified right one), and picks the tightest
// extents that cover them with a margin.
#pragma once

#include "input/image.h"
#include "measure/library.h"

#include "parvex.h"

#include <cstdint>
#include <string>

namespace parvex::cli {

struct Survey {
    bool found = false;        // enough matches to choose from; else the fallback extents
    std::string method;        // "features", "wide search" or "none"
    uint32_t matches = 0;      // correspondences the surveyed range rests on
    double low_px = 0;         // surveyed disparity range, pixels (robust ends)
    double high_px = 0;
    uint16_t search_neg = 0;   // the extents chosen
    uint16_t search_pos = 0;
    uint32_t widened = 0;      // times a pile at a limit widened them
    bool clamped = false;      // the range does not fit in the frame: extents cut to it
};

// More than this fraction of the library's matches within a pixel of a limit
// is a pile there: the scene goes on beyond it.
constexpr double kPileFraction = 0.03;

// Matches needed before a survey is believed.
constexpr uint32_t kSurveyMinMatches = 12;

// Surveys the planes (the left analysis plane and the rectified right view,
// both packed, of one size) inside `window` (analysis pixels). First corner
// features matched along rows over the whole window, or when they are too
// few a wide library search; then the library's own matcher with the chosen
// extents, widened where its matches still pile at a limit. When nothing
// can be surveyed the result holds `fallback_neg` and `fallback_pos`.
Survey survey_search(const Gray &left, const Gray &right, const s3d_analysis_window_t &window,
                     uint16_t fallback_neg, uint16_t fallback_pos);

// The first step alone: corner features matched along rows (no wide search,
// no library pass). Cheap enough to check, now and then, that the scene
// stays inside extents chosen by hand.
Survey survey_features(const Gray &left, const Gray &right, const s3d_analysis_window_t &window);

// The surveyed range reaches the candidates' limits (-neg + 1 or pos - 2
// pixels) or beyond: the scene does not fit in the extents.
inline bool survey_beyond(const Survey &s, uint32_t neg, uint32_t pos) {
    return s.found && (s.low_px < 1.0 - neg || s.high_px > pos - 2.0);
}

// The tightest extents whose candidates (-neg .. pos - 1) cover low .. high
// pixels with a margin, within what a frame `width` wide allows (clamped set
// when they had to be cut).
void extents_for(double low_px, double high_px, uint32_t width, uint16_t &neg, uint16_t &pos, bool &clamped);

} // namespace parvex::cli
