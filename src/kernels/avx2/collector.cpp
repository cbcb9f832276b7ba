// The AVX2 collector (see match_strips.h). Only functions marked
// PARVEX_AVX2 contain AVX2 instructions: the file is built for the baseline.
#if defined(__x86_64__)

#include <cstddef>
#include <cstdint>

#include "kernels/avx2/collector_ops.h"
#include "kernels/kernels.h"
#include "kernels/match_fast.h"
#include "kernels/target.h"

#define PARVEX_MATCH_TARGET PARVEX_AVX2
#include "kernels/match_strips.h"

namespace parvex::kernels {

PARVEX_AVX2 size_t match_key_points_avx2(const MatchJob &job) {
    return fast::match_in_strips<avx2::Avx2>(job, match_costs_avx2);
}

PARVEX_AVX2 void decide_saturated_avx2(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count, uint16_t neg,
                                       fast::Decision *decision) {
    fast::decide_batches<avx2::Avx2>(costs, count, neg, decision);
}

}  // namespace parvex::kernels

#endif  // defined(__x86_64__)
