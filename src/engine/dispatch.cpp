/*
 * Gathers the kernels of each instruction set into a constant table and hands callers the table to
 * use. The runnable tables are listed once, plain first, and the last one listed is chosen unless
 * the testing functions have set an override.
 */
#include "engine/dispatch.h"

#include <atomic>

#include "common/cpu.h"
#include "disparity/kernels.h"
#include "rectify/warp.h"

namespace parvex {
namespace {

namespace d = disparity;

// Entries are positional, so their order must match KernelTable's members.
#define PARVEX_KERNEL_TABLE(isa)                                                             \
    KernelTable {                                                                            \
        #isa, corr_analysis_img_##isa, d::subsample_rows_##isa, d::key_point_response_##isa, \
            d::prune_runs_##isa, d::match_costs_##isa, d::match_key_points_##isa,            \
            d::decide_saturated_##isa                                                        \
    }

constexpr KernelTable kPlain = PARVEX_KERNEL_TABLE(c);
#if defined(__x86_64__)
constexpr KernelTable kSse2 = PARVEX_KERNEL_TABLE(sse2);
constexpr KernelTable kAvx2 = PARVEX_KERNEL_TABLE(avx2);
#endif
#if defined(__aarch64__)
constexpr KernelTable kNeon = PARVEX_KERNEL_TABLE(neon);
#endif

struct Tables {
    const KernelTable *list[3];
    size_t count;
};

// Order matters, since kernels() takes the last entry. SSE2 and NEON need no check because they
// are baseline on their architectures; AVX2 is tested.
Tables runnable_tables() {
    Tables tables{{&kPlain, nullptr, nullptr}, 1};
#if defined(__x86_64__)
    tables.list[tables.count++] = &kSse2;
    if (cpu_features().avx2) tables.list[tables.count++] = &kAvx2;
#endif
#if defined(__aarch64__)
    tables.list[tables.count++] = &kNeon;
#endif
    return tables;
}

const Tables &tables() {
    static const Tables runnable = runnable_tables();
    return runnable;
}

// The table tests asked for; null for the chosen one.
std::atomic<const KernelTable *> g_override{nullptr};

}  // namespace

// Relaxed order suffices: the override only points at constant tables, so no other data has to
// become visible with it.
const KernelTable &kernels() {
    const KernelTable *override = g_override.load(std::memory_order_relaxed);
    if (override != nullptr) return *override;
    static const KernelTable &chosen = *tables().list[tables().count - 1];
    return chosen;
}

namespace testing {

// Passing false also drops a table picked through use_kernel_table.
void force_plain_kernels(bool forced) { g_override.store(forced ? &kPlain : nullptr, std::memory_order_relaxed); }
bool plain_kernels_forced() { return g_override.load(std::memory_order_relaxed) == &kPlain; }

// An index past the end clears the override.
void use_kernel_table(size_t index) {
    g_override.store(index < tables().count ? tables().list[index] : nullptr, std::memory_order_relaxed);
}

size_t kernel_table_count() { return tables().count; }
// index must be below kernel_table_count().
const KernelTable &kernel_table(size_t index) { return *tables().list[index]; }

size_t kernel_table_in_use() {
    const KernelTable *in_use = &kernels();
    // The search ends because every table kernels() can return, overridden or chosen, is in the
    // list.
    size_t index = 0;
    while (tables().list[index] != in_use) ++index;
    return index;
}

}  // namespace testing
}  // namespace parvex
