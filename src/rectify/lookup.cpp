// Tabulates a destination-to-source homography for every pixel of a plane,
// so that the per-frame warp needs no floating-point work.
#include "rectify/lookup.h"

#include "common/numeric.h"
#include "parvex.h"

namespace parvex::rectify {

uint32_t lookup_entry(double coordinate, uint32_t size) {
    float value = static_cast<float>(coordinate);
    const float bound = static_cast<float>(size - 2u);
    // Lower bound first; a NaN fails both tests and converts to 0 below.
    if (value < 0.0f) value = 0.0f;
    if (value > bound) value = bound;
    const uint32_t entry = saturate_cast<uint32_t>(value * 16.0f);
    // From a size of 2^24 + 3 the single-precision bound rounds up past
    // size - 2; the warp reads the pixel pair at entry >> 4, so hold it inside.
    const uint64_t max_entry = static_cast<uint64_t>(size - 2u) * 16u;
    return entry > max_entry ? static_cast<uint32_t>(max_entry) : entry;
}

}  // namespace parvex::rectify

namespace {

// x - half taken modulo 2^16 and read as a signed 16-bit value: exact for
// sizes up to 65535.
double centred(uint32_t position, uint32_t half) {
    const uint32_t bits = (position - half) & 0xFFFFu;
    return static_cast<double>(bits >= 0x8000u ? static_cast<int32_t>(bits) - 0x10000
                                               : static_cast<int32_t>(bits));
}

}  // namespace

namespace parvex::rectify {

void create_corr_lookup(const float *matrix, uint32_t width, uint32_t height,
                        uint32_t corner_origin, uint32_t *lookup_x, uint32_t *lookup_y) {
    // Too small a plane has no pixel pair to interpolate between: every entry
    // addresses the first pixel.
    if (width < 2 || height < 2) {
        size_t i = 0;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x, ++i) {
                lookup_x[i] = 0;
                lookup_y[i] = 0;
            }
        }
        return;
    }

    double m[9];
    for (int k = 0; k < 9; ++k) m[k] = static_cast<double>(matrix[k]);
    const uint32_t half_width = width >> 1;
    const uint32_t half_height = height >> 1;

    size_t i = 0;
    for (uint32_t y = 0; y < height; ++y) {
        const double v = corner_origin != 0 ? static_cast<double>(y) : centred(y, half_height);
        for (uint32_t x = 0; x < width; ++x, ++i) {
            const double u = corner_origin != 0 ? static_cast<double>(x) : centred(x, half_width);
            const float d = static_cast<float>((m[6] * u + m[7] * v) + m[8]);
            double sx = ((m[0] * u + m[1] * v) + m[2]) / static_cast<double>(d);
            double sy = ((m[3] * u + m[4] * v) + m[5]) / static_cast<double>(d);
            if (corner_origin == 0) {
                sx = sx + static_cast<double>(half_width);
                sy = sy + static_cast<double>(half_height);
            }
            lookup_x[i] = lookup_entry(sx, width);
            lookup_y[i] = lookup_entry(sy, height);
        }
    }
}

}  // namespace parvex::rectify

extern "C" {

void s3d_create_corr_lookup(const float *matrix, uint32_t width, uint32_t height,
                            uint32_t corner_origin, uint32_t *lookup_x, uint32_t *lookup_y) {
    parvex::rectify::create_corr_lookup(matrix, width, height, corner_origin, lookup_x, lookup_y);
}

}  // extern "C"
