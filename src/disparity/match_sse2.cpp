// The SSE2 collector.
#if defined(__x86_64__)

#include <cstddef>
#include <cstdint>

#include "disparity/kernels.h"
#include "disparity/match_fast.h"

namespace parvex::disparity {

// Hands the shared matcher the SSE2 cost kernel as its argument.
size_t match_key_points_sse2(const MatchJob &job) { return match_each_key_point(job, match_costs_sse2); }

// The row length kMaxShifts is part of the parameter's type, so a buffer with shorter rows would
// be indexed wrongly.
void decide_saturated_sse2(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count, uint16_t neg,
                            fast::Decision *decision) {
    fast::decide_each(costs, count, neg, decision);
}

}  // namespace parvex::disparity

#endif  // defined(__x86_64__)
