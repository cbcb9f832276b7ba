// AVX2 variant of the bilinear warp: the sample pairs are picked out of
// 16-byte windows of the source rows where the table allows it, gathered
// otherwise, and weighted with byte multiply-adds.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/kernels.h"
#include "kernels/pixel_rules.h"
#include "kernels/plane_loops.h"
#include "kernels/target.h"

namespace parvex::kernels {
namespace {

struct Plane {
    const uint8_t *src;
    __m256i xmax, ymax, width;
};

// Eight pixels from entry 0 of the given table pointers, as 32-bit lanes.
//
// The top pair of a pixel is gathered as the 4 bytes at iy * width + ix and
// the bottom pair as the 4 bytes ending at (iy + 1) * width + ix + 1. With
// ix <= width - 2 and iy <= height - 2 both stay inside the plane, down to
// its first and up to its last byte.
PARVEX_AVX2 inline __m256i warp8(const Plane &plane, const uint8_t *bottom_base,
                                 const uint32_t *lookup_x, const uint32_t *lookup_y) {
    const __m256i lx = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lookup_x));
    const __m256i ly = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lookup_y));
    const __m256i fifteen = _mm256_set1_epi32(15);
    const __m256i sixteen = _mm256_set1_epi32(16);
    const __m256i ix = _mm256_min_epu32(_mm256_srli_epi32(lx, 4), plane.xmax);
    const __m256i iy = _mm256_min_epu32(_mm256_srli_epi32(ly, 4), plane.ymax);
    const __m256i fx = _mm256_and_si256(lx, fifteen);
    const __m256i fy = _mm256_and_si256(ly, fifteen);
    const __m256i offset = _mm256_add_epi32(_mm256_mullo_epi32(iy, plane.width), ix);
    const __m256i top = _mm256_i32gather_epi32(reinterpret_cast<const int *>(plane.src), offset, 1);
    const __m256i bottom = _mm256_i32gather_epi32(reinterpret_cast<const int *>(bottom_base), offset, 1);
    // Byte weights (16 - fx, fx) on the pair's bytes, zero on the other two.
    const __m256i wx = _mm256_or_si256(_mm256_sub_epi32(sixteen, fx), _mm256_slli_epi32(fx, 8));
    const __m256i top_row = _mm256_maddubs_epi16(top, wx);                               // low half
    const __m256i bottom_row = _mm256_maddubs_epi16(bottom, _mm256_slli_epi32(wx, 16));  // high half
    const __m256i rows = _mm256_or_si256(top_row, bottom_row);
    const __m256i wy = _mm256_or_si256(_mm256_sub_epi32(sixteen, fy), _mm256_slli_epi32(fy, 16));
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(rows, wy), _mm256_set1_epi32(128)), 8);
}

PARVEX_AVX2 inline void warp16(const Plane &plane, const uint8_t *bottom_base, const uint32_t *lookup_x,
                               const uint32_t *lookup_y, uint8_t *dst) {
    const __m256i a = warp8(plane, bottom_base, lookup_x, lookup_y);
    const __m256i b = warp8(plane, bottom_base, lookup_x + 8, lookup_y + 8);
    // Dwords after the packs: a0-3 b0-3 . . | a4-7 b4-7 . .
    const __m256i words = _mm256_packus_epi32(a, b);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm256_castsi256_si128(ordered));
}

// Two vectors of eight 32-bit values as sixteen 16-bit lanes in pixel order
// (pixels 0-7 in the low 128 bits). The caller keeps cells at most 65535 and
// fractions are at most 15: the unsigned saturating pack keeps them.
PARVEX_AVX2 inline __m256i words(__m256i a, __m256i b) {
    return _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
}

// Sixteen pixels whose source cells, eight pixels at a time, lie in one
// source row and within 15 columns of the first pixel's cell: the usual case
// for a rectifying homography. Each group of eight then takes its pairs
// from one 16-byte window per row with a byte shuffle instead of gathers.
// Returns false, writing nothing, for any other group. Cells are compared in
// 16-bit lanes: xmax and ymax must not exceed 65535.
PARVEX_AVX2 inline bool warp16_windowed(const uint8_t *src, uint32_t width, uint32_t xmax, uint32_t ymax,
                                        const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) {
    const uint32_t ix_a = scalar::warp_cell(lookup_x[0], xmax);
    const uint32_t ix_b = scalar::warp_cell(lookup_x[8], xmax);
    // The windows must end inside their rows.
    if (ix_a + 16 > width || ix_b + 16 > width) return false;
    const uint32_t iy_a = scalar::warp_cell(lookup_y[0], ymax);
    const uint32_t iy_b = scalar::warp_cell(lookup_y[8], ymax);

    const __m256i x_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lookup_x));
    const __m256i x_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lookup_x + 8));
    const __m256i y_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lookup_y));
    const __m256i y_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lookup_y + 8));
    const __m256i xmax32 = _mm256_set1_epi32(static_cast<int>(xmax));
    const __m256i ymax32 = _mm256_set1_epi32(static_cast<int>(ymax));
    const __m256i ix = words(_mm256_min_epu32(_mm256_srli_epi32(x_lo, 4), xmax32),
                             _mm256_min_epu32(_mm256_srli_epi32(x_hi, 4), xmax32));
    const __m256i iy = words(_mm256_min_epu32(_mm256_srli_epi32(y_lo, 4), ymax32),
                             _mm256_min_epu32(_mm256_srli_epi32(y_hi, 4), ymax32));
    const __m256i fifteen = _mm256_set1_epi32(15);
    const __m256i fx = words(_mm256_and_si256(x_lo, fifteen), _mm256_and_si256(x_hi, fifteen));
    const __m256i fy = words(_mm256_and_si256(y_lo, fifteen), _mm256_and_si256(y_hi, fifteen));

    const __m256i base_x = _mm256_setr_m128i(_mm_set1_epi16(static_cast<short>(ix_a)),
                                             _mm_set1_epi16(static_cast<short>(ix_b)));
    const __m256i base_y = _mm256_setr_m128i(_mm_set1_epi16(static_cast<short>(iy_a)),
                                             _mm_set1_epi16(static_cast<short>(iy_b)));
    const __m256i rel = _mm256_sub_epi16(ix, base_x);
    const __m256i in_window = _mm256_and_si256(_mm256_cmpeq_epi16(_mm256_min_epu16(rel, _mm256_set1_epi16(14)), rel),
                                               _mm256_cmpeq_epi16(iy, base_y));
    if (_mm256_movemask_epi8(in_window) != -1) return false;

    const uint8_t *top_a = src + static_cast<size_t>(iy_a) * width + ix_a;
    const uint8_t *top_b = src + static_cast<size_t>(iy_b) * width + ix_b;
    const __m256i top = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(top_b),
                                            reinterpret_cast<const __m128i *>(top_a));
    const __m256i bottom = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(top_b + width),
                                               reinterpret_cast<const __m128i *>(top_a + width));
    // Byte indices (rel, rel + 1) pick each pixel's pair out of its window.
    const __m256i pick = _mm256_or_si256(rel, _mm256_slli_epi16(_mm256_add_epi16(rel, _mm256_set1_epi16(1)), 8));
    const __m256i sixteen = _mm256_set1_epi16(16);
    const __m256i wx = _mm256_or_si256(_mm256_sub_epi16(sixteen, fx), _mm256_slli_epi16(fx, 8));
    const __m256i top_row = _mm256_maddubs_epi16(_mm256_shuffle_epi8(top, pick), wx);
    const __m256i bottom_row = _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, pick), wx);
    // top * (16 - fy) + bottom * fy + 128 is below 2^16: exact in 16 bits.
    const __m256i sum = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(top_row, _mm256_sub_epi16(sixteen, fy)),
                         _mm256_mullo_epi16(bottom_row, fy)),
        _mm256_set1_epi16(128));
    const __m256i bytes = _mm256_packus_epi16(_mm256_srli_epi16(sum, 8), _mm256_setzero_si256());
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08)));
    return true;
}

// Windows where the table allows them, gathers otherwise.
struct Block {
    static constexpr uint32_t kPixels = 16;
    Plane plane;
    uint32_t width, height;
    // The windows keep cells in 16-bit lanes: only while every cell fits.
    bool windowed;
    // Gather offsets are signed 32-bit: larger planes take the plain kernel.
    bool suits() const { return static_cast<uint64_t>(width) * height <= 0x7fffffffu; }
    PARVEX_AVX2 void operator()(const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) const {
        if (!windowed || !warp16_windowed(plane.src, width, width - 2, height - 2, lookup_x, lookup_y, dst)) {
            // The bottom pairs' base (see warp8), formed here: only planes
            // with a pixel pair reach a block.
            warp16(plane, plane.src + (width - 2), lookup_x, lookup_y, dst);
        }
    }
};

}  // namespace

PARVEX_AVX2 void warp_avx2(const uint8_t *src, uint32_t width, uint32_t height, const uint32_t *lookup_x,
                           const uint32_t *lookup_y, uint8_t *dst) {
    const Plane plane{src, _mm256_set1_epi32(static_cast<int>(width - 2)),
                      _mm256_set1_epi32(static_cast<int>(height - 2)), _mm256_set1_epi32(static_cast<int>(width))};
    loops::warp_plane(src, width, height, lookup_x, lookup_y, dst,
                      Block{plane, width, height, width - 2 <= 0xffffu && height - 2 <= 0xffffu});
}

}  // namespace parvex::kernels

#endif  // defined(__x86_64__)
