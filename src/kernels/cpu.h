// The vector instruction sets this processor offers, detected once.
#ifndef PARVEX_KERNELS_CPU_H
#define PARVEX_KERNELS_CPU_H

namespace parvex::kernels {

struct CpuFeatures {
    bool sse2;  // every x86-64 processor
    bool avx2;  // x86-64, when both the processor and the operating system support it
    // x86-64: AVX-512 F, BW and VL, when both the processor and the
    // operating system support them.
    bool avx512;
    bool neon;  // every arm64 processor
};

// Detected on the first call (thread-safe), the same answer afterwards.
const CpuFeatures &cpu_features();

}  // namespace parvex::kernels

#endif  // PARVEX_KERNELS_CPU_H
