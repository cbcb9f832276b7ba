/*
 * Gathers the kernel variants into constant tables, lists those this processor can run with the
 * plain one first, and answers the last of the list unless an override is set. The list is built
 * once, on first use, and both the stages' choice and the test switches draw on it, so a table's
 * address identifies it. The override is a separate atomic pointer that is read before the list.
 */
#include "kernels/table.h"

#include <atomic>

#include "kernels/cpu.h"
#include "kernels/kernels.h"

namespace parvex::kernels {
namespace {

// The initialiser is positional, so the order here must follow the fields of Table.
#define PARVEX_KERNEL_TABLE(isa)                                                                   \
    Table {                                                                                        \
        #isa, warp_##isa, subsample_rows_##isa, key_point_response_##isa, prune_runs_##isa,        \
            match_costs_##isa, match_key_points_##isa, decide_saturated_##isa                      \
    }

constexpr Table kPlain = PARVEX_KERNEL_TABLE(c);
#if defined(__x86_64__)
constexpr Table kSse2 = PARVEX_KERNEL_TABLE(sse2);
constexpr Table kAvx2 = PARVEX_KERNEL_TABLE(avx2);
constexpr Table kAvx512 = PARVEX_KERNEL_TABLE(avx512);
#endif
#if defined(__aarch64__)
constexpr Table kNeon = PARVEX_KERNEL_TABLE(neon);
#endif

struct Tables {
    const Table *list[4];
    size_t count;
};

// The order matters because table() takes the last entry. With AVX2 and AVX-512 both present the
// count runs from 1 to 4, which fills the array; another x86-64 variant needs a longer one.
Tables runnable_tables() {
    Tables tables{{&kPlain, nullptr, nullptr, nullptr}, 1};
#if defined(__x86_64__)
    tables.list[tables.count++] = &kSse2;
    if (cpu_features().avx2) tables.list[tables.count++] = &kAvx2;
    if (cpu_features().avx512) tables.list[tables.count++] = &kAvx512;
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
std::atomic<const Table *> g_override{nullptr};

}  // namespace

const Table &table() {
    // Relaxed order is enough: the pointer only leads to constants, so no other data is published
    // through it.
    const Table *override = g_override.load(std::memory_order_relaxed);
    if (override != nullptr) return *override;
    static const Table &chosen = *tables().list[tables().count - 1];
    return chosen;
}

}  // namespace parvex::kernels

namespace parvex::testing {

using kernels::g_override;
using kernels::kPlain;
using kernels::Table;
using kernels::tables;

void force_plain_kernels(bool forced) { g_override.store(forced ? &kPlain : nullptr, std::memory_order_relaxed); }
bool plain_kernels_forced() { return g_override.load(std::memory_order_relaxed) == &kPlain; }

void use_kernel_table(size_t index) {
    g_override.store(index < tables().count ? tables().list[index] : nullptr, std::memory_order_relaxed);
}

size_t kernel_table_count() { return tables().count; }
const Table &kernel_table(size_t index) { return *tables().list[index]; }

size_t kernel_table_in_use() {
    const Table *in_use = &kernels::table();
    // The search ends because an override is either the plain table, entry 0, or taken from this
    // list.
    size_t index = 0;
    while (tables().list[index] != in_use) ++index;
    return index;
}

}  // namespace parvex::testing
