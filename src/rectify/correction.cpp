// The normalised homography in pixel units of an image: scaled by the pixels
// per normalised unit, optionally for corner-origin coordinates and for an
// image of half the frame's horizontal resolution.
#include "rectify/correction.h"

#include "parvex.h"
#include "rectify/matrix.h"

namespace {

// Half the frame width spans this many normalised units.
constexpr float kHalfWidthUnits = 0.4986f;

// S . H . S^-1 with S = diag(scale, scale, 1), element by element.
void scale_homography(const float *in, float scale, float *out) {
    float m[9];
    for (int i = 0; i < 9; ++i) m[i] = in[i];  // in may be out
    for (int i = 0; i < 9; ++i) out[i] = m[i];
    out[2] = m[2] * scale;
    out[5] = m[5] * scale;
    out[6] = m[6] / scale;
    out[7] = m[7] / scale;
}

// D . H . D^-1 with D = diag(1/2, 1, 1): x measured at half resolution.
void halve_x_axis(float *m) {
    m[1] = m[1] / 2.0f;
    m[2] = m[2] / 2.0f;
    m[3] = m[3] + m[3];
    m[6] = m[6] + m[6];
}

}  // namespace

namespace parvex::rectify {

void correction_matrix(const float *norm_correction, uint32_t full_width, uint32_t corner_origin,
                       uint32_t width, uint32_t height, float *out) {
    const uint32_t frame_width = full_width != 0 ? width : width * 2u;
    const float scale = static_cast<float>(frame_width >> 1) / kHalfWidthUnits;
    scale_homography(norm_correction, scale, out);

    if (corner_origin == 1) {
        // T . H . T^-1, T moving corner-origin points to the centre; an odd
        // size keeps its half pixel here, unlike in the scale.
        const float tx = static_cast<float>(frame_width) / 2.0f;
        const float ty = static_cast<float>(height) / 2.0f;
        float t[9] = {1, 0, tx, 0, 1, ty, 0, 0, 1};
        float m[9];
        multiply_3x3(t, out, m);
        t[2] = -tx;
        t[5] = -ty;
        multiply_3x3(m, t, out);
    }

    if (full_width == 0) halve_x_axis(out);
}

}  // namespace parvex::rectify

extern "C" {

s3d_status_t s3d_get_correction_matrix(const s3d_context_t *ctx, uint32_t full_width,
                                       uint32_t corner_origin, uint32_t width, uint32_t height,
                                       float *out) {
    if (ctx == nullptr || out == nullptr) return S3D_ERROR_GENERAL;
    // The state and the homography are read together under the lock: a
    // configuration that starts afterwards rewrites the context's copy, not
    // this one.
    float norm_correction[9];
    {
        s3d_context_t *locked = const_cast<s3d_context_t *>(ctx);
        lib3d_os_mutex_lock(&locked->lock);
        const bool ready = ctx->state == S3D_STATE_READY;
        if (ready) lib3d_os_memcpy(norm_correction, ctx->norm_correction, sizeof norm_correction);
        lib3d_os_mutex_unlock(&locked->lock);
        if (!ready) return S3D_ERROR_INVALID_STATE;
    }
    parvex::rectify::correction_matrix(norm_correction, full_width, corner_origin, width, height, out);
    return S3D_SUCCESS;
}

void s3d_calc_corr_matrix(const float *in, float scale, uint32_t full_width, float *out) {
    scale_homography(in, scale, out);
    if (full_width == 0) halve_x_axis(out);
}

}  // extern "C"
