// The NEON collector.
#if defined(__aarch64__)

#include <cstddef>
#include <cstdint>

#include "disparity/kernels.h"
#include "disparity/match_fast.h"

namespace parvex::disparity {

// Instantiates the shared matcher with the NEON cost kernel.
size_t match_key_points_neon(const MatchJob &job) { return match_each_key_point(job, match_costs_neon); }

// costs points to rows of exactly kMaxShifts entries, so a caller must lay its rows out at that
// stride.
void decide_saturated_neon(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count, uint16_t neg,
                            fast::Decision *decision) {
    fast::decide_each(costs, count, neg, decision);
}

}  // namespace parvex::disparity

#endif  // defined(__aarch64__)
