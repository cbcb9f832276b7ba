// Holds a run at a known point between its stages: the library's run hook
// (engine/run_hook.h) calling a test's function on the run's own thread.
#ifndef PARVEX_TESTS_RUN_HOOK_H
#define PARVEX_TESTS_RUN_HOOK_H

#include <functional>

#include "engine/run_hook.h"
#include "parvex.h"

namespace parvex::test {

using RunAction = std::function<void(s3d_context_t *ctx, int position)>;

// While an instance lives, every run calls `action` at each of the hook's
// positions (1 to 5 before the checkpoints, 6 after the estimate). One
// instance at a time; set it before the threads that run start.
class ScopedRunHook {
public:
    explicit ScopedRunHook(RunAction action);
    ~ScopedRunHook();
    ScopedRunHook(const ScopedRunHook &) = delete;
    ScopedRunHook &operator=(const ScopedRunHook &) = delete;
};

}  // namespace parvex::test

#endif
