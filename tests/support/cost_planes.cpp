// The construction: the left block is a flat 128 except its rightmost column,
// which is 128 + D in every row. Number the right columns j = 0 .. K + 5 from
// x - 3 - neg; the block of shift i covers columns i .. i + 6. A right sample b
// in column j then adds T(128 + D, b) to the cost of shift j - 6 (under the
// bright column) and T(128, b) to each of the shifts j - 5 .. j (under the
// flat ones), T(a, b) being (a - b)^2 >> 2. Columns 0 .. 5 stay 128 and add
// nothing. Going through the shifts in increasing order, everything column
// i + 6 must add to cost i is known, and a small knapsack over its seven
// samples meets it exactly while adding as little as possible to the six
// shifts that follow. Where that runs out of room another D is tried.
#include "support/cost_planes.h"

#include <cstddef>
#include <limits>

namespace parvex::test {
namespace {

constexpr int kFlat = 128;
constexpr int kRows = 7;

int term(int a, int b) { return ((a - b) * (a - b)) >> 2; }

struct Option {
    int own;     // added to the cost of the column's own shift
    int spread;  // added to each of the following six shifts
    int value;   // the right sample
};

// For every distinct `own`, the sample that spreads least.
std::vector<Option> options_for(int bright) {
    std::vector<Option> options;
    for (int b = 0; b <= 255; ++b) {
        const Option o{term(bright, b), term(kFlat, b), b};
        bool replaced = false;
        for (Option &known : options) {
            if (known.own != o.own) continue;
            if (o.spread < known.spread) known = o;
            replaced = true;
        }
        if (!replaced) options.push_back(o);
    }
    return options;
}

// Seven samples whose `own` terms sum to target, with the least total spread.
bool choose_column(const std::vector<Option> &options, int target, int *values, int *spread) {
    constexpr int kNone = std::numeric_limits<int>::max();
    const size_t size = static_cast<size_t>(target) + 1;
    std::vector<int> best(size, kNone);
    std::vector<std::vector<int>> pick(kRows, std::vector<int>(size, -1));
    best[0] = 0;
    for (int r = 0; r < kRows; ++r) {
        std::vector<int> next(size, kNone);
        for (int sum = 0; sum <= target; ++sum) {
            if (best[sum] == kNone) continue;
            for (size_t k = 0; k < options.size(); ++k) {
                const int total = sum + options[k].own;
                if (total > target) continue;
                const int cost = best[sum] + options[k].spread;
                if (cost < next[total]) {
                    next[total] = cost;
                    pick[r][total] = static_cast<int>(k);
                }
            }
        }
        best.swap(next);
    }
    if (best[target] == kNone) return false;
    *spread = best[target];
    int sum = target;
    for (int r = kRows - 1; r >= 0; --r) {
        const Option &o = options[pick[r][sum]];
        values[r] = o.value;
        sum -= o.own;
    }
    return true;
}

bool craft_with(int bright, const std::vector<int32_t> &costs, std::vector<std::vector<int>> &columns) {
    const size_t count = costs.size();
    const std::vector<Option> options = options_for(bright);
    std::vector<int> spread(count + 6, 0);
    columns.assign(count + 6, std::vector<int>(kRows, kFlat));
    for (size_t i = 0; i < count; ++i) {
        int known = 0;
        for (size_t j = i; j < i + 6; ++j) known += spread[j];
        const int target = costs[i] - known;
        if (target < 0) return false;
        if (!choose_column(options, target, columns[i + 6].data(), &spread[i + 6])) return false;
    }
    return true;
}

}  // namespace

bool craft_cost_planes(uint8_t *left, uint8_t *right, uint32_t stride, uint32_t x, uint32_t y,
                       uint16_t neg, uint16_t pos, const std::vector<int32_t> &costs) {
    if (costs.size() != size_t{neg} + pos) return false;
    std::vector<std::vector<int>> columns;
    for (const int bright : {kFlat + 16, kFlat + 12, kFlat + 10}) {
        if (!craft_with(bright, costs, columns)) continue;
        for (int r = -3; r <= 3; ++r) {
            const size_t row = static_cast<size_t>(static_cast<int64_t>(y) + r) * stride;
            for (int c = -3; c <= 3; ++c) {
                const size_t col = static_cast<size_t>(int64_t{x} + c);
                left[row + col] = static_cast<uint8_t>(c == 3 ? bright : kFlat);
            }
            const size_t first = x - 3 - size_t{neg};
            for (size_t j = 0; j < columns.size(); ++j) {
                right[row + first + j] = static_cast<uint8_t>(columns[j][static_cast<size_t>(r + 3)]);
            }
        }
        return true;
    }
    return false;
}

}  // namespace parvex::test

namespace parvex::test {

void fill_flat_cost_planes(uint8_t *left, uint8_t *right, uint32_t stride, uint32_t x, uint32_t y,
                           uint16_t neg, uint16_t pos, int32_t cost) {
    // A uniform right neighbourhood makes every shift see the same 49 terms;
    // the left block's offsets from 128 are chosen greedily to sum to cost.
    int32_t remaining = cost;
    for (int r = -3; r <= 3; ++r) {
        const size_t row = static_cast<size_t>(static_cast<int64_t>(y) + r) * stride;
        for (int c = -3; c <= 3; ++c) {
            int offset = 0;
            while (offset < 127 && term(kFlat + offset + 1, kFlat) <= remaining) ++offset;
            remaining -= term(kFlat + offset, kFlat);
            left[row + static_cast<size_t>(int64_t{x} + c)] = static_cast<uint8_t>(kFlat + offset);
        }
        const size_t first = x - 3 - size_t{neg};
        for (size_t j = 0; j < size_t{neg} + pos + 6; ++j) right[row + first + j] = kFlat;
    }
}

}  // namespace parvex::test
