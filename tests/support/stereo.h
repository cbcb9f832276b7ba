// Helpers for tests that run the whole analysis on synthetic scenes.
#ifndef PARVEX_TESTS_STEREO_H
#define PARVEX_TESTS_STEREO_H

#include <cstdint>

#include "parvex.h"
#include "scene.h"

namespace parvex::test {

// Configures ctx for the scene's size and calibration. With
// identical_projections the right camera is given the left camera's matrix,
// so the library does not compensate the rotation.
s3d_status_t configure_for(s3d_context_t *ctx, const scene::Scene &scene, uint32_t full_height,
                           bool identical_projections = false);

// The results of one run.
struct RunResult {
    s3d_status_t status = S3D_ERROR_GENERAL;
    uint32_t range_state = 0xDEADu;
    float shift = -12345.0f;
    float ratio = -12345.0f;
};

// One run on the scene's packed planes.
RunResult run_on(s3d_context_t *ctx, const scene::Scene &scene);

// The context state, read under the context's lock as a run's other thread
// would read it.
uint32_t locked_state(s3d_context_t *ctx);

// Owns a created context; destroys it at scope exit.
class Context {
public:
    Context();
    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    s3d_context_t *get() const { return ctx_; }
    s3d_context_t *operator->() const { return ctx_; }

private:
    s3d_context_t *ctx_ = nullptr;
};

}  // namespace parvex::test

#endif
