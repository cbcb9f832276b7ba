/*
 * Chooses the correlation kernel for the running CPU: the usable tables are listed once, plain C
 * first, and kernels() returns the last unless the plain one is forced.
 */
#include "common/dispatch.h"

#include <atomic>

#include "common/cpu.h"
#include "rectify/warp.h"

namespace parvex {
namespace {

constexpr KernelTable kPlain{"c", corr_analysis_img_c};
#if defined(__x86_64__)
constexpr KernelTable kSse2{"sse2", corr_analysis_img_sse2};
constexpr KernelTable kAvx2{"avx2", corr_analysis_img_avx2};
#endif
#if defined(__aarch64__)
constexpr KernelTable kNeon{"neon", corr_analysis_img_neon};
#endif

struct Tables {
    const KernelTable *list[3];
    size_t count;
};

// Order matters, because kernels() takes the last entry; with AVX2, count goes from 1 to 3, the
// list's capacity.
Tables runnable_tables() {
    Tables tables{{&kPlain, nullptr, nullptr}, 1};
#if defined(__x86_64__)
    // SSE2 is part of x86-64, so only AVX2 needs a test.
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

std::atomic<bool> g_plain_forced{false};

}  // namespace

const KernelTable &kernels() {
    // Tested before the cached choice, so forcing works after the first call too.
    if (g_plain_forced.load(std::memory_order_relaxed)) return kPlain;
    static const KernelTable &chosen = *tables().list[tables().count - 1];
    return chosen;
}

namespace testing {

void force_plain_kernels(bool forced) { g_plain_forced.store(forced, std::memory_order_relaxed); }
bool plain_kernels_forced() { return g_plain_forced.load(std::memory_order_relaxed); }

size_t kernel_table_count() { return tables().count; }
// The index must be below kernel_table_count(); unused slots are null.
const KernelTable &kernel_table(size_t index) { return *tables().list[index]; }

}  // namespace testing
}  // namespace parvex
