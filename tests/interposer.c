/* A caller that defines functions of the same names as the library's stage
 * functions, as a program may by accident, and exports them. The library
 * calls its own stages inside a configuration and a run, never the
 * caller's: the run still measures the shift built into its pair, and none
 * of the functions below is reached. */
#include <stdio.h>

#include "parvex.h"

/* Defines stubs under the library's own stage names, then configures and runs a context on a
   striped pair with a known shift. The stubs have external linkage, since static ones could not
   stand in for the library's symbols. Each stub that is entered raises one shared counter, and
   main passes only if that counter is still zero and the measured shift is right. */
enum { kWidth = 320, kHeight = 240, kDisparity = 12 };

static int g_reached = 0;
/* Counts as well as prints, because the exit status of main is decided by the counter and not by
   the output. */
static void reached(const char *name) {
    fprintf(stderr, "the library called the caller's %s\n", name);
    ++g_reached;
}

/* Every stub only reports that it was reached; their parameters are unused. */
void s3d_free_internal_buffers(s3d_context_t *ctx) { reached("s3d_free_internal_buffers"); }
void s3d_calculate_subsampling(s3d_context_t *ctx) { reached("s3d_calculate_subsampling"); }
int s3d_process_abort(s3d_context_t *ctx) {
    reached("s3d_process_abort");
    return 0;
}
void s3d_mult_3x3matrix(const float *a, const float *b, float *out) {
    reached("s3d_mult_3x3matrix");
}
void s3d_inv_3x3matrix(const float *in, float *out) { reached("s3d_inv_3x3matrix"); }
void s3d_calc_norm_corr_matrix(const float *left, const float *right, float *norm_correction) {
    reached("s3d_calc_norm_corr_matrix");
}
s3d_status_t s3d_get_correction_matrix(const s3d_context_t *ctx, uint32_t full_width,
                                       uint32_t corner_origin, uint32_t width, uint32_t height,
                                       float *out) {
    reached("s3d_get_correction_matrix");
    /* Success is returned with out unwritten, so the status alone would not betray the call; the
       counter does. */
    return S3D_SUCCESS;
}
void s3d_create_corr_lookup(const float *matrix, uint32_t width, uint32_t height,
                            uint32_t corner_origin, uint32_t *lookup_x, uint32_t *lookup_y) {
    reached("s3d_create_corr_lookup");
}
void s3d_corr_analysis_img(const uint8_t *src, uint32_t width, uint32_t height,
                           const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) {
    reached("s3d_corr_analysis_img");
}
s3d_status_t s3d_subsample_image(const uint8_t *src, uint8_t *dst, uint32_t src_width,
                                 uint32_t src_height, uint32_t src_stride, uint32_t dst_width,
                                 uint32_t dst_height) {
    reached("s3d_subsample_image");
    return S3D_SUCCESS;
}
void s3d_get_key_points(const s3d_context_t *ctx, const uint8_t *image, uint8_t **maps) {
    reached("s3d_get_key_points");
}
void s3d_prune_key_points(const s3d_context_t *ctx, uint8_t **maps) {
    reached("s3d_prune_key_points");
}
int32_t s3d_find_smallest_mse(s3d_context_t *ctx, const uint8_t *left, const uint8_t *right,
                              int16_t *disparity) {
    reached("s3d_find_smallest_mse");
    return 0;
}
void s3d_get_disparity_vectors(s3d_context_t *ctx, const uint8_t *left, const uint8_t *right) {
    reached("s3d_get_disparity_vectors");
}
void s3d_process_disparity(s3d_context_t *ctx) { reached("s3d_process_disparity"); }
int32_t s3d_get_max_disparity(const s3d_context_t *ctx) {
    reached("s3d_get_max_disparity");
    return 0;
}

/* Stripes are six columns wide with levels from 40 to 219. The unsigned product wraps modulo 2^32
   and its top byte picks the level: column 100 is in stripe 16, whose top byte is 227, giving 40 +
   227 % 180 = 87. */
static uint8_t stripe(unsigned column) {
    unsigned value = (column / 6u) * 2654435761u;
    return (uint8_t)(40u + (value >> 24) % 180u);
}

int main(void) {
    static uint8_t left[kHeight][kWidth], right[kHeight][kWidth];
    for (unsigned y = 0; y < kHeight; ++y) {
        for (unsigned x = 0; x < kWidth; ++x) {
            left[y][x] = stripe(x + 100u);
            /* The right view samples the pattern kDisparity columns further on, so its content
               sits 12 columns further left: left column 50 and right column 38 both show pattern
               column 150. */
            right[y][x] = stripe(x + 100u + kDisparity);
        }
    }
    /* Both views share this one matrix, so the shift comes from the images alone and not from a
       difference between the cameras. */
    const float projection[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    /* Half height: the run subsamples both views. */
    const s3d_config_t config = {kWidth, kHeight, 0, projection, projection};

    s3d_context_t *ctx = NULL;
    if (s3d_create(&ctx) != S3D_SUCCESS) return 1;
    uint32_t range_state = 0;
    float shift = 0.0f, ratio = 0.0f;
    s3d_status_t status = s3d_config(ctx, &config);
    if (status == S3D_SUCCESS) {
        status = s3d_run_convergence(ctx, &left[0][0], kWidth, &right[0][0], kWidth, &range_state,
                                     &shift, &ratio);
    }
    /* Destroyed before the counter is read, so a stub reached during teardown fails the test as
       well. */
    s3d_destroy(ctx);
    printf("status %u, range state %u, shift %.3f px\n", (unsigned)status, (unsigned)range_state,
           (double)shift);
    /* The shift is compared exactly, with no tolerance. It starts at 0, so a configuration that
       fails and skips the run cannot pass either. */
    return status == S3D_SUCCESS && shift == (float)kDisparity && g_reached == 0 ? 0 : 1;
}
