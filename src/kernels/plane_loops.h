// The plane loops of the vector kernels, written once. Each instruction set
// supplies row functions that cover as much of a row (or of a chunk of one)
// as its whole vectors reach and return how far they got; the loops here walk
// the plane and finish every row with the per-pixel rules, so that a vector
// variant differs from the plain kernel only in its row bodies.
//
// Included by the vector kernel files. The loops themselves are built for
// the baseline and call the row functions, which carry their instruction
// set's target attribute where it is not the baseline. A loop that calls its
// row function many times per call (once for each few pixels or shifts) is
// PARVEX_LOOP_INLINE: it is always taken into its caller, a kernel with the
// row function's target attribute, so that the row function is inlined there
// too instead of being called across the attribute boundary.
#ifndef PARVEX_KERNELS_PLANE_LOOPS_H
#define PARVEX_KERNELS_PLANE_LOOPS_H

#include <cstddef>
#include <cstdint>

#include "kernels/kernels.h"
#include "kernels/pixel_rules.h"

#define PARVEX_LOOP_INLINE __attribute__((always_inline)) inline

namespace parvex::kernels::loops {

// The warp, a block of Block::kPixels destination pixels at a time: block(x,
// y, out) writes the pixels of table entries x[0 ..], y[0 ..] to out[0 ..].
// block.suits() says whether the plane suits the block at all; planes it
// does not suit, and planes narrower than a block, take the plain kernel.
// The last block of a row is moved back to end at the last written column;
// the overlap is written again, identically. The last row and column are
// left as they were. The block is taken by value: a copy of its own that no
// store to dst can alias stays in registers.
template <class Block>
PARVEX_LOOP_INLINE void warp_plane(const uint8_t *src, uint32_t width, uint32_t height,
                                   const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst,
                                   const Block block) {
    constexpr uint32_t kPixels = Block::kPixels;
    if (width < 2 || height < 2) return;
    const uint32_t columns = width - 1;
    if (columns < kPixels || !block.suits()) {
        warp_c(src, width, height, lookup_x, lookup_y, dst);
        return;
    }
    const uint32_t last = columns - kPixels;  // where the last block of a row starts
    for (uint32_t y = 0; y + 1 < height; ++y) {
        const size_t row = static_cast<size_t>(y) * width;
        const uint32_t *x_row = lookup_x + row;
        const uint32_t *y_row = lookup_y + row;
        uint8_t *out = dst + row;
        for (uint32_t x = 0;; x = x + kPixels < last ? x + kPixels : last) {
            block(x_row + x, y_row + x, out + x);
            if (x == last) break;
        }
    }
}

// Subsampling: `row` averages top and bottom into out for x < some count
// <= n that it returns.
using SubsampleRow = uint32_t (*)(const uint8_t *top, const uint8_t *bottom, uint8_t *out, uint32_t n);

template <SubsampleRow row>
void subsample_plane(const uint8_t *src, uint32_t src_stride, uint8_t *dst, uint32_t dst_width, uint32_t dst_height) {
    for (uint32_t y = 0; y < dst_height; ++y) {
        const uint8_t *top = src + 2 * static_cast<size_t>(y) * src_stride;
        const uint8_t *bottom = top + src_stride;
        uint8_t *out = dst + static_cast<size_t>(y) * dst_width;
        for (uint32_t x = row(top, bottom, out, dst_width); x < dst_width; ++x) {
            out[x] = scalar::average_down(top[x], bottom[x]);
        }
    }
}

// The detector, a chunk of a row at a time: `sums` forms the three-row
// column sums of columns 0 .. some count <= n (rows r0, r0 + stride and
// r0 + 2 stride); `responses` writes the edge and strength pixels 0 .. some
// count <= n from the column sums (pixel i uses sums i .. i + 3). Both
// return their count.
using ColumnSumsRow = uint32_t (*)(const uint8_t *r0, size_t stride, uint32_t n, uint16_t *sums);
using ResponsesRow = uint32_t (*)(const uint16_t *sums, uint32_t n, uint8_t *edge, uint8_t *strength);

// Columns of column sums handled per chunk of a row.
constexpr uint32_t kDetectorChunk = 512;

template <ColumnSumsRow column_sums, ResponsesRow responses>
void key_point_response_plane(const uint8_t *image, uint32_t width, uint32_t height, uint8_t *edge_map,
                              uint8_t *strength_map) {
    const DetectorArea area = detector_area(width, height);
    // Each output needs the column sums of columns x - 2 .. x + 1; they are
    // formed once per column and shared by the four outputs that use them.
    alignas(64) uint16_t sums[kDetectorChunk + 3];
    for (uint32_t y = area.first_row; y < area.end_row; ++y) {
        const uint8_t *r0 = image + static_cast<size_t>(y - 1) * width;
        uint8_t *edge = edge_map + static_cast<size_t>(y) * width;
        uint8_t *strength = strength_map + static_cast<size_t>(y) * width;
        for (uint32_t x0 = area.first_col; x0 < area.end_col; x0 += kDetectorChunk) {
            const uint32_t outputs = area.end_col - x0 < kDetectorChunk ? area.end_col - x0 : kDetectorChunk;
            const uint32_t columns = outputs + 3;  // columns x0 - 2 .. x0 + outputs
            const uint8_t *base = r0 + x0 - 2;
            for (uint32_t j = column_sums(base, width, columns, sums); j < columns; ++j) {
                sums[j] = scalar::column_sum(base + j, width);
            }
            for (uint32_t i = responses(sums, outputs, edge + x0, strength + x0); i < outputs; ++i) {
                scalar::detect(scalar::kernel_sum(sums + i), edge + x0 + i, strength + x0 + i);
            }
        }
    }
}

// The direct cost path: the costs of shifts -neg .. pos - 1, sixteen
// consecutive shifts to a group, as for a fixed block sample the right
// samples of consecutive shifts are consecutive bytes. `groups` forms
// kGroups groups at once: group k's 7 x 7 block around `left` against the
// block around from[k], its sixteen costs written from to[k] on. The last
// group is moved back to end at the last shift, and a pass with fewer groups
// left than kGroups repeats the last: the overlap is computed again,
// identically. Fewer than sixteen shifts take the plain kernel.
constexpr uint32_t kCostGroup = 16;

template <uint32_t kGroups>
using CostGroups = void (*)(const uint8_t *left, ptrdiff_t step, const uint8_t *const (&from)[kGroups],
                            int32_t *const (&to)[kGroups]);

template <uint32_t kGroups, CostGroups<kGroups> groups>
PARVEX_LOOP_INLINE void match_costs(const uint8_t *left, const uint8_t *right, uint32_t stride, uint32_t neg,
                                    uint32_t pos, int32_t *costs) {
    const uint32_t count = neg + pos;
    if (count < kCostGroup) {
        match_costs_c(left, right, stride, neg, pos, costs);
        return;
    }
    const ptrdiff_t step = static_cast<ptrdiff_t>(stride);
    const uint32_t last = count - kCostGroup;  // the last group's first shift
    for (uint32_t at = 0; at < count; at += kGroups * kCostGroup) {
        const uint8_t *from[kGroups];
        int32_t *to[kGroups];
        for (uint32_t k = 0; k < kGroups; ++k) {
            const uint32_t first = at + k * kCostGroup < last ? at + k * kCostGroup : last;
            from[k] = right + (static_cast<ptrdiff_t>(first) - static_cast<ptrdiff_t>(neg));
            to[k] = costs + first;
        }
        groups(left, step, from, to);
    }
}

// The pruner, a row at a time: `row` handles the runs that start at columns
// 1 .. x - 1 for some x it returns (and may mark key points at x or beyond,
// of runs that start before x); the rest of the row is walked by the plain
// rule.
using PruneRow = uint32_t (*)(const uint8_t *edge, const uint8_t *strength, uint32_t width, uint8_t *key_points);

template <PruneRow row>
void prune_plane(const uint8_t *edge_map, const uint8_t *strength_map, uint32_t width, uint32_t height,
                 uint8_t *key_point_map) {
    for (uint32_t y = 0; y < height; ++y) {
        const size_t at = static_cast<size_t>(y) * width;
        const uint8_t *edge = edge_map + at;
        const uint8_t *strength = strength_map + at;
        uint8_t *key_points = key_point_map + at;
        for (uint32_t x = row(edge, strength, width, key_points); x < width; ++x) {
            if (scalar::run_starts(edge, x)) scalar::mark_run(edge, strength, width, x, key_points);
        }
    }
}

// The plain rule over the runs of one block of a row: bit b of `starts` set
// where a run starts at column x + b / bits_per_pixel.
inline void walk_runs(const uint8_t *edge, const uint8_t *strength, uint32_t width, uint32_t x, uint64_t starts,
                      uint32_t bits_per_pixel, uint8_t *key_points) {
    for (; starts != 0; starts &= starts - 1) {
        const uint32_t at = x + static_cast<uint32_t>(__builtin_ctzll(starts)) / bits_per_pixel;
        scalar::mark_run(edge, strength, width, at, key_points);
    }
}

// Whether a mask of run starts has fewer than three bits set: such a block
// is cheaper walked by the plain rule than scanned.
inline bool fewer_than_three(uint64_t starts) {
    const uint64_t rest = starts & (starts - 1);
    return (rest & (rest - 1)) == 0;
}

}  // namespace parvex::kernels::loops

#endif  // PARVEX_KERNELS_PLANE_LOOPS_H
