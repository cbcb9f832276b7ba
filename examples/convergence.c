/* The library's life cycle from C: create, configure, run, destroy.
 *
 * The pair is made up here: random vertical stripes, and the same stripes
 * 12 pixels further left in the right view. The views are taken as already
 * rectified, so both projection matrices are the same. */
#include <stdio.h>
#include <stdlib.h>

#include "parvex.h"

enum { kWidth = 320, kHeight = 240, kDisparity = 12 };

static uint8_t stripe(unsigned column) {
    /* A fixed pseudo-random level for every 6-column stripe. */
    unsigned value = (column / 6u) * 2654435761u;
    return (uint8_t)(40u + (value >> 24) % 180u);
}

int main(void) {
    static uint8_t left[kHeight][kWidth], right[kHeight][kWidth];
    for (unsigned y = 0; y < kHeight; ++y) {
        for (unsigned x = 0; x < kWidth; ++x) {
            left[y][x] = stripe(x + 100u);
            right[y][x] = stripe(x + 100u + kDisparity);
        }
    }

    const float projection[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const s3d_config_t config = {kWidth, kHeight, 1, projection, projection};

    s3d_context_t *ctx = NULL;
    if (s3d_create(&ctx) != S3D_SUCCESS) return 1;
    s3d_status_t status = s3d_config(ctx, &config);
    if (status != S3D_SUCCESS) {
        fprintf(stderr, "s3d_config: status %u\n", (unsigned)status);
        s3d_destroy(ctx);
        return 1;
    }

    uint32_t range_state = 0;
    float shift = 0.0f, ratio = 0.0f;
    status = s3d_run_convergence(ctx, &left[0][0], kWidth, &right[0][0], kWidth, &range_state,
                                 &shift, &ratio);
    if (status == S3D_SUCCESS) {
        printf("range state %u, shift %.3f px, depth ratio %.3f\n", (unsigned)range_state,
               (double)shift, (double)ratio);
    }
    s3d_destroy(ctx);
    return status == S3D_SUCCESS ? 0 : 1;
}
