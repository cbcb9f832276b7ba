// Key-point detection (a 3 x 4 horizontal-gradient kernel) and pruning (one
// key point per horizontal run of edge pixels).
#include <cstddef>
#include <cstdint>

#include "common/dispatch.h"
#include "disparity/kernels.h"
#include "parvex.h"

namespace parvex::disparity {
namespace {

// Every kernel row weighs columns x - 2, x - 1 with -1 and x, x + 1 with +1,
// over rows y - 1 .. y + 1: the anchor is the middle row and the first +1
// column.
constexpr int kKernelHeight = 3;
constexpr int kKernelWidth = 4;
constexpr int kAnchorRow = kKernelHeight >> 1;  // 1
constexpr int kAnchorCol = kKernelWidth >> 1;   // 2
constexpr int16_t kKernel[kKernelHeight][kKernelWidth] = {
    {-1, -1, 1, 1},
    {-1, -1, 1, 1},
    {-1, -1, 1, 1},
};

// A response above this marks an edge pixel.
constexpr int kEdgeThreshold = 30;
constexpr uint8_t kMarked = 255;

}  // namespace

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
        for (uint32_t x = area.first_col; x < area.end_col; ++x) {
            int sum = 0;  // exact: at most 6 x 255 in magnitude
            for (int r = 0; r < kKernelHeight; ++r) {
                const uint8_t *row =
                    image + static_cast<size_t>(y - kAnchorRow + r) * width + (x - kAnchorCol);
                for (int c = 0; c < kKernelWidth; ++c) sum += kKernel[r][c] * row[c];
            }
            const int magnitude = sum < 0 ? -sum : sum;
            const int response = (magnitude + 6) / 12;  // magnitude / 12, halves upward
            const size_t at = static_cast<size_t>(y) * width + x;
            edge_map[at] = response > kEdgeThreshold ? kMarked : 0;
            strength_map[at] = static_cast<uint8_t>(response < 255 ? response : 255);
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
            if (edge[x - 1] != 0 || edge[x] != kMarked) continue;  // not a run start
            uint32_t best = x;
            uint8_t best_strength = strength[x];
            // The step past the run's last pixel compares that pixel too; with
            // the detector's maps it is weaker than any marked pixel.
            for (uint32_t e = x; edge[e] == kMarked && e < width - 1;) {
                ++e;
                if (strength[e] > best_strength) {
                    best = e;
                    best_strength = strength[e];
                }
            }
            key_point_map[row + best] = kMarked;
        }
    }
}

}  // namespace parvex::disparity

extern "C" {

void s3d_get_key_points(const s3d_context_t *ctx, const uint8_t *image, uint8_t **maps) {
    const uint32_t width = ctx->analysis_width;
    const uint32_t height = ctx->analysis_height;
    const size_t plane = static_cast<size_t>(width) * height;
    uint8_t *edge_map = maps[0];
    uint8_t *strength_map = maps[2];
    // The kernel writes every pixel of the visited area; only the rest is
    // cleared here, a stretch from each row's end of the area to the next
    // row's start of it (the area's rows and columns are contiguous).
    const parvex::disparity::DetectorArea area = parvex::disparity::detector_area(width, height);
    auto clear = [&](size_t from, size_t to) {
        if (to <= from) return;
        lib3d_os_memset(edge_map + from, 0, to - from);
        lib3d_os_memset(strength_map + from, 0, to - from);
    };
    if (area.end_row == area.first_row || area.end_col == area.first_col) {
        clear(0, plane);
        return;
    }
    size_t from = 0;
    for (uint32_t y = area.first_row; y < area.end_row; ++y) {
        const size_t row = static_cast<size_t>(y) * width;
        clear(from, row + area.first_col);
        from = row + area.end_col;
    }
    clear(from, plane);
    parvex::kernels().key_point_response(image, width, height, edge_map, strength_map);
}

void s3d_prune_key_points(const s3d_context_t *ctx, uint8_t **maps) {
    const uint32_t width = ctx->analysis_width;
    const uint32_t height = ctx->analysis_height;
    uint8_t *key_point_map = maps[1];
    const size_t plane = static_cast<size_t>(width) * height;
    if (plane != 0) lib3d_os_memset(key_point_map, 0, plane);
    parvex::kernels().prune_runs(maps[0], maps[2], width, height, key_point_map);
}

}  // extern "C"
