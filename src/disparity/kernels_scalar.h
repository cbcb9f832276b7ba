// Scalar pieces shared by the vector kernels: the edges of a plane or of a
// range that a whole vector does not cover. They compute exactly what the
// plain kernels compute, one element at a time.
#ifndef PARVEX_DISPARITY_KERNELS_SCALAR_H
#define PARVEX_DISPARITY_KERNELS_SCALAR_H

#include <cstddef>
#include <cstdint>

namespace parvex::disparity::scalar {

constexpr uint8_t kMarked = 255;
constexpr int kEdgeThreshold = 30;

// Rows 1 .. height - 6 and columns 2 .. width - 8 as half-open ranges; empty
// when height < 7 or width < 10.
struct Area {
    uint32_t first_row, end_row, first_col, end_col;
};
inline Area detector_area(uint32_t width, uint32_t height) {
    Area area{1, 1, 2, 2};
    if (height >= 7) area.end_row = height - 5;
    if (width >= 10) area.end_col = width - 7;
    return area;
}

// The normalised response of the detector for a signed kernel sum.
inline uint8_t response(int sum) {
    const int magnitude = sum < 0 ? -sum : sum;
    return static_cast<uint8_t>((magnitude + 6) / 12);
}

// Detector output at (x, y): the strength, and the edge mark where the
// response exceeds the threshold.
inline void key_point_pixel(const uint8_t *image, uint32_t width, uint32_t x, uint32_t y,
                            uint8_t *edge_map, uint8_t *strength_map) {
    int sum = 0;
    for (uint32_t r = y - 1; r <= y + 1; ++r) {
        const uint8_t *row = image + static_cast<size_t>(r) * width;
        sum += row[x] + row[x + 1] - row[x - 2] - row[x - 1];
    }
    const uint8_t value = response(sum);
    const size_t at = static_cast<size_t>(y) * width + x;
    if (value > kEdgeThreshold) edge_map[at] = kMarked;
    strength_map[at] = value;
}

// The key point of the run that starts at column x of one row: its
// strongest pixel, the leftmost of equals. The step past the run's last
// pixel compares that pixel as well.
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

// The 7 x 7 cost of one shift.
inline int32_t match_cost(const uint8_t *left, const uint8_t *right, uint32_t stride, ptrdiff_t shift) {
    int32_t cost = 0;
    for (int r = -3; r <= 3; ++r) {
        const uint8_t *l = left + static_cast<ptrdiff_t>(r) * static_cast<ptrdiff_t>(stride);
        const uint8_t *s = right + static_cast<ptrdiff_t>(r) * static_cast<ptrdiff_t>(stride) + shift;
        for (int c = -3; c <= 3; ++c) {
            const int diff = l[c] - s[c];
            cost += (diff * diff) >> 2;
        }
    }
    return cost;
}

inline void match_costs(const uint8_t *left, const uint8_t *right, uint32_t stride, uint32_t neg,
                        uint32_t count, int32_t *costs) {
    for (uint32_t i = 0; i < count; ++i) {
        costs[i] = match_cost(left, right, stride, static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(neg));
    }
}

}  // namespace parvex::disparity::scalar

#endif  // PARVEX_DISPARITY_KERNELS_SCALAR_H
