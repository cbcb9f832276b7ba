// The default tunables, copied into a context by every configuration.
#include "parvex.h"

#include <cstddef>

s3d_params_t s3d_default_params = {
    30,      // search_range_neg
    0,       // search_range_pos
    30,      // display_angle_of_view
    2.0f,    // display_distance
    2.0f,    // acceptable_angular_disparity
    0.9375f, // convergence_lpf_weight
    0.5f,    // adjust_3d_effect
};

// The context's first seven fields are copied from s3d_params_t as one block.
static_assert(sizeof(s3d_params_t) == 24, "s3d_params_t has no gaps");
static_assert(offsetof(s3d_context_t, search_range_neg) == offsetof(s3d_params_t, search_range_neg));
static_assert(offsetof(s3d_context_t, search_range_pos) == offsetof(s3d_params_t, search_range_pos));
static_assert(offsetof(s3d_context_t, display_angle_of_view) ==
              offsetof(s3d_params_t, display_angle_of_view));
static_assert(offsetof(s3d_context_t, display_distance) == offsetof(s3d_params_t, display_distance));
static_assert(offsetof(s3d_context_t, acceptable_angular_disparity) ==
              offsetof(s3d_params_t, acceptable_angular_disparity));
static_assert(offsetof(s3d_context_t, convergence_lpf_weight) ==
              offsetof(s3d_params_t, convergence_lpf_weight));
static_assert(offsetof(s3d_context_t, adjust_3d_effect) == offsetof(s3d_params_t, adjust_3d_effect));
static_assert(offsetof(s3d_context_t, input_width) == sizeof(s3d_params_t));

// The key-point stages walk these three pointers as an array.
static_assert(offsetof(s3d_context_t, key_point_map) ==
              offsetof(s3d_context_t, edge_map) + sizeof(uint8_t *));
static_assert(offsetof(s3d_context_t, edge_strength) ==
              offsetof(s3d_context_t, edge_map) + 2 * sizeof(uint8_t *));
