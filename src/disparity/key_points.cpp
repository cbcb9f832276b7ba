// Key-point detection (a 3 x 4 horizontal-gradient kernel) and pruning (one
// key point per horizontal run of edge pixels): the stage functions, which
// clear the maps and run the kernels of the table.
#include <cstddef>
#include <cstdint>

#include "disparity/stages.h"
#include "kernels/kernels.h"
#include "kernels/table.h"
#include "parvex.h"

namespace parvex::disparity {

void get_key_points(const s3d_context_t *ctx, const uint8_t *image, uint8_t **maps) {
    const uint32_t width = ctx->analysis_width;
    const uint32_t height = ctx->analysis_height;
    const size_t plane = static_cast<size_t>(width) * height;
    uint8_t *edge_map = maps[0];
    uint8_t *strength_map = maps[2];
    // The kernel writes every pixel of the visited area; only the rest is
    // cleared here, a stretch from each row's end of the area to the next
    // row's start of it (the area's rows and columns are contiguous).
    const kernels::DetectorArea area = kernels::detector_area(width, height);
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
    kernels::table().key_point_response(image, width, height, edge_map, strength_map);
}

void prune_key_points(const s3d_context_t *ctx, uint8_t **maps) {
    const uint32_t width = ctx->analysis_width;
    const uint32_t height = ctx->analysis_height;
    uint8_t *key_point_map = maps[1];
    const size_t plane = static_cast<size_t>(width) * height;
    if (plane != 0) lib3d_os_memset(key_point_map, 0, plane);
    kernels::table().prune_runs(maps[0], maps[2], width, height, key_point_map);
}

}  // namespace parvex::disparity

extern "C" {

void s3d_get_key_points(const s3d_context_t *ctx, const uint8_t *image, uint8_t **maps) {
    parvex::disparity::get_key_points(ctx, image, maps);
}

void s3d_prune_key_points(const s3d_context_t *ctx, uint8_t **maps) {
    parvex::disparity::prune_key_points(ctx, maps);
}

}  // extern "C"
