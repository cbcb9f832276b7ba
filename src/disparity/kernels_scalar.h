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

// The normalised response of the detector for a signed kernel sum.
inline uint8_t response(int sum) {
    const int magnitude = sum < 0 ? -sum : sum;
    return static_cast<uint8_t>((magnitude + 6) / 12);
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

}  // namespace parvex::disparity::scalar

#endif  // PARVEX_DISPARITY_KERNELS_SCALAR_H
