/*
 * parvex: stereo convergence analysis.
 *
 * The engine's public interface. Usable from C (C99) and C++.
 *
 * A caller creates a context (s3d_create), configures it for a frame size and
 * a calibration (s3d_config), may tune it (s3d_set_*), and then analyses one
 * stereo pair per call of s3d_run_convergence. s3d_abort may stop a run from
 * another thread. Every working buffer is allocated by s3d_config: a run
 * allocates nothing.
 *
 * Threads: s3d_abort is the only call meant to overlap a run on the same
 * context. Configuration, buffer release, destruction, the setters, the
 * history reset and s3d_get_correction_matrix test the state under the
 * context's lock and refuse a run in progress with S3D_ERROR_INVALID_STATE,
 * changing nothing. A configuration in progress is refused the same way by
 * s3d_config, s3d_destroy, s3d_free_internal_buffers (which then releases
 * nothing), the run, the setters and s3d_get_correction_matrix: while it
 * works, state holds UNCONFIGURED with an internal flag set beside it. Calls
 * should still not overlap one another on purpose, and nothing may follow or
 * overlap a successful s3d_destroy.
 *
 * Units: disparities and the context's shift are in 1/8 pixel
 * (subpixel_scale); lookup coordinates are in 1/16 pixel; matrices are
 * row-major single-precision arrays (3x3: 9 values, 3x4: 12 values).
 */
#ifndef PARVEX_H
#define PARVEX_H

#include <stdint.h>
#include <pthread.h>

#include "lib3d_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PARVEX_BUILDING_LIBRARY)
#define S3D_API __attribute__((visibility("default")))
#else
#define S3D_API
#endif

/* Status codes: every engine function that reports success or failure
 * returns one of these. */
typedef uint32_t s3d_status_t;
enum {
    S3D_SUCCESS = 0,
    S3D_ERROR_GENERAL = 1,
    S3D_ERROR_INVALID_PARAM = 2,
    S3D_ERROR_NO_MEMORY = 3,
    S3D_ERROR_INVALID_STATE = 4,
    S3D_ERROR_NOT_RUNNING = 5,
    S3D_ERROR_ABORTED = 6
};

/* Context states, held in s3d_context_t.state. */
typedef uint32_t s3d_state_t;
enum {
    S3D_STATE_UNCONFIGURED = 0, /* created, or configuration failed (or under way: flagged) */
    S3D_STATE_READY = 1,        /* configured, no run in progress */
    S3D_STATE_RUNNING = 2,      /* a run is in progress */
    S3D_STATE_ABORTING = 3      /* a run is in progress and an abort was requested */
};

/* Depth-range states, held in s3d_context_t.range_state and returned by
 * every completed run. */
typedef uint32_t s3d_range_state_t;
enum {
    S3D_RANGE_NO_HISTORY = 0, /* no estimate yet, or none has entered the limit */
    S3D_RANGE_EXCEEDED = 1,   /* no data, or the range rose above 1.1 x the limit */
    S3D_RANGE_WITHIN = 2      /* range within the limit; shift and range low-pass filtered */
};

/* The tunable parameter block. s3d_config copies s3d_default_params over
 * the context's block on every call. Fields in this order, no gaps. */
typedef struct s3d_params_t {
    uint16_t search_range_neg;          /* search extent below zero, pixels (default 30) */
    uint16_t search_range_pos;          /* search extent from zero upward, pixels (default 0) */
    uint32_t display_angle_of_view;     /* display's angle of view, degrees (default 30) */
    float display_distance;             /* viewing distance; stored only (default 2.0) */
    float acceptable_angular_disparity; /* comfortable angular disparity, degrees (default 2.0) */
    float convergence_lpf_weight;       /* weight of the previous value in the filter (default 0.9375) */
    float adjust_3d_effect;             /* target position in the range, 0 lowest .. 1 highest (default 0.5) */
} s3d_params_t;

/* The defaults that every s3d_config copies; modifiable by the caller. */
extern S3D_API s3d_params_t s3d_default_params;

/* Configuration record, passed to s3d_config. The library copies what it
 * needs; the caller may release the record and the matrices afterwards. */
typedef struct s3d_config_t {
    uint32_t width;                /* input width, pixels */
    uint32_t height;               /* input height, rows */
    uint32_t full_height;          /* nonzero: full height; zero: subsample vertically by 2 */
    const float *left_projection;  /* left camera's 3x4 projection matrix, row-major */
    const float *right_projection; /* right camera's 3x4 projection matrix, row-major */
} s3d_config_t;

/* Analysis window in input pixels, passed to s3d_set_active_analysis_window. */
typedef struct s3d_window_t {
    uint32_t x;      /* left column */
    uint32_t y;      /* top row */
    uint32_t width;
    uint32_t height;
} s3d_window_t;

/* The context's copy of the analysis window, in analysis pixels. Note the
 * field order, which differs from s3d_window_t. */
typedef struct s3d_analysis_window_t {
    uint32_t width;
    uint32_t height;
    uint32_t x;
    uint32_t y;
} s3d_analysis_window_t;

/* The context record. Callers treat it as opaque and use it only through the
 * functions below; its layout is public so that stage functions can be
 * driven on hand-made contexts. */
typedef struct s3d_context_t {
    /* Tunable block: exactly the layout of s3d_params_t. */
    uint16_t search_range_neg;
    uint16_t search_range_pos;
    uint32_t display_angle_of_view;
    float display_distance;
    float acceptable_angular_disparity;
    float convergence_lpf_weight;
    float adjust_3d_effect;

    uint32_t input_width;
    uint32_t input_height;
    s3d_analysis_window_t window;
    uint32_t full_height;
    uint32_t subpixel_scale;   /* always 8 once configured */
    uint32_t analysis_width;   /* always input_width */
    uint32_t analysis_height;  /* input_height, or input_height >> 1 */
    uint8_t *left_analysis;    /* analysis_width x analysis_height, packed */
    uint8_t *right_analysis;
    uint32_t state;            /* an s3d_state_t; guarded by lock */
    float left_projection[12];
    float right_projection[12];
    float norm_correction[9];  /* rectifying homography, normalised units */
    float correction[9];       /* rectifying homography, analysis pixels, centre origin */
    uint32_t *lookup_x;        /* source column per pixel, 1/16 pixel */
    uint32_t *lookup_y;        /* source row per pixel, 1/16 pixel */
    uint8_t *right_rectified;
    /* The key-point stages use these three as an array: keep them together
     * and in this order. */
    uint8_t *edge_map;
    uint8_t *key_point_map;
    uint8_t *edge_strength;
    int16_t *disparities;      /* measured disparities, 1/8 pixel */
    uint16_t *histogram;       /* histogram_bins counts */
    int32_t *match_costs;      /* search_range_neg + search_range_pos costs, scratch */
    uint32_t histogram_bins;
    uint32_t range_state;      /* an s3d_range_state_t */
    float depth_ratio;
    int32_t max_disparity;     /* comfort limit, 1/8 pixel */
    float prev_range;
    float shift;               /* convergence shift, 1/8 pixel */
    float prev_shift;
    pthread_mutex_t lock;
} s3d_context_t;

/* ---- Lifecycle ---------------------------------------------------------- */

/* Stores the library version (1.2) through both pointers. Always S3D_SUCCESS. */
S3D_API s3d_status_t s3d_get_version(float *version, float *api_version);

/* Creates an unconfigured, zero-filled context and stores it in *handle.
 * Returns S3D_ERROR_GENERAL for a null handle pointer or when no memory is
 * left (*handle is then null). */
S3D_API s3d_status_t s3d_create(s3d_context_t **handle);

/* Releases the context, its buffers and its lock. S3D_ERROR_INVALID_PARAM
 * for a null context; S3D_ERROR_INVALID_STATE, with nothing released, while a
 * run (RUNNING or ABORTING) or a configuration is in progress on it: that
 * call still uses it. */
S3D_API s3d_status_t s3d_destroy(s3d_context_t *ctx);

/* Releases the eleven working buffers and nulls their pointers; the state is
 * not changed. A READY context must be configured again before its next run.
 * While a run (RUNNING or ABORTING) or a configuration is in progress nothing
 * is released. */
S3D_API void s3d_free_internal_buffers(s3d_context_t *ctx);

/* ---- Configuration ------------------------------------------------------ */

/* Configures the context for a frame size and a calibration, reloading the
 * defaults from s3d_default_params. S3D_SUCCESS leaves it READY, once the
 * lookup tables and every buffer are complete; S3D_ERROR_INVALID_PARAM and
 * S3D_ERROR_INVALID_STATE change nothing; S3D_ERROR_NO_MEMORY leaves it
 * UNCONFIGURED with no buffers. After the pointers, the state is tested: a
 * run (RUNNING or ABORTING) or another configuration in progress gets
 * S3D_ERROR_INVALID_STATE. From then until it returns the context is claimed
 * (see Threads above). Refused
 * with S3D_ERROR_INVALID_PARAM: a width or height of 0 or above 65535, an
 * analysis width or height below 2, buffer sizes that do not fit in 32 bits,
 * search extents whose sum is 0 or above 4095, and float tunables in
 * s3d_default_params that are not finite (not a number or infinite). */
S3D_API s3d_status_t s3d_config(s3d_context_t *ctx, const s3d_config_t *config);

/* Derives analysis_width and analysis_height from the input size and
 * full_height. */
S3D_API void s3d_calculate_subsampling(s3d_context_t *ctx);

/* ---- Tuning (READY contexts only) ---------------------------------------
 * Each setter answers S3D_ERROR_INVALID_PARAM for a null context, then
 * S3D_ERROR_INVALID_STATE unless the context is READY; the float setters then
 * refuse a value that is not finite (not a number or infinite) with
 * S3D_ERROR_INVALID_PARAM. A refusal changes nothing. */

S3D_API s3d_status_t s3d_set_display_angle_of_view(s3d_context_t *ctx, uint32_t degrees);
S3D_API s3d_status_t s3d_set_display_distance(s3d_context_t *ctx, float distance);
S3D_API s3d_status_t s3d_set_acceptable_angular_disparity(s3d_context_t *ctx, float degrees);
S3D_API s3d_status_t s3d_set_convergence_lpf_weight(s3d_context_t *ctx, float weight);
S3D_API s3d_status_t s3d_adjust_3d_effect(s3d_context_t *ctx, float effect);
S3D_API s3d_status_t s3d_set_active_analysis_window(s3d_context_t *ctx, const s3d_window_t *window);
/* Restarts the depth-range hysteresis; accepted in every state but a run in
 * progress (RUNNING or ABORTING), which gets S3D_ERROR_INVALID_STATE. */
S3D_API s3d_status_t s3d_reset_history(s3d_context_t *ctx);

/* ---- Run and abort ------------------------------------------------------ */

/* Analyses one stereo pair (input_width x input_height 8-bit planes with
 * their row strides in bytes) and writes the depth-range state, the shift in
 * pixels and the depth ratio. After the pointers the state is tested
 * (S3D_ERROR_INVALID_STATE unless READY with its buffers), then the strides
 * (S3D_ERROR_INVALID_PARAM below input_width). S3D_ERROR_ABORTED leaves the
 * three results untouched. */
S3D_API s3d_status_t s3d_run_convergence(s3d_context_t *ctx,
                                         const uint8_t *left, uint32_t left_stride,
                                         const uint8_t *right, uint32_t right_stride,
                                         uint32_t *out_range_state, float *out_shift,
                                         float *out_ratio);

/* Asks a run in progress to stop at its next checkpoint; does not wait.
 * S3D_ERROR_NOT_RUNNING when no run is in progress. */
S3D_API s3d_status_t s3d_abort(s3d_context_t *ctx);

/* The run's checkpoint: 1 when it consumed an abort request (the state is
 * then READY), else 0. Not for callers during a run. */
S3D_API int s3d_process_abort(s3d_context_t *ctx);

/* ---- Rectification stages ----------------------------------------------- */

/* out = a x b. out must not overlap a or b. */
S3D_API void s3d_mult_3x3matrix(const float *a, const float *b, float *out);

/* out = inverse of in; out untouched when the determinant is zero. in and
 * out may be the same array. */
S3D_API void s3d_inv_3x3matrix(const float *in, float *out);

/* The normalised rectifying homography from two 3x4 projection matrices. */
S3D_API void s3d_calc_norm_corr_matrix(const float *left_projection,
                                       const float *right_projection,
                                       float *norm_correction);

/* The context's norm_correction in pixel units of an image width.
 * S3D_ERROR_GENERAL for a null ctx or out, S3D_ERROR_INVALID_STATE unless
 * READY. The state and the homography are read under the context's lock, so
 * a hand-made context needs a usable lock (zero bytes are the static
 * initialiser's). */
S3D_API s3d_status_t s3d_get_correction_matrix(const s3d_context_t *ctx, uint32_t full_width,
                                               uint32_t corner_origin, uint32_t width,
                                               uint32_t height, float *out);

/* A normalised homography in pixel units for a given scale. */
S3D_API void s3d_calc_corr_matrix(const float *in, float scale, uint32_t full_width, float *out);

/* Tabulates a homography (destination to source) per pixel, in 1/16 pixel. */
S3D_API void s3d_create_corr_lookup(const float *matrix, uint32_t width, uint32_t height,
                                    uint32_t corner_origin, uint32_t *lookup_x,
                                    uint32_t *lookup_y);

/* Bilinear warp of a packed plane through the lookup tables. The last row
 * and column of dst are not written. */
S3D_API void s3d_corr_analysis_img(const uint8_t *src, uint32_t width, uint32_t height,
                                   const uint32_t *lookup_x, const uint32_t *lookup_y,
                                   uint8_t *dst);

/* ---- Disparity stages --------------------------------------------------- */

/* Halves the height of a plane by averaging pairs of rows. S3D_ERROR_GENERAL
 * when the sizes are refused (dst untouched). */
S3D_API s3d_status_t s3d_subsample_image(const uint8_t *src, uint8_t *dst, uint32_t src_width,
                                         uint32_t src_height, uint32_t src_stride,
                                         uint32_t dst_width, uint32_t dst_height);

/* Edge and strength maps of a plane; maps points at the context's edge_map,
 * key_point_map and edge_strength pointers, in that order. */
S3D_API void s3d_get_key_points(const s3d_context_t *ctx, const uint8_t *image, uint8_t **maps);

/* One key point per horizontal run of edge pixels, at its strongest pixel. */
S3D_API void s3d_prune_key_points(const s3d_context_t *ctx, uint8_t **maps);

/* Block-matches one key point; 1 and the disparity (1/8 pixel) on a match,
 * else 0 with *disparity untouched. */
S3D_API int32_t s3d_find_smallest_mse(s3d_context_t *ctx, const uint8_t *left,
                                      const uint8_t *right, int16_t *disparity);

/* Matches every key point, collects those inside the window and rebuilds
 * the histogram. */
S3D_API void s3d_get_disparity_vectors(s3d_context_t *ctx, const uint8_t *left,
                                       const uint8_t *right);

/* ---- Convergence stages ------------------------------------------------- */

/* Trims the histogram and updates shift, range_state, depth_ratio and the
 * filter memory. */
S3D_API void s3d_process_disparity(s3d_context_t *ctx);

/* The comfort limit, in 1/8 pixel. */
S3D_API int32_t s3d_get_max_disparity(const s3d_context_t *ctx);

#ifdef __cplusplus
}
#endif

#endif /* PARVEX_H */
