// AVX2 variant of the bilinear warp: the sample pairs are picked out of
// 16-byte windows of three source rows where the table allows it, so that a
// group whose cells step down a row needs no gathers; gathered otherwise,
// and weighted with byte multiply-adds.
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

PARVEX_AVX2 inline __m128i load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// A value the compiler keeps as it is: in a register or a stack slot, read
// as an operand, instead of made again from an immediate (three
// instructions) in every block.
PARVEX_AVX2 inline __m256i opaque(__m256i v) {
    __asm__("" : "+x"(v));
    return v;
}

// The windowed blocks' constants, made once a plane.
struct WindowConstants {
    __m256i ymax32;       // the last cell with a row below, 32-bit lanes
    __m256i last_window;  // the last window's first column, 16-bit lanes
    __m256i fifteen32, one, fourteen, pick_high, sixteen, half;
    uint32_t width, ymax;
};

PARVEX_AVX2 inline WindowConstants window_constants(uint32_t width, uint32_t height) {
    return {opaque(_mm256_set1_epi32(static_cast<int>(height - 2))),
            opaque(_mm256_set1_epi16(static_cast<short>(width - 16))),
            opaque(_mm256_set1_epi32(15)),
            opaque(_mm256_set1_epi16(1)),
            opaque(_mm256_set1_epi16(14)),
            opaque(_mm256_set1_epi16(0x0100)),
            opaque(_mm256_set1_epi16(16)),
            opaque(_mm256_set1_epi16(128)),
            width, height - 2};
}

// Sixteen pixels whose source cells, eight pixels at a time, lie within 15
// columns to the right of the first pixel's cell (or of the row's last 16
// columns, where that cell is among them), in the lower of the first and
// the last pixel's rows or the one below it: the usual case for a
// rectifying homography, a rolled camera's cells stepping down a row part of
// the way along. Each group of eight takes its pairs from 16-byte windows of
// that row and the two below it (the last row's where there is none below,
// which no cell then reaches) with byte shuffles instead of gathers. Returns
// false, writing nothing, for any other group. Cells are compared in 16-bit
// lanes: xmax must not exceed 65535, and ymax 65534, so that a row above
// the window's first does not wrap round to the one below it.
PARVEX_AVX2 inline bool warp16_windowed(const uint8_t *src, const WindowConstants &k, const uint32_t *lookup_x,
                                        const uint32_t *lookup_y, uint8_t *dst) {
    const uint32_t width = k.width;
    const __m256i x_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lookup_x));
    const __m256i x_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lookup_x + 8));
    const __m256i y_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lookup_y));
    const __m256i y_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lookup_y + 8));
    // Cells across are not clamped to the last pair: a cell beyond it (only
    // a caller's table has one; the pack saturates it to at most 65535) lies
    // outside every window, and its group takes the gathers, which clamp it.
    // Only 65535 itself passes, where it is the last pair's cell.
    const __m256i ix = words(_mm256_srli_epi32(x_lo, 4), _mm256_srli_epi32(x_hi, 4));
    const __m256i iy = words(_mm256_min_epu32(_mm256_srli_epi32(y_lo, 4), k.ymax32),
                             _mm256_min_epu32(_mm256_srli_epi32(y_hi, 4), k.ymax32));
    const __m256i fx = words(_mm256_and_si256(x_lo, k.fifteen32), _mm256_and_si256(x_hi, k.fifteen32));
    const __m256i fy = words(_mm256_and_si256(y_lo, k.fifteen32), _mm256_and_si256(y_hi, k.fifteen32));

    // Each lane's window: it starts at the lane's first cell, or 16 columns
    // before the row's end where that cell is nearer the end, so that it
    // ends inside its row, in the lower row of the lane's first and last
    // cell; both broadcast over the lane's 16-bit lanes.
    const __m256i first = _mm256_set1_epi16(0x0100);
    const __m256i last = _mm256_set1_epi16(0x0F0E);
    const __m256i base_x = _mm256_min_epu16(_mm256_shuffle_epi8(ix, first), k.last_window);
    const __m256i base_y = _mm256_min_epu16(_mm256_shuffle_epi8(iy, first), _mm256_shuffle_epi8(iy, last));
    const __m256i rel = _mm256_sub_epi16(ix, base_x);
    const __m256i down = _mm256_sub_epi16(iy, base_y);
    // Nonzero lanes where rel > 14 or down > 1.
    const __m256i outside = _mm256_or_si256(_mm256_subs_epu16(rel, k.fourteen), _mm256_subs_epu16(down, k.one));
    if (!_mm256_testz_si256(outside, outside)) return false;
    const __m256i lower = _mm256_sub_epi16(_mm256_setzero_si256(), down);  // all ones where down is 1

    // The windows' first samples, formed in scalar registers from the
    // tables' entries as the bases above are in the lanes: the windows'
    // loads then wait on one load and a few steps, not on the lanes' packs
    // and shuffles (measured: taking them from the lanes was slower).
    const uint8_t *top[2];
    const uint8_t *below[2];  // the row two below each window's first
    for (int g = 0; g < 2; ++g) {
        const uint32_t cell = lookup_x[8 * g] >> 4;
        const uint32_t column = cell < width - 16 ? cell : width - 16;
        const uint32_t first_y = lookup_y[8 * g];
        const uint32_t last_y = lookup_y[8 * g + 7];
        const uint32_t row = scalar::warp_cell(first_y < last_y ? first_y : last_y, k.ymax);
        top[g] = src + static_cast<size_t>(row) * width + column;
        below[g] = top[g] + (row < k.ymax ? 2 * static_cast<size_t>(width) : width);
    }

    // Byte indices (rel, rel + 1) pick each pixel's pair out of its window:
    // rel * 257 + 256, as rel <= 14.
    const __m256i pick = _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(rel, 8), rel), k.pick_high);
    const __m256i row0 = _mm256_shuffle_epi8(_mm256_setr_m128i(load16(top[0]), load16(top[1])), pick);
    const __m256i row1 =
        _mm256_shuffle_epi8(_mm256_setr_m128i(load16(top[0] + width), load16(top[1] + width)), pick);
    const __m256i row2 = _mm256_shuffle_epi8(_mm256_setr_m128i(load16(below[0]), load16(below[1])), pick);
    const __m256i top_pairs = _mm256_blendv_epi8(row0, row1, lower);
    const __m256i bottom_pairs = _mm256_blendv_epi8(row1, row2, lower);

    // Byte weights (16 - fx, fx): fx * 255 + 16, as fx <= 15.
    const __m256i wx = _mm256_add_epi16(_mm256_sub_epi16(_mm256_slli_epi16(fx, 8), fx), k.sixteen);
    const __m256i top_row = _mm256_maddubs_epi16(top_pairs, wx);
    const __m256i bottom_row = _mm256_maddubs_epi16(bottom_pairs, wx);
    // top * (16 - fy) + bottom * fy + 128 is below 2^16: exact in 16 bits.
    const __m256i sum = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(top_row, _mm256_sub_epi16(k.sixteen, fy)),
                         _mm256_mullo_epi16(bottom_row, fy)),
        k.half);
    const __m256i bytes = _mm256_packus_epi16(_mm256_srli_epi16(sum, 8), _mm256_setzero_si256());
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08)));
    return true;
}

// Windows where the table allows them, gathers otherwise.
struct Block {
    static constexpr uint32_t kPixels = 16;
    Plane plane;
    WindowConstants constants;
    uint32_t width, height;
    // The windows keep cells in 16-bit lanes: only while every cell fits
    // (see warp16_windowed).
    bool windowed;
    // Gather offsets are signed 32-bit: larger planes take the plain kernel.
    bool suits() const { return static_cast<uint64_t>(width) * height <= 0x7fffffffu; }
    PARVEX_AVX2 void operator()(const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) const {
        if (!windowed || !warp16_windowed(plane.src, constants, lookup_x, lookup_y, dst)) {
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
                      Block{plane, window_constants(width, height), width, height,
                            width - 2 <= 0xffffu && height - 2 < 0xffffu});
}

}  // namespace parvex::kernels

#endif  // defined(__x86_64__)
