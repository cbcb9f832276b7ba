// Optional pre-processing of the views before the library sees them, for
// checking footage whose contrast is too low for the library's detector. The
// device runs the library on its camera planes as they come, so results with
// pre-processing say what the scene holds, not what the device would report.
#pragma once

#include "input/image.h"

namespace parvex::cli {

// Contrast-limited adaptive histogram equalisation (OpenCV's CLAHE: 8 x 8
// tiles, clip limit 2): raises local contrast so that faint vertical edges
// pass the detector's threshold. Both views get the same treatment.
Gray equalize_contrast(const Gray &image);

// The right view's brightness against the left's: right = gain x left +
// offset, fitted by least squares to the two views' grey-level quantiles (5
// to 95 %, over the middle 80 % of the columns, which both views see). A pair
// of one scene has nearly the same quantiles; a camera whose gain or exposure
// differs shifts all of them. `deviation` is how far the fit departs from
// the identity over the left view's 5 .. 95 % grey levels.
struct Brightness {
    bool measured = false;
    double gain = 1, offset = 0;
    double deviation = 0; // grey levels
};
Brightness measure_brightness(const Gray &left, const Gray &right);

// Above this deviation the views' brightness does not match: the library's
// block matching, which compares grey levels as they are, then rejects most
// matches. Pairs of one camera model differ by well under it.
constexpr double kBrightnessMismatch = 28.0;
inline bool brightness_mismatch(const Brightness &b) { return b.measured && b.deviation > kBrightnessMismatch; }

// The right view brought to the left's brightness by the inverse of the fit
// (rounded, saturated).
Gray match_brightness(const Gray &right, const Brightness &b);

} // namespace parvex::cli
