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

} // namespace parvex::cli
