// The main of every test program (test_main.cpp): GoogleTest's, with one
// switch more, --kernels=NAME, that makes the library run the kernel table
// NAME ("c", "sse2", "avx2" or "neon") from before the first test.
#ifndef PARVEX_TESTS_SUPPORT_TEST_MAIN_H
#define PARVEX_TESTS_SUPPORT_TEST_MAIN_H

namespace parvex::test {

// The table the command line asked for, or null when it asked for none and
// the library runs the table it chose.
const char *requested_kernels();

}  // namespace parvex::test

#endif  // PARVEX_TESTS_SUPPORT_TEST_MAIN_H
