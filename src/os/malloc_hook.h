// A seam for tests that must see allocations fail or count them. Internal:
// not exported from the shared library, and never set by the library itself.
#ifndef PARVEX_OS_MALLOC_HOOK_H
#define PARVEX_OS_MALLOC_HOOK_H

#include <cstddef>

namespace parvex::os {

using MallocHook = void *(*)(std::size_t size);

// While a hook is set, lib3d_os_malloc returns what the hook returns instead
// of calling the platform's malloc; the memory must be releasable with free.
// Pass nullptr to restore the platform's malloc.
void set_malloc_hook(MallocHook hook);

}  // namespace parvex::os

#endif  // PARVEX_OS_MALLOC_HOOK_H
