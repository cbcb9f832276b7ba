// Bad input that no other program covers, and the inputs the fuzz targets
// found faults with, kept as regression cases (see docs/bad-input.md).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "os/malloc_hook.h"
#include "parvex.h"
#include "scene.h"
#include "support/log_capture.h"
#include "support/stereo.h"

namespace {

void *no_memory(std::size_t) { return nullptr; }

TEST(BadInput, CreateWithoutMemory) {
    parvex::test::LogCapture log;
    s3d_context_t *ctx = reinterpret_cast<s3d_context_t *>(&log);  // not left dangling
    parvex::os::set_malloc_hook(no_memory);
    const s3d_status_t status = s3d_create(&ctx);
    parvex::os::set_malloc_hook(nullptr);
    EXPECT_EQ(status, S3D_ERROR_GENERAL);
    EXPECT_EQ(ctx, nullptr);
}

// A plane whose rows lie `stride` bytes apart in reserved address space:
// only the bytes of the rows are accessible, everything between them is not.
class SparsePlane {
public:
    SparsePlane(const std::vector<uint8_t> &packed, uint32_t width, uint32_t height, uint64_t stride)
        : size_(static_cast<size_t>(stride * (height - 1) + width)) {
        void *m = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) return;
        base_ = static_cast<uint8_t *>(m);
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        for (uint32_t y = 0; y < height; ++y) {
            uint8_t *row = base_ + y * stride;
            const uintptr_t first = reinterpret_cast<uintptr_t>(row) / page * page;
            const uintptr_t end = (reinterpret_cast<uintptr_t>(row) + width + page - 1) / page * page;
            if (mprotect(reinterpret_cast<void *>(first), end - first, PROT_READ | PROT_WRITE) != 0) {
                munmap(base_, size_);
                base_ = nullptr;
                return;
            }
            std::memcpy(row, packed.data() + static_cast<size_t>(y) * width, width);
        }
    }
    ~SparsePlane() {
        if (base_ != nullptr) munmap(base_, size_);
    }
    SparsePlane(const SparsePlane &) = delete;
    SparsePlane &operator=(const SparsePlane &) = delete;
    const uint8_t *data() const { return base_; }

private:
    uint8_t *base_ = nullptr;
    size_t size_;
};

// Row strides near the top of their 32-bit range: row offsets pass 2^32, so
// any offset formed in 32 bits would read the wrong rows (or fault).
TEST(BadInput, StridesNearTheLimitReadOnlyThePlaneRows) {
#if defined(__aarch64__) && defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer under user-mode emulation misplaces the shadow of
    // mappings this large.
    GTEST_SKIP() << "mappings of several GiB under AddressSanitizer on arm64";
#endif
    const parvex::scene::Scene s = parvex::scene::render(parvex::scene::demo_layout(96, 24, 3));
    for (const uint32_t stride : {0x80000001u, 0xFFFFFFFFu}) {
        const SparsePlane left(s.left, s.width, s.height, stride);
        const SparsePlane right(s.right, s.width, s.height, stride);
        if (left.data() == nullptr || right.data() == nullptr) {
            GTEST_SKIP() << "cannot reserve the address space";
        }
        for (const uint32_t full_height : {1u, 0u}) {
            SCOPED_TRACE(testing::Message() << "stride " << stride << " full_height " << full_height);
            parvex::test::Context packed;
            parvex::test::Context sparse;
            ASSERT_EQ(parvex::test::configure_for(packed.get(), s, full_height), S3D_SUCCESS);
            ASSERT_EQ(parvex::test::configure_for(sparse.get(), s, full_height), S3D_SUCCESS);
            parvex::test::LogCapture log;
            const parvex::test::RunResult a = parvex::test::run_on(packed.get(), s);
            parvex::test::RunResult b;
            b.status = s3d_run_convergence(sparse.get(), left.data(), stride, right.data(), stride,
                                           &b.range_state, &b.shift, &b.ratio);
            ASSERT_EQ(a.status, S3D_SUCCESS);
            ASSERT_EQ(b.status, S3D_SUCCESS);
            const size_t plane = size_t{packed->analysis_width} * packed->analysis_height;
            EXPECT_EQ(std::memcmp(packed->left_analysis, sparse->left_analysis, plane), 0);
            EXPECT_EQ(std::memcmp(packed->right_analysis, sparse->right_analysis, plane), 0);
            EXPECT_EQ(a.range_state, b.range_state);
            EXPECT_EQ(a.shift, b.shift);
            EXPECT_EQ(a.ratio, b.ratio);
        }
    }
}

}  // namespace
