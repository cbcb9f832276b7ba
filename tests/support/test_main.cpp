// GoogleTest's main with the kernel switch. The library itself reads no
// setting: only this main, through the test-only switch of the kernel table.
//
// Exit status 77 (ctest's skip code here) when the table exists but this
// processor cannot run it, 2 for a name that is no table or any other
// argument GoogleTest does not know.
#include "support/test_main.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "kernels/table.h"

namespace parvex::test {
namespace {

const char *g_requested = nullptr;

constexpr const char *kTables[] = {"c", "sse2", "avx2", "avx512", "neon"};

bool is_table(const char *name) {
    for (const char *table : kTables) {
        if (std::strcmp(name, table) == 0) return true;
    }
    return false;
}

}  // namespace

const char *requested_kernels() { return g_requested; }

}  // namespace parvex::test

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);  // leaves the arguments it does not know
    constexpr char kSwitch[] = "--kernels=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kSwitch, sizeof kSwitch - 1) != 0) {
            std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
            return 2;
        }
        const char *name = argv[i] + sizeof kSwitch - 1;
        if (!parvex::test::is_table(name)) {
            std::fprintf(stderr, "%s: no kernel table %s (c, sse2, avx2, avx512 or neon)\n", argv[0], name);
            return 2;
        }
        const size_t count = parvex::testing::kernel_table_count();
        size_t index = 0;
        for (; index < count; ++index) {
            if (std::strcmp(parvex::testing::kernel_table(index).name, name) == 0) break;
        }
        if (index == count) {
            std::printf("kernels %s: this processor cannot run them; skipped\n", name);
            return 77;
        }
        parvex::testing::use_kernel_table(index);
        parvex::test::g_requested = parvex::testing::kernel_table(index).name;
    }
    return RUN_ALL_TESTS();
}
