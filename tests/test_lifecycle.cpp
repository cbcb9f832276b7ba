// Version, creation, destruction and buffer release of a context.
#include <gtest/gtest.h>

#include <cstring>

#include "parvex.h"
#include "support/log_capture.h"

namespace {

using parvex::test::LogCapture;
using parvex::test::lib3d_record;

// Drives the context calls through the public functions and inspects the context's fields directly
// afterwards. Every test that needs a context creates its own and hands it back to s3d_destroy at
// the end, so no context passes from one test to the next. Where a configured or running context
// is needed, the test writes the buffers and the state itself instead of configuring or running
// anything.
TEST(Version, IsOnePointTwoInBothOutputs) {
    float version = 0.0f;
    float api_version = 0.0f;
    EXPECT_EQ(s3d_get_version(&version, &api_version), S3D_SUCCESS);
    // The f suffix matters: 1.2 has no exact binary form, so a float compared with the double 1.2
    // would differ.
    EXPECT_EQ(version, 1.2f);
    EXPECT_EQ(api_version, 1.2f);
}

TEST(Version, NullPointersAreSkipped) {
    float version = 0.0f;
    EXPECT_EQ(s3d_get_version(nullptr, &version), S3D_SUCCESS);
    EXPECT_EQ(version, 1.2f);
    EXPECT_EQ(s3d_get_version(nullptr, nullptr), S3D_SUCCESS);
}

// The one expected record shows that the trace is written before the null pointer makes the call
// fail.
TEST(Create, LogsTraceEvenWithNullHandlePointer) {
    LogCapture log;
    EXPECT_EQ(s3d_create(nullptr), S3D_ERROR_GENERAL);
    EXPECT_EQ(log.records(), std::vector{lib3d_record("s3d_create: In\n")});
}

TEST(Create, NewContextIsZeroInEveryField) {
    LogCapture log;
    s3d_context_t *ctx = nullptr;
    ASSERT_EQ(s3d_create(&ctx), S3D_SUCCESS);
    ASSERT_NE(ctx, nullptr);
    // The whole list is compared, so a successful creation may not log anything beyond this one
    // record.
    EXPECT_EQ(log.records(), std::vector{lib3d_record("s3d_create: In\n")});

    EXPECT_EQ(ctx->state, S3D_STATE_UNCONFIGURED);
    EXPECT_EQ(ctx->range_state, S3D_RANGE_NO_HISTORY);
    // Every byte before the lock is zero: numbers, floats and pointers alike.
    const auto *bytes = reinterpret_cast<const unsigned char *>(ctx);
    // The scan stops at the lock because an initialised mutex need not be all zero bytes. Padding
    // between fields is scanned too, so assigning the fields one by one might not be enough.
    for (size_t i = 0; i < offsetof(s3d_context_t, lock); ++i) {
        ASSERT_EQ(bytes[i], 0u) << "byte " << i;
    }
    EXPECT_EQ(ctx->left_analysis, nullptr);
    EXPECT_EQ(ctx->histogram, nullptr);
    EXPECT_EQ(ctx->shift, 0.0f);

    // The lock is usable.
    EXPECT_EQ(lib3d_os_mutex_lock(&ctx->lock), 0);
    EXPECT_EQ(lib3d_os_mutex_unlock(&ctx->lock), 0);
    EXPECT_EQ(s3d_destroy(ctx), S3D_SUCCESS);
}

TEST(Destroy, NullHandleIsInvalidParam) { EXPECT_EQ(s3d_destroy(nullptr), S3D_ERROR_INVALID_PARAM); }

TEST(FreeInternalBuffers, ReleasesAllElevenOnceAndKeepsState) {
    s3d_context_t *ctx = nullptr;
    ASSERT_EQ(s3d_create(&ctx), S3D_SUCCESS);
    // Hand the context a set of buffers as a configuration would.
    ctx->left_analysis = static_cast<uint8_t *>(lib3d_os_malloc(16));
    // The context releases these buffers itself, so they come from the library's allocator, not
    // from new or a vector.
    ctx->right_analysis = static_cast<uint8_t *>(lib3d_os_malloc(16));
    ctx->right_rectified = static_cast<uint8_t *>(lib3d_os_malloc(16));
    ctx->edge_map = static_cast<uint8_t *>(lib3d_os_malloc(16));
    ctx->key_point_map = static_cast<uint8_t *>(lib3d_os_malloc(16));
    ctx->edge_strength = static_cast<uint8_t *>(lib3d_os_malloc(16));
    ctx->disparities = static_cast<int16_t *>(lib3d_os_malloc(32));
    ctx->histogram = static_cast<uint16_t *>(lib3d_os_malloc(32));
    ctx->match_costs = static_cast<int32_t *>(lib3d_os_malloc(64));
    ctx->lookup_x = static_cast<uint32_t *>(lib3d_os_malloc(64));
    ctx->lookup_y = static_cast<uint32_t *>(lib3d_os_malloc(64));
    // A new context is already unconfigured, so only a different state can show that releasing the
    // buffers does not reset it.
    ctx->state = S3D_STATE_READY;

    // The second pass runs with every pointer already null; a pointer left dangling by the first
    // would be freed twice.
    for (int call = 0; call < 2; ++call) {
        s3d_free_internal_buffers(ctx);
        EXPECT_EQ(ctx->left_analysis, nullptr);
        EXPECT_EQ(ctx->right_analysis, nullptr);
        EXPECT_EQ(ctx->right_rectified, nullptr);
        EXPECT_EQ(ctx->edge_map, nullptr);
        EXPECT_EQ(ctx->key_point_map, nullptr);
        EXPECT_EQ(ctx->edge_strength, nullptr);
        EXPECT_EQ(ctx->disparities, nullptr);
        EXPECT_EQ(ctx->histogram, nullptr);
        EXPECT_EQ(ctx->match_costs, nullptr);
        EXPECT_EQ(ctx->lookup_x, nullptr);
        EXPECT_EQ(ctx->lookup_y, nullptr);
        EXPECT_EQ(ctx->state, S3D_STATE_READY);
    }
    EXPECT_EQ(s3d_destroy(ctx), S3D_SUCCESS);
}

// A run in progress uses the buffers and the context: releasing either is
// refused, and destruction answers S3D_ERROR_INVALID_STATE.
TEST(FreeInternalBuffers, RefusedWithDestroyWhileARunIsInProgress) {
    s3d_context_t *ctx = nullptr;
    ASSERT_EQ(s3d_create(&ctx), S3D_SUCCESS);
    ctx->histogram = static_cast<uint16_t *>(lib3d_os_malloc(32));
    ctx->lookup_x = static_cast<uint32_t *>(lib3d_os_malloc(64));
    // The addresses are kept aside because s3d_free_internal_buffers gives no result to check
    // here: a refusal shows only in the pointers staying the same.
    uint16_t *const histogram = ctx->histogram;
    uint32_t *const lookup_x = ctx->lookup_x;
    for (uint32_t state : {S3D_STATE_RUNNING, S3D_STATE_ABORTING}) {
        ctx->state = state;
        s3d_free_internal_buffers(ctx);
        EXPECT_EQ(s3d_destroy(ctx), S3D_ERROR_INVALID_STATE) << state;
        EXPECT_EQ(ctx->histogram, histogram) << state;
        EXPECT_EQ(ctx->lookup_x, lookup_x) << state;
        EXPECT_EQ(ctx->state, state);
        // The lock is still there.
        EXPECT_EQ(lib3d_os_mutex_lock(&ctx->lock), 0);
        // The next round locks the same mutex, so it must be released here.
        EXPECT_EQ(lib3d_os_mutex_unlock(&ctx->lock), 0);
    }
    // Leaving the aborting state is what lets the final destroy succeed; otherwise it would be
    // refused again and the context would leak.
    ctx->state = S3D_STATE_READY;
    EXPECT_EQ(s3d_destroy(ctx), S3D_SUCCESS);
}

// There is nothing to compare: the test passes if the call returns without crashing.
TEST(FreeInternalBuffers, NullContextIsIgnored) { s3d_free_internal_buffers(nullptr); }

TEST(DefaultParams, HoldTheDocumentedValues) {
    EXPECT_EQ(s3d_default_params.search_range_neg, 30);
    EXPECT_EQ(s3d_default_params.search_range_pos, 0);
    EXPECT_EQ(s3d_default_params.display_angle_of_view, 30u);
    EXPECT_EQ(s3d_default_params.display_distance, 2.0f);
    EXPECT_EQ(s3d_default_params.acceptable_angular_disparity, 2.0f);
    // 0.9375 is 15/16, exact in binary like the other fractions here, so plain equality is enough.
    EXPECT_EQ(s3d_default_params.convergence_lpf_weight, 0.9375f);
    EXPECT_EQ(s3d_default_params.adjust_3d_effect, 0.5f);
}

}  // namespace
