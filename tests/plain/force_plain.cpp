// Linked into every test program of a build with PARVEX_TEST_PLAIN_KERNELS:
// the library runs its plain kernels from before the first test.
#include "engine/dispatch.h"

namespace {

const bool g_forced = [] {
    parvex::testing::force_plain_kernels(true);
    return true;
}();

}  // namespace
