// The convergence estimate as the library calls it; the exported
// s3d_process_disparity and s3d_get_max_disparity forward to these.
#ifndef PARVEX_CONVERGENCE_ESTIMATE_H
#define PARVEX_CONVERGENCE_ESTIMATE_H

#include <cstdint>

#include "parvex.h"

namespace parvex::convergence {

// The comfort limit in 1/8 pixel for the context's display and window.
int32_t max_disparity(const s3d_context_t *ctx);

// Trims the histogram and updates shift, range state, ratio and the filter
// memory.
void process_disparity(s3d_context_t *ctx);

}  // namespace parvex::convergence

#endif  // PARVEX_CONVERGENCE_ESTIMATE_H
