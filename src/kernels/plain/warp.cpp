// The plain kernel of the rectifying warp: the reference that every vector
// variant must equal, and the kernel of the plain table.
#include <cstddef>
#include <cstdint>

#include "kernels/kernels.h"
#include "kernels/pixel_rules.h"

namespace parvex::kernels {

void warp_c(const uint8_t *src, uint32_t width, uint32_t height,
                         const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) {
    // A plane narrower or lower than 2 has no pixel pair to interpolate.
    if (width < 2 || height < 2) return;
    // The last row and column are left as they were.
    for (uint32_t y = 0; y + 1 < height; ++y) {
        const size_t row = static_cast<size_t>(y) * width;
        for (uint32_t x = 0; x + 1 < width; ++x) {
            dst[row + x] = scalar::warp_pixel(src, width, height, lookup_x[row + x], lookup_y[row + x]);
        }
    }
}

}  // namespace parvex::kernels
