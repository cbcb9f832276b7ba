/* Runs the library on raw 8-bit planes through its C interface and prints,
 * per run, the results and the histogram the run left, for the Python tests
 * to compare with:
 *
 *   parvex_py_reference WIDTH HEIGHT FULL_HEIGHT NEG POS FRAMES LEFT.raw RIGHT.raw PROJECTIONS.f32
 *
 * PROJECTIONS.f32 holds the left then the right 3x4 projection, 24 native
 * floats. Output per run: "STATE SHIFT RATIO" (floats in C's %a) and one
 * line of histogram counts. With PARVEX_REFERENCE_TIMES set, only the time
 * of each run (nanoseconds, one a line) is printed instead, for the call
 * overhead benchmark (python/bench/overhead.py). */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "parvex.h"

static void *slurp(const char *path, size_t size) {
    FILE *f = fopen(path, "rb");
    void *data = malloc(size);
    if (f == NULL || data == NULL || fread(data, 1, size, f) != size) {
        fprintf(stderr, "cannot read %zu bytes from %s\n", size, path);
        exit(2);
    }
    fclose(f);
    return data;
}

int main(int argc, char **argv) {
    if (argc != 10) {
        fprintf(stderr, "usage: %s W H FULL_HEIGHT NEG POS FRAMES LEFT RIGHT PROJECTIONS\n", argv[0]);
        return 2;
    }
    const uint32_t width = (uint32_t)strtoul(argv[1], NULL, 10);
    const uint32_t height = (uint32_t)strtoul(argv[2], NULL, 10);
    const size_t size = (size_t)width * height;
    const uint8_t *left = slurp(argv[7], size);
    const uint8_t *right = slurp(argv[8], size);
    const float *projections = slurp(argv[9], 24 * sizeof(float));

    s3d_default_params.search_range_neg = (uint16_t)atoi(argv[4]);
    s3d_default_params.search_range_pos = (uint16_t)atoi(argv[5]);
    const s3d_config_t config = {width, height, (uint32_t)atoi(argv[3]), projections, projections + 12};
    const int times = getenv("PARVEX_REFERENCE_TIMES") != NULL;
    s3d_context_t *ctx = NULL;
    if (s3d_create(&ctx) != S3D_SUCCESS || s3d_config(ctx, &config) != S3D_SUCCESS) return 1;
    for (int frame = atoi(argv[6]); frame > 0; --frame) {
        uint32_t state = 0;
        float shift = 0, ratio = 0;
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        if (s3d_run_convergence(ctx, left, width, right, width, &state, &shift, &ratio) != S3D_SUCCESS) return 1;
        clock_gettime(CLOCK_MONOTONIC, &end);
        if (times) {
            printf("%lld\n", (long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec));
            continue;
        }
        printf("%u %a %a\n", (unsigned)state, (double)shift, (double)ratio);
        for (uint32_t b = 0; b < ctx->histogram_bins; ++b) printf(b ? " %u" : "%u", (unsigned)ctx->histogram[b]);
        printf("\n");
    }
    s3d_destroy(ctx);
    return 0;
}
