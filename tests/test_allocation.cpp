// Heap use of the library, counted by interposing the C allocator in this
// program: runs allocate nothing, configuration allocates exactly its eleven
// working buffers and releases the previous ones, destruction releases
// everything.
//
// Sanitizers that replace the allocator (AddressSanitizer, ThreadSanitizer)
// and Valgrind do not let a program interpose it as well: there the tests
// are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>


#include "parvex.h"
#include "scene.h"
#include "support/allocator.h"
#include "support/stereo.h"


namespace {

// What the interposed functions saw while counting was on. Fixed arrays: the
// record itself must not allocate.
struct Ledger {
    static constexpr size_t kMax = 256;
    std::atomic<bool> counting{false};
    size_t allocations = 0;    // malloc, calloc, realloc, aligned allocations
    size_t releases = 0;       // free of a non-null pointer
    size_t recorded = 0;
    size_t freed_recorded = 0;
    std::array<void *, kMax> allocated{};
    std::array<size_t, kMax> sizes{};
    std::array<void *, kMax> freed{};

    void start() {
        allocations = releases = recorded = freed_recorded = 0;
        counting.store(true);
    }
    void stop() { counting.store(false); }
    void on_allocate(void *p, size_t size) {
        if (!counting.load(std::memory_order_relaxed)) return;
        ++allocations;
        if (recorded < kMax) {
            allocated[recorded] = p;
            sizes[recorded] = size;
            ++recorded;
        }
    }
    void on_release(void *p) {
        if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
        ++releases;
        if (freed_recorded < kMax) freed[freed_recorded++] = p;
    }
};

Ledger g_ledger;

}  // namespace

#if !defined(PARVEX_ALLOCATOR_REPLACED)
// glibc's own entry points, which these forward to.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *ptr);

void *malloc(size_t size) {
    void *p = __libc_malloc(size);
    g_ledger.on_allocate(p, size);
    return p;
}
void *calloc(size_t count, size_t size) {
    void *p = __libc_calloc(count, size);
    g_ledger.on_allocate(p, count * size);
    return p;
}
void *realloc(void *ptr, size_t size) {
    void *p = __libc_realloc(ptr, size);
    g_ledger.on_allocate(p, size);
    return p;
}
void *aligned_alloc(size_t alignment, size_t size) {
    void *p = __libc_memalign(alignment, size);
    g_ledger.on_allocate(p, size);
    return p;
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    g_ledger.on_allocate(p, size);
    *out = p;
    return 0;
}
void free(void *ptr) {
    g_ledger.on_release(ptr);
    __libc_free(ptr);
}
}  // extern "C"
#endif

namespace {

using parvex::test::Context;
using parvex::test::configure_for;
namespace scene = parvex::scene;

#define SKIP_UNLESS_COUNTING()                                      \
    if (const char *by = parvex::test::allocator_replaced_by()) \
    GTEST_SKIP() << by << " replaces the allocator"

// The interposition works: the library's allocator and C++ allocations in
// the shared C++ runtime are both counted.
TEST(Allocation, LedgerSeesTheAllocator) {
    SKIP_UNLESS_COUNTING();
    g_ledger.start();
    void *p = lib3d_os_malloc(24);
    lib3d_os_free(p);
    static std::vector<int> *volatile sink;  // keeps the compiler from eliding the pair
    sink = new std::vector<int>(5);
    delete sink;
    g_ledger.stop();
    EXPECT_EQ(g_ledger.allocations, 3u);
    EXPECT_EQ(g_ledger.releases, 3u);
}

// Planes with a row stride wider than the frame, as a camera gives them.
std::vector<uint8_t> strided(const std::vector<uint8_t> &packed, uint32_t width, uint32_t height,
                             uint32_t stride) {
    std::vector<uint8_t> out(static_cast<size_t>(stride) * height, 0x55);
    for (uint32_t y = 0; y < height; ++y) {
        std::copy_n(packed.begin() + static_cast<ptrdiff_t>(y) * width, width,
                    out.begin() + static_cast<ptrdiff_t>(y) * stride);
    }
    return out;
}

TEST(Allocation, RunsAllocateNothing) {
    SKIP_UNLESS_COUNTING();
    const scene::Scene a = scene::render(scene::demo_layout(320, 240, 5));
    const scene::Scene b = scene::render(scene::high_texture_layout(320, 240, 6));
    const uint32_t stride = a.width + 24;
    const std::vector<uint8_t> planes[4] = {strided(a.left, a.width, a.height, stride),
                                            strided(a.right, a.width, a.height, stride),
                                            strided(b.left, b.width, b.height, stride),
                                            strided(b.right, b.width, b.height, stride)};
    constexpr int kFrames = 40;
    for (uint32_t full_height : {1u, 0u}) {
        Context ctx;
        ASSERT_EQ(configure_for(ctx.get(), a, full_height), S3D_SUCCESS);
        const s3d_window_t window{16, 8, 256, 200};
        ASSERT_EQ(s3d_set_active_analysis_window(ctx.get(), &window), S3D_SUCCESS);

        std::array<s3d_status_t, kFrames> status{};
        uint32_t range = 0;
        float shift = 0.0f;
        float ratio = 0.0f;
        g_ledger.start();
        for (int i = 0; i < kFrames; ++i) {
            const std::vector<uint8_t> *pair = &planes[(i / 4) % 2 * 2];
            status[static_cast<size_t>(i)] =
                s3d_run_convergence(ctx.get(), pair[0].data(), stride, pair[1].data(), stride,
                                    &range, &shift, &ratio);
            if (i == kFrames / 2) s3d_reset_history(ctx.get());
        }
        g_ledger.stop();
        EXPECT_EQ(g_ledger.allocations, 0u) << "full_height " << full_height;
        EXPECT_EQ(g_ledger.releases, 0u) << "full_height " << full_height;
        for (int i = 0; i < kFrames; ++i) EXPECT_EQ(status[static_cast<size_t>(i)], S3D_SUCCESS) << i;
    }
}

// The byte counts of the eleven working buffers for an analysis plane of A
// bytes, an input plane of P bytes and R candidate shifts.
std::vector<size_t> buffer_sizes(size_t A, size_t P, size_t R) {
    std::vector<size_t> sizes = {A, A, P, P, P, 2 * P, 2 * (R * 8 + 1), 4 * R, 4 * A, 4 * A, A};
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

std::vector<size_t> recorded_sizes() {
    std::vector<size_t> sizes(g_ledger.sizes.begin(),
                              g_ledger.sizes.begin() + static_cast<ptrdiff_t>(g_ledger.recorded));
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

TEST(Allocation, ConfigurationAllocatesElevenBuffersAndReleasesTheOldOnes) {
    SKIP_UNLESS_COUNTING();
    const scene::Scene s = scene::render(scene::demo_layout(160, 121, 7));
    Context ctx;

    // First configuration: eleven buffers of the table's sizes, nothing released.
    g_ledger.start();
    ASSERT_EQ(configure_for(ctx.get(), s, 1), S3D_SUCCESS);
    g_ledger.stop();
    ASSERT_EQ(g_ledger.allocations, 11u);
    EXPECT_EQ(g_ledger.releases, 0u);
    EXPECT_EQ(recorded_sizes(), buffer_sizes(160 * 121, 160 * 121, 30));
    std::vector<void *> first(g_ledger.allocated.begin(), g_ledger.allocated.begin() + 11);

    // Reconfiguration with subsampling and other extents: the eleven old
    // buffers released, eleven new ones of the new sizes.
    const s3d_params_t defaults = s3d_default_params;
    s3d_default_params.search_range_neg = 20;
    s3d_default_params.search_range_pos = 4;
    g_ledger.start();
    const s3d_status_t second = configure_for(ctx.get(), s, 0);
    g_ledger.stop();
    s3d_default_params = defaults;
    ASSERT_EQ(second, S3D_SUCCESS);
    ASSERT_EQ(g_ledger.allocations, 11u);
    ASSERT_EQ(g_ledger.releases, 11u);
    EXPECT_EQ(recorded_sizes(), buffer_sizes(160 * 60, 160 * 121, 24));
    std::vector<void *> freed(g_ledger.freed.begin(), g_ledger.freed.begin() + 11);
    std::sort(first.begin(), first.end());
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, first);
    std::vector<void *> current(g_ledger.allocated.begin(), g_ledger.allocated.begin() + 11);

    // A refused configuration neither allocates nor releases.
    s3d_config_t refused{};
    refused.width = 0;
    refused.height = 10;
    refused.left_projection = s.left_projection.data();
    refused.right_projection = s.right_projection.data();
    g_ledger.start();
    EXPECT_EQ(s3d_config(ctx.get(), &refused), S3D_ERROR_INVALID_PARAM);
    g_ledger.stop();
    EXPECT_EQ(g_ledger.allocations, 0u);
    EXPECT_EQ(g_ledger.releases, 0u);

    // Release by hand, then destruction: the buffers once, then the context.
    g_ledger.start();
    s3d_free_internal_buffers(ctx.get());
    s3d_free_internal_buffers(ctx.get());
    g_ledger.stop();
    EXPECT_EQ(g_ledger.allocations, 0u);
    ASSERT_EQ(g_ledger.releases, 11u);
    freed.assign(g_ledger.freed.begin(), g_ledger.freed.begin() + 11);
    std::sort(current.begin(), current.end());
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, current);
}

TEST(Allocation, CreateAndDestroyBalance) {
    SKIP_UNLESS_COUNTING();
    const scene::Scene s = scene::render(scene::demo_layout(64, 48, 8));
    // The platform's log sets itself up (and allocates) on its first message,
    // which s3d_create writes: let that happen outside the count.
    { Context warm_up; }
    s3d_context_t *ctx = nullptr;
    g_ledger.start();
    const s3d_status_t created = s3d_create(&ctx);
    g_ledger.stop();
    ASSERT_EQ(created, S3D_SUCCESS);
    EXPECT_EQ(g_ledger.allocations, 1u);  // the context alone
    ASSERT_EQ(configure_for(ctx, s, 1), S3D_SUCCESS);
    g_ledger.start();
    EXPECT_EQ(s3d_destroy(ctx), S3D_SUCCESS);
    g_ledger.stop();
    EXPECT_EQ(g_ledger.allocations, 0u);
    EXPECT_EQ(g_ledger.releases, 12u);  // eleven buffers and the context
}

}  // namespace
