// Crafts a left and a right plane whose 7 x 7 matching costs at a key point
// are exactly the costs asked for, so that the matcher's selection can be
// driven through real planes.
#ifndef PARVEX_TESTS_COST_PLANES_H
#define PARVEX_TESTS_COST_PLANES_H

#include <cstdint>
#include <vector>

namespace parvex::test {

// Writes the left block around (x, y) and the right rows y - 3 .. y + 3,
// columns x - 3 - neg .. x + 2 + pos, of two packed planes of row step
// `stride`, so that the cost of shift i - neg is costs[i] (costs has neg +
// pos entries). Returns false when no such planes were found; nothing outside
// the block and those right columns is written.
bool craft_cost_planes(uint8_t *left, uint8_t *right, uint32_t stride, uint32_t x, uint32_t y,
                       uint16_t neg, uint16_t pos, const std::vector<int32_t> &costs);

// The same area filled so that every shift costs `cost`, which must be at
// most 49 x 4032 (every term of a 127 difference).
void fill_flat_cost_planes(uint8_t *left, uint8_t *right, uint32_t stride, uint32_t x, uint32_t y,
                           uint16_t neg, uint16_t pos, int32_t cost);

}  // namespace parvex::test

#endif
