// Internal pieces of the rectification lookup, shared with its tests.
#ifndef PARVEX_RECTIFY_LOOKUP_H
#define PARVEX_RECTIFY_LOOKUP_H

#include <cstdint>

namespace parvex {

// One lookup entry, in 1/16 pixel, from a source coordinate along an axis of
// `size` pixels (at least 2): rounded to single precision, clamped to
// [0, size - 2] in single precision, scaled by 16 and truncated (not a number
// gives 0). The entry never exceeds 16 x (size - 2), also for sizes whose
// bound size - 2 single precision cannot hold exactly.
uint32_t lookup_entry(double coordinate, uint32_t size);

}  // namespace parvex

#endif  // PARVEX_RECTIFY_LOOKUP_H
