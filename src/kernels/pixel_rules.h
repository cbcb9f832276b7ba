// The kernels' per-pixel rules, written once: the warp, the subsampling, the
// key-point detector, the pruner and the block cost. The plain kernels
// (plain/) are built from them, and the vector variants use them for the
// edges of a plane or of a range that a whole vector does not cover, so that
// both compute the same values one element at a time.
#ifndef PARVEX_KERNELS_PIXEL_RULES_H
#define PARVEX_KERNELS_PIXEL_RULES_H

#include <cstddef>
#include <cstdint>

namespace parvex::kernels::scalar {

// Warp: the source cell of a table entry along one axis, its whole part
// clamped to the last cell with a right or lower neighbour (max_cell =
// size - 2).
inline uint32_t warp_cell(uint32_t entry, uint32_t max_cell) {
    return (entry >> 4) < max_cell ? (entry >> 4) : max_cell;
}

// One destination pixel of the warp. Table entries beyond the plane are clamped into it (tables from
// s3d_create_corr_lookup never exceed it), the fractions kept; width and
// height are at least 2.
inline uint8_t warp_pixel(const uint8_t *src, uint32_t width, uint32_t height, uint32_t lookup_x,
                          uint32_t lookup_y) {
    const uint32_t ix = warp_cell(lookup_x, width - 2);
    const uint32_t iy = warp_cell(lookup_y, height - 2);
    const uint32_t fx = lookup_x & 15u;
    const uint32_t fy = lookup_y & 15u;
    const uint8_t *s = src + static_cast<size_t>(iy) * width + ix;
    const uint32_t top = (16u - fx) * s[0] + fx * s[1];
    const uint32_t bottom = (16u - fx) * s[width] + fx * s[width + 1];
    return static_cast<uint8_t>((top * (16u - fy) + bottom * fy + 128u) >> 8);
}

// The key-point maps mark a pixel with this.
constexpr uint8_t kMarked = 255;
// A response above this marks an edge pixel.
constexpr int kEdgeThreshold = 30;

// Vertical subsampling: the mean of two samples, rounded down.
inline uint8_t average_down(uint8_t top, uint8_t bottom) {
    return static_cast<uint8_t>((top + bottom) >> 1);
}

// The detector's kernel weighs columns x - 2, x - 1 with -1 and x, x + 1 with
// +1 over rows y - 1 .. y + 1. Its sum is formed from the three-row sums of
// those four columns: `column` points at the sample of row y - 1.
inline uint16_t column_sum(const uint8_t *column, size_t stride) {
    return static_cast<uint16_t>(column[0] + column[stride] + column[2 * stride]);
}
inline int kernel_sum(const uint16_t *column_sums) {
    return column_sums[2] + column_sums[3] - column_sums[0] - column_sums[1];
}

// The normalised response of a kernel sum, |sum| / 12 with halves upward; at
// most 128, as |sum| <= 6 x 255.
inline uint8_t response(int sum) {
    const int magnitude = sum < 0 ? -sum : sum;
    return static_cast<uint8_t>((magnitude + 6) / 12);
}

// One pixel of the edge and strength maps for a kernel sum.
inline void detect(int sum, uint8_t *edge, uint8_t *strength) {
    const uint8_t value = response(sum);
    *edge = value > kEdgeThreshold ? kMarked : 0;
    *strength = value;
}

// A horizontal run of edge pixels starts at column x >= 1 of a row.
inline bool run_starts(const uint8_t *edge, uint32_t x) {
    return edge[x - 1] == 0 && edge[x] == kMarked;
}

// Matching: the cost of the 7 x 7 block around `left` against the block
// around `right` + shift, rows `step` bytes apart; each term is shifted
// before it is added.
inline int32_t block_cost(const uint8_t *left, const uint8_t *right, ptrdiff_t step,
                          ptrdiff_t shift) {
    int32_t cost = 0;
    for (ptrdiff_t r = -3; r <= 3; ++r) {
        const uint8_t *l = left + r * step;
        const uint8_t *s = right + r * step + shift;
        for (ptrdiff_t c = -3; c <= 3; ++c) {
            const int32_t diff = int32_t{l[c]} - int32_t{s[c]};
            cost += (diff * diff) >> 2;
        }
    }
    return cost;
}

// The key point of the run that starts at column x of one row: its
// strongest pixel, the leftmost of equals. The step past the run's last
// pixel compares that pixel as well; with the detector's maps it is weaker
// than any marked pixel.
inline void mark_run(const uint8_t *edge, const uint8_t *strength, uint32_t width, uint32_t x,
                     uint8_t *key_points) {
    uint32_t best = x;
    uint8_t best_strength = strength[x];
    for (uint32_t e = x; edge[e] == kMarked && e < width - 1;) {
        ++e;
        if (strength[e] > best_strength) {
            best = e;
            best_strength = strength[e];
        }
    }
    key_points[best] = kMarked;
}

}  // namespace parvex::kernels::scalar

#endif  // PARVEX_KERNELS_PIXEL_RULES_H
