// Whether a test program runs on the C library's own allocator: a sanitizer
// replaces it when the program is built, Valgrind when it is run. Tests
// that count allocations or set memory limits measure only the real one.
#pragma once

#include <cstdlib>
#include <cstring>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PARVEX_ALLOCATOR_REPLACED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PARVEX_ALLOCATOR_REPLACED 1
#endif
#endif

namespace parvex::test {

// Null on the real allocator, otherwise what replaced it.
inline const char *allocator_replaced_by() {
#if defined(PARVEX_ALLOCATOR_REPLACED)
    return "a sanitizer";
#else
#if defined(RUNNING_ON_VALGRIND)
    if (RUNNING_ON_VALGRIND) return "Valgrind";
#endif
    // Valgrind's header may be missing where the tests were built (CI
    // installs Valgrind after the first build); its preloaded allocator
    // shows in the environment all the same.
    const char *preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "vgpreload") ? "Valgrind" : nullptr;
#endif
}

// Whether the stack of a thread the test makes is the program's own: a
// sanitizer enlarges every frame, and Valgrind guards the memory it leaves.
inline const char *stack_replaced_by() { return allocator_replaced_by(); }

} // namespace parvex::test
