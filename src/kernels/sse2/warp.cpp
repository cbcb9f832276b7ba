// SSE2 variant of the bilinear warp. SSE2 has no gather: the four samples of
// each pixel are fetched as two 16-bit pairs and interpolated eight pixels at
// a time in 16-bit lanes.
#if defined(__x86_64__)

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/kernels.h"
#include "kernels/pixel_rules.h"
#include "kernels/plane_loops.h"

namespace parvex::kernels {
namespace {

inline uint16_t pair_at(const uint8_t *p) {
    uint16_t value;
    std::memcpy(&value, p, sizeof value);  // p[0] in the low byte on x86
    return value;
}

// Eight pixels from entry i on. Every product and sum stays below 2^16, so
// the 16-bit lanes compute the plain kernel's 32-bit values exactly.
inline void warp8(const uint8_t *src, uint32_t width, uint32_t xmax, uint32_t ymax,
                  const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) {
    alignas(16) uint16_t top[8];
    alignas(16) uint16_t bottom[8];
    for (int k = 0; k < 8; ++k) {
        const uint32_t ix = scalar::warp_cell(lookup_x[k], xmax);
        const uint32_t iy = scalar::warp_cell(lookup_y[k], ymax);
        const uint8_t *p = src + static_cast<size_t>(iy) * width + ix;
        top[k] = pair_at(p);
        bottom[k] = pair_at(p + width);
    }
    const __m128i low_byte = _mm_set1_epi16(0x00ff);
    const __m128i fifteen = _mm_set1_epi32(15);
    const __m128i sixteen = _mm_set1_epi16(16);
    const __m128i fx = _mm_packs_epi32(
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lookup_x)), fifteen),
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lookup_x + 4)), fifteen));
    const __m128i fy = _mm_packs_epi32(
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lookup_y)), fifteen),
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lookup_y + 4)), fifteen));
    const __m128i gx = _mm_sub_epi16(sixteen, fx);
    const __m128i t = _mm_load_si128(reinterpret_cast<const __m128i *>(top));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(bottom));
    const __m128i t_row = _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(t, low_byte), gx),
                                        _mm_mullo_epi16(_mm_srli_epi16(t, 8), fx));
    const __m128i b_row = _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(b, low_byte), gx),
                                        _mm_mullo_epi16(_mm_srli_epi16(b, 8), fx));
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(t_row, _mm_sub_epi16(sixteen, fy)),
                                                    _mm_mullo_epi16(b_row, fy)),
                                      _mm_set1_epi16(128));
    const __m128i result = _mm_srli_epi16(sum, 8);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm_packus_epi16(result, result));
}

// Every plane takes the pairs fetched one by one.
struct Block {
    static constexpr uint32_t kPixels = 8;
    const uint8_t *src;
    uint32_t width, xmax, ymax;
    bool suits() const { return true; }
    void operator()(const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) const {
        warp8(src, width, xmax, ymax, lookup_x, lookup_y, dst);
    }
};

}  // namespace

void warp_sse2(const uint8_t *src, uint32_t width, uint32_t height, const uint32_t *lookup_x,
               const uint32_t *lookup_y, uint8_t *dst) {
    loops::warp_plane(src, width, height, lookup_x, lookup_y, dst, Block{src, width, width - 2, height - 2});
}

}  // namespace parvex::kernels

#endif  // defined(__x86_64__)
