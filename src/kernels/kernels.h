// The per-frame kernels: the plain reference of each (`<kernel>_c`, in
// plain/) and its vector variants (`<kernel>_sse2`, `_avx2`, `_avx512`, `_neon`, one
// folder per instruction set), which take the same arguments and give
// bit-identical results.
//
// Each is a function over planes and sizes, so that it can be checked on small
// hand-made planes and so that faster variants can be proved equal to it. The
// stages (rectify/, disparity/) unpack the context and call them through the
// kernel table (table.h).
#ifndef PARVEX_KERNELS_KERNELS_H
#define PARVEX_KERNELS_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace parvex::kernels {

// The bilinear warp of a packed width x height plane through the lookup
// tables (1/16-pixel entries) into dst: every pixel but the last row and
// column, which are left as they were; a plane narrower or lower than 2 is
// left whole. Table entries beyond the plane clamp to its last cell,
// min(entry >> 4, size - 2), with the fraction kept.
void warp_c(const uint8_t *src, uint32_t width, uint32_t height, const uint32_t *lookup_x,
            const uint32_t *lookup_y, uint8_t *dst);

// Row pairs (2y, 2y + 1) of src averaged and rounded down into the packed
// dst, for y < dst_height and the first dst_width columns. The caller has
// checked that those source rows and columns exist.
void subsample_rows_c(const uint8_t *src, uint32_t src_stride, uint8_t *dst, uint32_t dst_width,
                      uint32_t dst_height);

// The visited area of the key-point detector: rows 1 .. height - 6 and
// columns 2 .. width - 8, empty when height < 7 or width < 10.
struct DetectorArea {
    uint32_t first_row, end_row;  // end is one past the last
    uint32_t first_col, end_col;
};
DetectorArea detector_area(uint32_t width, uint32_t height);

// Edge and strength maps of a packed width x height plane over the visited
// area: every pixel of it is written (the edge map with 0 or 255), pixels
// outside it are not.
void key_point_response_c(const uint8_t *image, uint32_t width, uint32_t height, uint8_t *edge_map,
                          uint8_t *strength_map);

// One key point per horizontal run of edge pixels, at its strongest pixel
// (the leftmost of equals). The key-point map must already be cleared.
void prune_runs_c(const uint8_t *edge_map, const uint8_t *strength_map, uint32_t width,
                  uint32_t height, uint8_t *key_point_map);

// The 7 x 7 matching cost of every shift -neg .. pos - 1 into costs[0 ..
// neg + pos - 1]. left and right point at the key point in planes of row step
// `stride`; the block and its shifted copies must lie inside the planes.
void match_costs_c(const uint8_t *left, const uint8_t *right, uint32_t stride, uint32_t neg,
                   uint32_t pos, int32_t *costs);

// Best-cost selection, ambiguity and rejection tests and sub-pixel
// refinement over count = neg + pos costs, each >= 0 as block costs are
// (the rules are those of match_rules.h). Returns true and writes the
// disparity in 1/scale pixel on a match.
bool select_disparity(const int32_t *costs, uint32_t count, uint16_t neg, uint16_t scale,
                      int16_t *disparity);

// One collection: both planes (packed, row step `width`), the key-point map,
// the search range, the active window and the outputs.
struct MatchJob {
    const uint8_t *left;
    const uint8_t *right;
    const uint8_t *key_points;
    uint32_t width, height;
    uint16_t neg, pos, scale;
    uint32_t window_x, window_y, window_width, window_height;
    int16_t *disparities;  // receives the collected disparities from entry 0
    int32_t *costs;        // neg + pos entries: the last matched key point's costs
};

// Matches every key point of the scan area (rows 3 .. height - 4, columns
// neg + 3 .. width - pos - 4) in scan order, appends the disparities that
// match and lie inside the window, and returns how many it appended. Entries
// past that count are not written; `costs` ends holding the costs of the
// last key point matched and is not written when there is none.
size_t match_key_points_c(const MatchJob &job);

// Counts a disparity list into a histogram of `bins` counts: each value is
// clamped to [-neg x scale, pos x scale] and counted in bin value + neg x
// scale; a bin saturates at 65535. The histogram must already be cleared.
void accumulate_histogram_c(const int16_t *disparities, size_t count, uint16_t neg, uint16_t pos,
                       uint16_t scale, uint16_t *histogram, uint32_t bins);
// The same counts, taken in four partial histograms in turn (up to 512
// bins; more take the kernel above), so that a run of equal values, which
// a dense frame's list mostly is, does not wait on one bin's increments.
void accumulate_histogram(const int16_t *disparities, size_t count, uint16_t neg, uint16_t pos, uint16_t scale,
                          uint16_t *histogram, uint32_t bins);

// Vector variants of the kernels above: the same arguments and bit-identical
// results. The kernel table (table.h) chooses among them once.
#define PARVEX_FAST_KERNELS(isa)                                                                  \
    void warp_##isa(const uint8_t *src, uint32_t width, uint32_t height, const uint32_t *lookup_x, \
                    const uint32_t *lookup_y, uint8_t *dst);                                      \
    void subsample_rows_##isa(const uint8_t *src, uint32_t src_stride, uint8_t *dst,            \
                              uint32_t dst_width, uint32_t dst_height);                          \
    void key_point_response_##isa(const uint8_t *image, uint32_t width, uint32_t height,         \
                                  uint8_t *edge_map, uint8_t *strength_map);                     \
    void prune_runs_##isa(const uint8_t *edge_map, const uint8_t *strength_map, uint32_t width,  \
                          uint32_t height, uint8_t *key_point_map);                              \
    void match_costs_##isa(const uint8_t *left, const uint8_t *right, uint32_t stride,           \
                           uint32_t neg, uint32_t pos, int32_t *costs);              \
    size_t match_key_points_##isa(const MatchJob &job);

#if defined(__x86_64__)
PARVEX_FAST_KERNELS(sse2)
PARVEX_FAST_KERNELS(avx2)
PARVEX_FAST_KERNELS(avx512)
#endif
#if defined(__aarch64__)
PARVEX_FAST_KERNELS(neon)
#endif

#undef PARVEX_FAST_KERNELS

}  // namespace parvex::kernels

#endif  // PARVEX_KERNELS_KERNELS_H
