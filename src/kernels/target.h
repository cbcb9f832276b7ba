// The function attributes that let a function of a file built for the
// baseline use a wider instruction set. Only the functions that carry one
// contain its instructions, so nothing else in such a file can leak them
// into a processor without it; the kernel table calls them only where the
// processor has it.
#ifndef PARVEX_KERNELS_TARGET_H
#define PARVEX_KERNELS_TARGET_H

#if defined(__x86_64__)
// AVX2, and popcnt, which every AVX2 processor has.
#define PARVEX_AVX2 __attribute__((target("avx2,popcnt")))
#endif

#endif  // PARVEX_KERNELS_TARGET_H
