// The NEON collector.
#if defined(__aarch64__)

#include <cstddef>
#include <cstdint>

#include "disparity/kernels.h"
#include "disparity/match_fast.h"

namespace parvex::disparity {

size_t match_key_points_neon(const MatchJob &job) { return match_each_key_point(job, match_costs_neon); }

void select_saturated_neon(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count, fast::Selection *s) {
    fast::select_each(costs, count, s);
}

}  // namespace parvex::disparity

#endif  // defined(__aarch64__)
