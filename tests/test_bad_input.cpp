// Bad input that no other program covers, and the inputs the fuzz targets
// found faults with, kept as regression cases (see docs/bad-input.md).
#include <gtest/gtest.h>

#include <cstddef>

#include "os/malloc_hook.h"
#include "parvex.h"
#include "support/log_capture.h"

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

}  // namespace
