// Processor feature detection: cpuid and xgetbv on x86-64; arm64 always has
// NEON.
#include "kernels/cpu.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <cstdint>
#endif

namespace parvex::kernels {
namespace {

#if defined(__x86_64__)
uint64_t read_xcr0() {
    uint32_t low = 0;
    uint32_t high = 0;
    // xgetbv by opcode: the intrinsic would need the whole file built for XSAVE.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
    return (uint64_t{high} << 32) | low;
}
#endif

CpuFeatures detect() {
    CpuFeatures features{};
#if defined(__x86_64__)
    features.sse2 = true;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
        const bool osxsave = (ecx & bit_OSXSAVE) != 0;
        const bool avx = (ecx & bit_AVX) != 0;
        // The operating system must save the upper halves of the ymm
        // registers (xmm and ymm state enabled in XCR0), or AVX2 code would
        // lose them on a context switch.
        const uint64_t xcr0 = osxsave ? read_xcr0() : 0;
        const bool ymm_state = (xcr0 & 0x6) == 0x6;
        // AVX-512 needs the opmask and both halves of the upper zmm state
        // saved as well.
        const bool zmm_state = ymm_state && (xcr0 & 0xE0) == 0xE0;
        unsigned max_leaf = __get_cpuid_max(0, nullptr);
        if (avx && ymm_state && max_leaf >= 7) {
            __cpuid_count(7, 0, eax, ebx, ecx, edx);
            features.avx2 = (ebx & bit_AVX2) != 0;
            const unsigned avx512 = bit_AVX512F | bit_AVX512BW | bit_AVX512VL;
            features.avx512 = features.avx2 && zmm_state && (ebx & avx512) == avx512;
        }
    }
#elif defined(__aarch64__)
    features.neon = true;
#endif
    return features;
}

}  // namespace

const CpuFeatures &cpu_features() {
    static const CpuFeatures features = detect();
    return features;
}

}  // namespace parvex::kernels
