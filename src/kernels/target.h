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
// AVX-512 with byte and word lanes and the 256- and 128-bit forms, and
// everything PARVEX_AVX2 allows, so that AVX2 functions inline into it.
#define PARVEX_AVX512 __attribute__((target("avx2,popcnt,avx512f,avx512bw,avx512vl")))
#endif

#endif  // PARVEX_KERNELS_TARGET_H
