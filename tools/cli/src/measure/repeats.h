// A view that repeats itself across: stripes, a fence, tiles. Between the
// repeats every match ties, so a disparity is known only up to a multiple
// of the period, and whichever alias wins decides the shift.
#pragma once

#include "input/image.h"

#include <opencv2/core.hpp>

#include <cstdint>

namespace parvex::cli {

// The smallest horizontal period of `view` in pixels (2 .. 256), or 0 when
// it has none: a lag at which the rows correlate with themselves by 0.7 or
// more, after a lag at which they correlated by under 0.25 (so that the
// width of a blurred edge is no period). Measured over at most 64 rows.
uint32_t horizontal_period(const Gray &view);

// A part of the view that repeats itself across (a lattice, a fence, a
// chessboard before a plain wall), where horizontal_period, which needs
// whole rows to repeat, finds nothing. Blocks of 7 x 7 pixels on the left
// view's edges are compared with the blocks a lag of 2 .. 64 px to their
// right: a block repeats at the smallest lag whose block, and the block
// twice as far, differ from it by under a tenth of its own variation.
struct RepeatedRegion {
    uint32_t period = 0;              // the lag most of the repeating blocks share; 0: none
    uint32_t blocks = 0;              // sampled blocks that repeat at it (within a pixel)
    uint32_t sampled = 0;             // sampled blocks on an edge
    uint32_t first_col = 0, last_col = 0, first_row = 0, last_row = 0; // where those blocks lie
    // The repeating blocks' disparity in the one range a period wide
    // (-(period - 1) .. 0) where each alias class has one member: the
    // commonest best match of the right view there; valid with `offset_known`.
    int32_t offset = 0;
    bool offset_known = false;
};
// Found when at least kRepeatedMin blocks, and kRepeatedShare of those
// sampled, repeat at one period.
constexpr uint32_t kRepeatedMin = 30;
constexpr double kRepeatedShare = 0.1;
RepeatedRegion repeated_region(const Gray &left, const Gray &right);

// A corner's patch that has a twin: the square of side 2 half + 1 centred on
// column x, row y of `view` (8-bit, one channel; the patch inside it)
// correlates, with both patches' means taken out and each scaled to unit
// size, by `correlation` or more with a patch of the view whose centre is
// within `reach` pixels across and down, more than `gap` pixels away across
// or down, and whose square lies in the view. A flat patch (one grey level)
// matches anything and counts as having a twin; a flat patch of the view
// matches nothing. The correlation is that of the exact integer sums.
struct TwinTest {
    int half = 7, reach = 17, gap = 3;
    double correlation = 0.9;
};
bool has_twin(const cv::Mat &view, int x, int y, const TwinTest &t);
// The same, plainly: every place's correlation computed in full.
bool has_twin_plain(const cv::Mat &view, int x, int y, const TwinTest &t);

} // namespace parvex::cli
