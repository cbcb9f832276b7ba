// The match decision, written once: which best cost is accepted, when a
// second minimum makes the match ambiguous, and which costs around the best
// one the sub-pixel refinement fits. The plain selection applies these to
// exact 32-bit costs, the fast collectors to saturated 16-bit costs (their
// vector forms compare against the same constants).
#ifndef PARVEX_KERNELS_MATCH_RULES_H
#define PARVEX_KERNELS_MATCH_RULES_H

#include <cstdint>

namespace parvex::kernels::match {

// The largest best cost that still counts as a match.
constexpr int32_t kMaxAcceptedCost = 2499;
// A second-best cost below kAmbiguityRatio x (best + 1), at least
// kAmbiguousDistance shifts from the best, makes a match ambiguous.
constexpr int32_t kAmbiguityRatio = 25;
constexpr uint32_t kAmbiguousDistance = 4;

// Both bounds fit unsigned 16-bit lanes wherever a match can be accepted,
// which is what lets the fast collectors decide on saturated costs.
static_assert(kAmbiguityRatio * (kMaxAcceptedCost + 1) < 65535, "the ambiguity bound must fit 16 bits");

inline uint32_t distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// The ambiguity test over costs >= 0: second / (best + 1) < kAmbiguityRatio,
// formed without a division (the two are the same for costs >= 0).
inline bool ambiguous(int64_t best, int64_t second, uint32_t best_index, uint32_t second_index) {
    return second < kAmbiguityRatio * (best + 1) && distance(best_index, second_index) >= kAmbiguousDistance;
}

// A best cost that passes both tests.
inline bool accepted(int64_t best, int64_t second, uint32_t best_index, uint32_t second_index) {
    return best <= kMaxAcceptedCost && !ambiguous(best, second, best_index, second_index);
}

// The neighbours of the best of count >= 2 costs that the refinement fits
// through. At either end the missing one mirrors the other, so that the
// refinement's step is 0 there.
inline uint32_t prev_index(uint32_t best_index) { return best_index == 0 ? 1 : best_index - 1; }
inline uint32_t next_index(uint32_t best_index, uint32_t count) {
    return best_index == count - 1 ? count - 2 : best_index + 1;
}

}  // namespace parvex::kernels::match

#endif  // PARVEX_KERNELS_MATCH_RULES_H
