/* A minimal caller of an installed libparvex: exits 0 when the library
 * loads and measures the shift of a small stereo pair. */
#include <stdio.h>

#include "parvex.h"

/* Draws a synthetic stereo pair in static buffers, configures a context for its size and cameras,
   and runs one measurement on it. A failed version query, creation, configuration or run, or an
   unexpected result, prints its reason to stderr and returns 1. */
enum { kWidth = 96, kHeight = 48 };

int main(void) {
    static uint8_t left[kWidth * kHeight], right[kWidth * kHeight];
    /* Two cameras side by side, image coordinates from the centre. */
    const float f = 96.0f;
    const float left_projection[12] = {f, 0, 0, 0, 0, f, 0, 0, 0, 0, 1, 0};
    /* The fourth entry is minus f times the camera's position along x: -0.1 x 96 = -9.6 puts this
       camera 0.1 units to the right. */
    const float right_projection[12] = {f, 0, 0, -0.1f * f, 0, f, 0, 0, 0, 0, 1, 0};
    const s3d_config_t config = {kWidth, kHeight, 1, left_projection, right_projection};
    float version = 0.0f, api_version = 0.0f, shift = 0.0f, ratio = 0.0f;
    uint32_t range = 0;
    s3d_context_t *ctx = NULL;
    s3d_status_t status;
    unsigned seed = 1, left_in_stripe = 0;
    uint8_t level = 40;
    int x, y;

    /* Irregular vertical stripes, seen 5 pixels further left by the right
     * camera. */
    for (x = 0; x < kWidth + 5; ++x) {
        if (left_in_stripe == 0) {
            seed = seed * 1103515245u + 12345u;
            left_in_stripe = 3 + (seed >> 16) % 6;
            /* Dark levels are 30 to 69 and bright ones 180 to 239, so neighbouring stripes differ
               by at least 111; starting from 40 makes the first stripe bright. */
            level = level > 120 ? (uint8_t)(30 + (seed >> 8) % 40) : (uint8_t)(180 + (seed >> 8) % 60);
        }
        --left_in_stripe;
        for (y = 0; y < kHeight; ++y) {
            if (x < kWidth) left[y * kWidth + x] = level;
            /* Left column 20 reappears in column 15 here; the loop's five extra columns fill the
               right edge. */
            if (x >= 5) right[y * kWidth + x - 5] = level;
        }
    }

    if (s3d_get_version(&version, &api_version) != S3D_SUCCESS) {
        fprintf(stderr, "consumer: s3d_get_version failed\n");
        return 1;
    }
    if (s3d_create(&ctx) != S3D_SUCCESS || ctx == NULL) {
        fprintf(stderr, "consumer: s3d_create failed\n");
        return 1;
    }
    status = s3d_config(ctx, &config);
    if (status == S3D_SUCCESS) {
        status = s3d_run_convergence(ctx, left, kWidth, right, kWidth, &range, &shift, &ratio);
    }
    /* Comes before the status test so that a failed run releases the context too. */
    s3d_destroy(ctx);
    if (status != S3D_SUCCESS) {
        fprintf(stderr, "consumer: configuration or run failed with status %u\n", (unsigned)status);
        return 1;
    }
    if (range != S3D_RANGE_WITHIN || shift != 5.0f) {
        fprintf(stderr, "consumer: expected a shift of 5 pixels within range, got %.3f (state %u)\n",
                (double)shift, (unsigned)range);
        return 1;
    }
    printf("parvex %.1f (interface %.1f): range state %u, shift %.3f, ratio %.3f\n",
           (double)version, (double)api_version, (unsigned)range, (double)shift, (double)ratio);
    return 0;
}
