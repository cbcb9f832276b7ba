// The per-frame kernels, chosen once for this processor: the plain reference
// kernels, or the fastest vector variants it can run (SSE2, AVX2 or AVX-512
// on x86-64, NEON on arm64). Every table computes bit-identical results.
//
// The stages include this header and call their kernels through the table;
// only table.cpp names every variant.
#ifndef PARVEX_KERNELS_TABLE_H
#define PARVEX_KERNELS_TABLE_H

#include <cstddef>
#include <cstdint>

#include "kernels/kernels.h"
#include "kernels/match_fast.h"

namespace parvex::kernels {

struct Table {
    const char *name;  // "c", "sse2", "avx2", "avx512" or "neon"
    void (*warp)(const uint8_t *src, uint32_t width, uint32_t height, const uint32_t *lookup_x,
                 const uint32_t *lookup_y, uint8_t *dst);
    void (*subsample_rows)(const uint8_t *src, uint32_t src_stride, uint8_t *dst, uint32_t dst_width,
                           uint32_t dst_height);
    void (*key_point_response)(const uint8_t *image, uint32_t width, uint32_t height,
                               uint8_t *edge_map, uint8_t *strength_map);
    void (*prune_runs)(const uint8_t *edge_map, const uint8_t *strength_map, uint32_t width,
                       uint32_t height, uint8_t *key_point_map);
    void (*match_costs)(const uint8_t *left, const uint8_t *right, uint32_t stride, uint32_t neg,
                        uint32_t pos, int32_t *costs);
    size_t (*match_key_points)(const MatchJob &job);
    void (*decide_saturated)(const uint16_t (*costs)[fast::kMaxShifts], uint32_t count, uint16_t neg,
                             fast::Decision *decision);
};

// The table the stages use. Chosen on the first call (thread-safe, no
// allocation); the plain table while the test switch below is on.
const Table &table();

}  // namespace parvex::kernels

// For tests and benchmarks only; not exported from the shared library.
namespace parvex::testing {

// Makes kernels::table() answer the plain table (true) or the chosen one
// (false).
void force_plain_kernels(bool forced);
bool plain_kernels_forced();

// Makes kernels::table() answer kernel_table(index); an index past the last
// table restores the chosen one.
void use_kernel_table(size_t index);

// Every table this processor can run, the plain one first and the chosen
// one last.
size_t kernel_table_count();
const kernels::Table &kernel_table(size_t index);

// The index of the table kernels::table() answers now, for a test that
// switches tables to restore it with use_kernel_table.
size_t kernel_table_in_use();

}  // namespace parvex::testing

#endif  // PARVEX_KERNELS_TABLE_H
