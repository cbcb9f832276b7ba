// Vector variants of the disparity kernels. Each takes the same arguments as
// its plain counterpart (the `_c` kernel) and gives bit-identical results; the
// kernel table (common/dispatch.h) chooses among them once.
#ifndef PARVEX_DISPARITY_KERNELS_FAST_H
#define PARVEX_DISPARITY_KERNELS_FAST_H

#include <cstddef>
#include <cstdint>

namespace parvex::disparity {

#define PARVEX_DISPARITY_FAST_KERNELS(isa)                                                        \
    void subsample_rows_##isa(const uint8_t *src, uint32_t src_stride, uint8_t *dst,            \
                              uint32_t dst_width, uint32_t dst_height);                          \
    void key_point_response_##isa(const uint8_t *image, uint32_t width, uint32_t height,         \
                                  uint8_t *edge_map, uint8_t *strength_map);                     \
    void prune_runs_##isa(const uint8_t *edge_map, const uint8_t *strength_map, uint32_t width,  \
                          uint32_t height, uint8_t *key_point_map);                              \
    void match_costs_##isa(const uint8_t *left, const uint8_t *right, uint32_t stride,           \
                           uint32_t neg, uint32_t pos, int32_t *costs);

#if defined(__x86_64__)
PARVEX_DISPARITY_FAST_KERNELS(sse2)
PARVEX_DISPARITY_FAST_KERNELS(avx2)
#endif
#if defined(__aarch64__)
PARVEX_DISPARITY_FAST_KERNELS(neon)
#endif

#undef PARVEX_DISPARITY_FAST_KERNELS

}  // namespace parvex::disparity

#endif  // PARVEX_DISPARITY_KERNELS_FAST_H
