// A view that repeats itself across: stripes, a fence, tiles. Between the
// repeats every match ties, so a disparity is known only up to a multiple
// of the period, and whichever alias wins decides the shift.
#pragma once

#include "input/image.h"

#include <cstdint>

namespace parvex::cli {

// The smallest horizontal period of `view` in pixels (2 .. 256), or 0 when
// it has none: a lag at which the rows correlate with themselves by 0.7 or
// more, after a lag at which they correlated by under 0.25 (so that the
// width of a blurred edge is no period). Measured over at most 64 rows.
uint32_t horizontal_period(const Gray &view);

} // namespace parvex::cli
