// Shared by the fuzz targets: a silent log, exactly sized buffers filled from
// the input, and a check that stops the program with a message.
#ifndef PARVEX_FUZZ_SUPPORT_H
#define PARVEX_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if !defined(PARVEX_LOG_STDERR)
#include <android/log.h>
#endif

namespace parvex::fuzz {

// The library logs a trace per frame; thousands of runs a second would bury
// any report under it.
inline void silence_log() {
#if !defined(PARVEX_LOG_STDERR)
    __android_log_set_logger([](const struct __android_logger_data *, const char *) {});
#endif
}

[[noreturn]] inline void fail(const char *what, const char *file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(cond) \
    do { \
        if (!(cond)) ::parvex::fuzz::fail(#cond, __FILE__, __LINE__); \
    } while (0)

// A float of any bit pattern: NaNs, infinities, subnormals and huge values
// come as easily as ordinary ones.
inline float any_float(FuzzedDataProvider &in) {
    const uint32_t bits = in.ConsumeIntegral<uint32_t>();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Mostly ordinary values, sometimes any bit pattern: an input of random bytes
// would otherwise almost never give a usable matrix.
inline float matrix_float(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return any_float(in);
        case 1:
            return static_cast<float>(in.ConsumeIntegralInRange<int>(-4, 4));
        default:
            return static_cast<float>(in.ConsumeIntegralInRange<int32_t>(-100000, 100000)) / 1000.0f;
    }
}

// Exactly `count` elements (never more, so that the sanitizer sees an access
// past the end), filled from the input and then with a pattern.
template <typename T>
std::vector<T> filled(FuzzedDataProvider &in, size_t count) {
    std::vector<T> out(count);
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(count * sizeof(T));
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    uint8_t *raw = reinterpret_cast<uint8_t *>(out.data());
    for (size_t i = bytes.size(); i < count * sizeof(T); ++i) raw[i] = static_cast<uint8_t>(i * 37u + 11u);
    return out;
}

}  // namespace parvex::fuzz

#endif
