// The engine's internals around a context: its lock, held for a scope, and
// the release of its buffers.
#ifndef PARVEX_ENGINE_CONTEXT_H
#define PARVEX_ENGINE_CONTEXT_H

#include "parvex.h"

namespace parvex::engine {

// Held around state tests and transitions, and around the short stores and
// releases that must not meet the start of a run; never while a stage works.
class StateLock {
public:
    explicit StateLock(s3d_context_t *ctx) : ctx_(ctx) { lib3d_os_mutex_lock(&ctx_->lock); }
    ~StateLock() { lib3d_os_mutex_unlock(&ctx_->lock); }
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;

private:
    s3d_context_t *ctx_;
};

// A run owns the context's buffers and fields from its start to its end.
inline bool run_in_progress(const s3d_context_t *ctx) {
    return ctx->state == S3D_STATE_RUNNING || ctx->state == S3D_STATE_ABORTING;
}

// Set on `state`, beside UNCONFIGURED, while a configuration works on the
// context: from the moment it claims the context under the lock until it
// leaves it READY or UNCONFIGURED. No public state has this bit, so every
// test for READY refuses such a context as well.
constexpr uint32_t kConfiguring = 0x80000000u;

inline bool being_configured(const s3d_context_t *ctx) { return (ctx->state & kConfiguring) != 0; }

// A run or a configuration in progress owns the buffers: whatever would
// release or replace them is refused meanwhile.
inline bool in_use(const s3d_context_t *ctx) {
    return run_in_progress(ctx) || being_configured(ctx);
}

// The buffers and the lock are released without looking at the state: for
// callers that already hold the context, like configuration.
void release_buffers(s3d_context_t *ctx);

// The run's checkpoint (what s3d_process_abort forwards to): true when it
// consumed an abort request, the state then READY.
bool process_abort(s3d_context_t *ctx);

}  // namespace parvex::engine

#endif  // PARVEX_ENGINE_CONTEXT_H
