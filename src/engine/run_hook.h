// A seam for tests that must hold a run at a known point between its stages.
// Internal: not exported from the shared library, and never set by the
// library itself.
#ifndef PARVEX_ENGINE_RUN_HOOK_H
#define PARVEX_ENGINE_RUN_HOOK_H

#include "parvex.h"

namespace parvex::engine {

// Positions 1 to 5 are the run's checkpoints, reached just before each one
// looks for an abort request; position 6 follows the estimate, after the
// last checkpoint, before the results are written.
constexpr int kLastRunHookPosition = 6;
using RunHook = void (*)(s3d_context_t *ctx, int position);

// While a hook is set, every run calls it on its own thread at each position,
// with the context in the RUNNING or ABORTING state. Pass nullptr to remove it.
void set_run_hook(RunHook hook);

}  // namespace parvex::engine

#endif  // PARVEX_ENGINE_RUN_HOOK_H
