/*
 * Routes the library's run hook, a plain function pointer, to a std::function held in a global.
 */
#include "support/run_hook.h"

#include <utility>

namespace parvex::test {
namespace {

RunAction g_action;

void call_action(s3d_context_t *ctx, int position) { g_action(ctx, position); }

}  // namespace

ScopedRunHook::ScopedRunHook(RunAction action) {
    g_action = std::move(action);
    engine::set_run_hook(&call_action);
}

ScopedRunHook::~ScopedRunHook() {
    // Unhooked first, because calling an emptied std::function throws.
    engine::set_run_hook(nullptr);
    g_action = nullptr;
}

}  // namespace parvex::test
