// The plain matcher: the best-cost selection with its ambiguity and
// rejection tests and the sub-pixel refinement, and the collector one key
// point at a time over any cost kernel.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/kernels.h"
#include "kernels/match_fast.h"
#include "kernels/match_rules.h"

namespace parvex::kernels {
namespace {

// Start value of the best and second-best costs, above every block cost.
constexpr int32_t kNoCost = 2147483646;

}  // namespace

bool select_disparity(const int32_t *costs, uint32_t count, uint16_t neg, uint16_t scale,
                      int16_t *disparity) {
    int32_t best = kNoCost;
    int32_t second = kNoCost;
    uint32_t best_index = 0;
    uint32_t second_index = 0;
    // The former best is dropped, not moved into second: second is the
    // smallest cost above the running minimum at the moment it was seen.
    for (uint32_t i = 0; i < count; ++i) {
        if (costs[i] < best) {
            best = costs[i];
            best_index = i;
        } else if (costs[i] > best && costs[i] < second) {
            second = costs[i];
            second_index = i;
        }
    }

    // A second minimum almost as good and far away: the block repeats. The
    // empty range keeps kNoCost and is refused too.
    if (!match::accepted(best, second, best_index, second_index)) return false;

    // Modulo 2^16: exact for every extent a configuration accepts.
    const uint16_t base = static_cast<uint16_t>(
        int64_t{scale} * (static_cast<int64_t>(best_index) - int64_t{neg}));
    // A single candidate has no neighbours to fit a parabola through.
    if (count < 2) {
        *disparity = static_cast<int16_t>(base);
        return true;
    }
    const int32_t prev = costs[match::prev_index(best_index)];
    const int32_t next = costs[match::next_index(best_index, count)];

    // best is the minimum, so denom >= 0 and |prev - next| <= denom.
    const int32_t denom = prev + next - 2 * best;
    if (denom == 0) {
        *disparity = static_cast<int16_t>(base);
        return true;
    }
    // The product is formed in 64 bits: scale is any 16-bit value here.
    const int32_t q = static_cast<int32_t>(int64_t{scale} * (int64_t{prev} - next) / denom);
    const int32_t h = q / 2;  // both divisions truncate toward zero
    *disparity = static_cast<int16_t>(static_cast<uint16_t>(base + h));
    return true;
}

namespace {

// The first column from x on, below end, whose key-point byte is not 0, or
// end. Most of the map is 0: it is passed over eight bytes at a time.
int64_t next_marked(const uint8_t *row, int64_t x, int64_t end) {
    for (; x + 8 <= end; x += 8) {
        uint64_t word;
        std::memcpy(&word, row + x, sizeof word);
        if (word != 0) break;
    }
    while (x < end && row[x] == 0) ++x;
    return x;
}

}  // namespace

size_t match_rows(const MatchJob &job, CostKernel costs_of, int64_t first_row, int64_t last_row,
                  size_t collected) {
    const ScanArea area = scan_area(job);
    const uint32_t count = uint32_t{job.neg} + job.pos;
    for (int64_t y = first_row; y <= last_row; ++y) {
        const size_t row = static_cast<size_t>(y) * job.width;
        const uint8_t *marks = job.key_points + row;
        for (int64_t x = area.first_col; x <= area.last_col; ++x) {
            x = next_marked(marks, x, area.last_col + 1);
            if (x > area.last_col) break;
            const size_t i = row + static_cast<size_t>(x);
            costs_of(job.left + i, job.right + i, job.width, job.neg, job.pos, job.costs);
            int16_t disparity = 0;
            if (!select_disparity(job.costs, count, job.neg, job.scale, &disparity)) continue;
            if (!inside_window(job, static_cast<uint32_t>(x), static_cast<uint32_t>(y))) continue;
            job.disparities[collected++] = disparity;
        }
    }
    return collected;
}

size_t match_each_key_point(const MatchJob &job, CostKernel costs_of) {
    const ScanArea area = scan_area(job);
    return match_rows(job, costs_of, area.first_row, area.last_row, 0);
}

size_t match_key_points_c(const MatchJob &job) { return match_each_key_point(job, match_costs_c); }

}  // namespace parvex::kernels
