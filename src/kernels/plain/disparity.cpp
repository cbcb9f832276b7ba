// The plain kernels of the disparity stages: the reference that every vector
// variant must equal, and the kernels of the plain table.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/kernels.h"
#include "kernels/pixel_rules.h"

namespace parvex::kernels {
namespace {

// The detector's kernel is 3 rows by 4 columns; its anchor is the middle row
// and the first +1 column (see pixel_rules.h).
constexpr int kKernelHeight = 3;
constexpr int kKernelWidth = 4;
constexpr int kAnchorRow = kKernelHeight >> 1;  // 1
constexpr int kAnchorCol = kKernelWidth >> 1;   // 2

}  // namespace

void subsample_rows_c(const uint8_t *src, uint32_t src_stride, uint8_t *dst, uint32_t dst_width,
                      uint32_t dst_height) {
    // Offsets are formed in size_t: a caller's stride times the row number
    // can exceed 32 bits for large strides.
    for (uint32_t y = 0; y < dst_height; ++y) {
        const uint8_t *top = src + static_cast<size_t>(2 * static_cast<size_t>(y)) * src_stride;
        const uint8_t *bottom = top + src_stride;
        uint8_t *out = dst + static_cast<size_t>(y) * dst_width;
        for (uint32_t x = 0; x < dst_width; ++x) out[x] = scalar::average_down(top[x], bottom[x]);
    }
}

DetectorArea detector_area(uint32_t width, uint32_t height) {
    // The area stops kernel size + anchor + 1 short of the far borders (rows
    // up to H - 6, columns up to W - 8), which keeps every key point at least
    // four rows above the bottom: the matcher reads three rows below a key
    // point and the warp leaves the last row unwritten. Evaluated as signed
    // quantities so that small planes give an empty area instead of wrapping.
    const int64_t row_end = int64_t{height} - kKernelHeight - kAnchorRow - 1;
    const int64_t col_end = int64_t{width} - kKernelWidth - kAnchorCol - 1;
    DetectorArea area{};
    area.first_row = kAnchorRow;
    area.first_col = kAnchorCol;
    area.end_row = row_end > kAnchorRow ? static_cast<uint32_t>(row_end) : kAnchorRow;
    area.end_col = col_end > kAnchorCol ? static_cast<uint32_t>(col_end) : kAnchorCol;
    return area;
}

void key_point_response_c(const uint8_t *image, uint32_t width, uint32_t height, uint8_t *edge_map,
                          uint8_t *strength_map) {
    const DetectorArea area = detector_area(width, height);
    for (uint32_t y = area.first_row; y < area.end_row; ++y) {
        const uint8_t *top = image + static_cast<size_t>(y - kAnchorRow) * width;
        const size_t row = static_cast<size_t>(y) * width;
        for (uint32_t x = area.first_col; x < area.end_col; ++x) {
            uint16_t columns[kKernelWidth];
            for (int c = 0; c < kKernelWidth; ++c) {
                columns[c] = scalar::column_sum(top + x - kAnchorCol + c, width);
            }
            scalar::detect(scalar::kernel_sum(columns), edge_map + row + x, strength_map + row + x);
        }
    }
}

void prune_runs_c(const uint8_t *edge_map, const uint8_t *strength_map, uint32_t width,
                  uint32_t height, uint8_t *key_point_map) {
    for (uint32_t y = 0; y < height; ++y) {
        const size_t row = static_cast<size_t>(y) * width;
        const uint8_t *edge = edge_map + row;
        const uint8_t *strength = strength_map + row;
        for (uint32_t x = 1; x < width; ++x) {
            if (scalar::run_starts(edge, x)) {
                scalar::mark_run(edge, strength, width, x, key_point_map + row);
            }
        }
    }
}

void match_costs_c(const uint8_t *left, const uint8_t *right, uint32_t stride, uint32_t neg,
                   uint32_t pos, int32_t *costs) {
    const ptrdiff_t step = static_cast<ptrdiff_t>(stride);
    const ptrdiff_t first = -static_cast<ptrdiff_t>(neg);
    const ptrdiff_t end = static_cast<ptrdiff_t>(pos);
    for (ptrdiff_t d = first; d < end; ++d) {
        costs[d - first] = scalar::block_cost(left, right, step, d);
    }
}

void accumulate_histogram_c(const int16_t *disparities, size_t count, uint16_t neg, uint16_t pos,
                            uint16_t scale, uint16_t *histogram, uint32_t bins) {
    const int16_t lo = static_cast<int16_t>(-(int32_t{neg} * scale));
    const int16_t hi = static_cast<int16_t>(int32_t{pos} * scale);
    for (size_t k = 0; k < count; ++k) {
        int16_t v = disparities[k];
        if (v < lo) v = lo;
        if (v > hi) v = hi;
        // With extents a configuration accepts the index is always a bin of
        // the histogram; a hand-made context whose extents wrap the 16-bit
        // limits must not make it write elsewhere.
        const int32_t index = int32_t{v} - int32_t{lo};
        if (index < 0 || static_cast<uint32_t>(index) >= bins) continue;
        // Saturate: a wrapped count would corrupt the estimate.
        if (histogram[index] != UINT16_MAX) ++histogram[index];
    }
}

void accumulate_histogram(const int16_t *disparities, size_t count, uint16_t neg, uint16_t pos, uint16_t scale,
                          uint16_t *histogram, uint32_t bins) {
    constexpr uint32_t kMaxBins = 512;  // 8 KB of partial counts
    if (bins > kMaxBins || count < 64) {
        accumulate_histogram_c(disparities, count, neg, pos, scale, histogram, bins);
        return;
    }
    // The clamp and the bin test exactly as accumulate_histogram_c has them.
    const int16_t lo = static_cast<int16_t>(-(int32_t{neg} * scale));
    const int16_t hi = static_cast<int16_t>(int32_t{pos} * scale);
    uint32_t partial[4][kMaxBins];
    std::memset(partial, 0, sizeof partial);
    const auto count_in = [&](uint32_t *counts, int16_t v) {
        if (v < lo) v = lo;
        if (v > hi) v = hi;
        const int32_t index = int32_t{v} - int32_t{lo};
        if (index >= 0 && static_cast<uint32_t>(index) < bins) ++counts[index];
    };
    size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        count_in(partial[0], disparities[k]);
        count_in(partial[1], disparities[k + 1]);
        count_in(partial[2], disparities[k + 2]);
        count_in(partial[3], disparities[k + 3]);
    }
    for (; k < count; ++k) count_in(partial[0], disparities[k]);
    // Saturating one count at a time ends at min(65535, start + n).
    for (uint32_t i = 0; i < bins; ++i) {
        const uint64_t total = uint64_t{histogram[i]} + partial[0][i] + partial[1][i] + partial[2][i] + partial[3][i];
        histogram[i] = static_cast<uint16_t>(total < UINT16_MAX ? total : UINT16_MAX);
    }
}

}  // namespace parvex::kernels
