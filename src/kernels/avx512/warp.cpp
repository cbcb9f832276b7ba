// AVX-512 variant of the bilinear warp: 32 pixels a block, eight to each
// 128-bit lane. A lane picks its pixels' sample pairs out of 16-byte
// windows of three source rows, so that a lane whose cells step down one
// row part of the way along (the rows of a rolled camera) needs no gathers;
// other blocks are gathered. Only the functions marked PARVEX_AVX512
// contain AVX-512 instructions: the file is built for the baseline.
#if defined(__x86_64__)

#include "kernels/avx512/intrinsics.h"

#include <cstddef>
#include <cstdint>

#include "kernels/kernels.h"
#include "kernels/pixel_rules.h"
#include "kernels/plane_loops.h"
#include "kernels/target.h"

namespace parvex::kernels {
namespace {

PARVEX_AVX512 inline __m512i load64(const uint32_t *p) { return _mm512_loadu_si512(p); }
PARVEX_AVX512 inline __m128i load16(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

struct Plane {
    const uint8_t *src;
    __m512i xmax, ymax, width;
};

// Sixteen pixels from entry 0 of the given table pointers, as 32-bit lanes,
// the AVX2 variant's gathers sixteen at a time: the top pair of a pixel is
// the 4 bytes at iy * width + ix, the bottom pair the 4 bytes ending at
// (iy + 1) * width + ix + 1, both inside the plane.
PARVEX_AVX512 inline __m512i warp16(const Plane &plane, const uint8_t *bottom_base, const uint32_t *lookup_x,
                                    const uint32_t *lookup_y) {
    const __m512i lx = load64(lookup_x);
    const __m512i ly = load64(lookup_y);
    const __m512i fifteen = _mm512_set1_epi32(15);
    const __m512i sixteen = _mm512_set1_epi32(16);
    const __m512i ix = _mm512_min_epu32(_mm512_srli_epi32(lx, 4), plane.xmax);
    const __m512i iy = _mm512_min_epu32(_mm512_srli_epi32(ly, 4), plane.ymax);
    const __m512i fx = _mm512_and_si512(lx, fifteen);
    const __m512i fy = _mm512_and_si512(ly, fifteen);
    const __m512i offset = _mm512_add_epi32(_mm512_mullo_epi32(iy, plane.width), ix);
    const __m512i top = _mm512_i32gather_epi32(offset, plane.src, 1);
    const __m512i bottom = _mm512_i32gather_epi32(offset, bottom_base, 1);
    // Byte weights (16 - fx, fx) on the pair's bytes, zero on the other two.
    const __m512i wx = _mm512_or_si512(_mm512_sub_epi32(sixteen, fx), _mm512_slli_epi32(fx, 8));
    const __m512i top_row = _mm512_maddubs_epi16(top, wx);                               // low half
    const __m512i bottom_row = _mm512_maddubs_epi16(bottom, _mm512_slli_epi32(wx, 16));  // high half
    const __m512i rows = _mm512_or_si512(top_row, bottom_row);
    const __m512i wy = _mm512_or_si512(_mm512_sub_epi32(sixteen, fy), _mm512_slli_epi32(fy, 16));
    return _mm512_srli_epi32(_mm512_add_epi32(_mm512_madd_epi16(rows, wy), _mm512_set1_epi32(128)), 8);
}

// Two vectors of sixteen 32-bit values as 32 16-bit lanes in pixel order.
// The caller keeps cells at most 65535 and fractions are at most 15: the
// unsigned saturating pack keeps them.
PARVEX_AVX512 inline __m512i words(__m512i a, __m512i b) {
    // The pack works per 128-bit lane: its quarters hold pixels 0-3, 16-19,
    // 4-7, 20-23, 8-11, 24-27, 12-15, 28-31.
    return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), _mm512_packus_epi32(a, b));
}

// The 16 bytes at each of four addresses, one to a 128-bit lane.
PARVEX_AVX512 inline __m512i windows(const uint8_t *const (&at)[4], size_t offset) {
    const __m512i low = _mm512_castsi256_si512(
        _mm256_inserti128_si256(_mm256_castsi128_si256(load16(at[0] + offset)), load16(at[1] + offset), 1));
    const __m256i high =
        _mm256_inserti128_si256(_mm256_castsi128_si256(load16(at[2] + offset)), load16(at[3] + offset), 1);
    return _mm512_inserti64x4(low, high, 1);
}

// A value the compiler keeps as it is: in a register or a stack slot, read
// as an operand, instead of made again from an immediate in every block.
PARVEX_AVX512 inline __m512i opaque(__m512i v) {
    __asm__("" : "+v"(v));
    return v;
}

// The windowed blocks' constants, made once a plane.
struct WindowConstants {
    __m512i ymax32;       // the last cell with a row below, 32-bit lanes
    __m512i last_window;  // the last window's first column, 16-bit lanes
    __m512i fifteen32, one, fourteen, sixteen, half;
};

PARVEX_AVX512 inline WindowConstants window_constants(uint32_t width, uint32_t height) {
    return {opaque(_mm512_set1_epi32(static_cast<int>(height - 2))),
            opaque(_mm512_set1_epi16(static_cast<short>(width - 16))),
            opaque(_mm512_set1_epi32(15)),
            opaque(_mm512_set1_epi16(1)),
            opaque(_mm512_set1_epi16(14)),
            opaque(_mm512_set1_epi16(16)),
            opaque(_mm512_set1_epi16(128))};
}

// 32 pixels whose source cells, eight pixels at a time, lie within 15
// columns to the right of the first pixel's cell (or of the row's last 16
// columns, where that cell is among them), in the lower of the first
// and the last pixel's rows or the one below it: the usual case for a
// rectifying homography. Each group of eight takes its pairs from 16-byte
// windows of that row and the two below it (the last row's where there is
// none below, which no cell then reaches) with byte shuffles instead of
// gathers. Returns false, writing nothing, for any other block. Cells are
// compared in 16-bit lanes: width - 2 must not exceed 65535, and ymax
// 65534, so that a row above the window's first does not wrap round to the
// one below it.
PARVEX_AVX512 inline bool warp32_windowed(const uint8_t *src, uint32_t width, uint32_t ymax,
                                          const WindowConstants &k, const uint32_t *lookup_x,
                                          const uint32_t *lookup_y, uint8_t *dst) {
    // A window starts at its group's first cell, or 16 columns before the
    // row's end where that cell is nearer the end: the windows end inside
    // their rows, and the last groups of a row (cells clamped to the last
    // column pair) need no gathers either.
    const uint32_t last_window = width - 16;
    const uint8_t *top[4];
    const uint8_t *below[4];  // the row two below each window's first
    for (int g = 0; g < 4; ++g) {
        // Not clamped to the last pair first: the window's start is before it.
        const uint32_t cell = lookup_x[8 * g] >> 4;
        const uint32_t ix = cell < last_window ? cell : last_window;
        const uint32_t first_y = lookup_y[8 * g];
        const uint32_t last_y = lookup_y[8 * g + 7];
        const uint32_t iy = scalar::warp_cell(first_y < last_y ? first_y : last_y, ymax);
        top[g] = src + static_cast<size_t>(iy) * width + ix;
        below[g] = top[g] + (iy < ymax ? 2 * static_cast<size_t>(width) : width);
    }

    const __m512i x_lo = load64(lookup_x);
    const __m512i x_hi = load64(lookup_x + 16);
    const __m512i y_lo = load64(lookup_y);
    const __m512i y_hi = load64(lookup_y + 16);
    // Cells across are not clamped to the last pair: a cell beyond it (only
    // a caller's table has one; the pack saturates it to at most 65535) lies
    // outside every window, and its block takes the gathers, which clamp it.
    // Only 65535 itself passes, where it is the last pair's cell.
    const __m512i ix = words(_mm512_srli_epi32(x_lo, 4), _mm512_srli_epi32(x_hi, 4));
    const __m512i iy = words(_mm512_min_epu32(_mm512_srli_epi32(y_lo, 4), k.ymax32),
                             _mm512_min_epu32(_mm512_srli_epi32(y_hi, 4), k.ymax32));
    const __m512i fx = words(_mm512_and_si512(x_lo, k.fifteen32), _mm512_and_si512(x_hi, k.fifteen32));
    const __m512i fy = words(_mm512_and_si512(y_lo, k.fifteen32), _mm512_and_si512(y_hi, k.fifteen32));

    // Each lane's window start and the lower row of its first and last cell
    // (the scalar bases above), broadcast over the lane's 16-bit lanes.
    const __m512i first = _mm512_set1_epi16(0x0100);
    const __m512i last = _mm512_set1_epi16(0x0F0E);
    const __m512i base_x = _mm512_min_epu16(_mm512_shuffle_epi8(ix, first), k.last_window);
    const __m512i base_y = _mm512_min_epu16(_mm512_shuffle_epi8(iy, first), _mm512_shuffle_epi8(iy, last));
    const __m512i rel = _mm512_sub_epi16(ix, base_x);
    const __m512i down = _mm512_sub_epi16(iy, base_y);
    const __m512i one = k.one;
    const __mmask32 in_window = _mm512_mask_cmple_epu16_mask(_mm512_cmple_epu16_mask(rel, k.fourteen), down, one);
    if (in_window != 0xFFFFFFFFu) return false;
    const __mmask32 lower = _mm512_cmpeq_epi16_mask(down, one);

    // Byte indices (rel, rel + 1) pick each pixel's pair out of its window.
    const __m512i pick = _mm512_or_si512(rel, _mm512_slli_epi16(_mm512_add_epi16(rel, one), 8));
    const __m512i row0 = _mm512_shuffle_epi8(windows(top, 0), pick);
    const __m512i row1 = _mm512_shuffle_epi8(windows(top, width), pick);
    const __m512i row2 = _mm512_shuffle_epi8(windows(below, 0), pick);
    const __m512i top_pairs = _mm512_mask_mov_epi16(row0, lower, row1);
    const __m512i bottom_pairs = _mm512_mask_mov_epi16(row1, lower, row2);

    const __m512i sixteen = k.sixteen;
    const __m512i wx = _mm512_or_si512(_mm512_sub_epi16(sixteen, fx), _mm512_slli_epi16(fx, 8));
    const __m512i top_row = _mm512_maddubs_epi16(top_pairs, wx);
    const __m512i bottom_row = _mm512_maddubs_epi16(bottom_pairs, wx);
    // top * (16 - fy) + bottom * fy + 128 is below 2^16: exact in 16 bits.
    const __m512i sum = _mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(top_row, _mm512_sub_epi16(sixteen, fy)),
                                                          _mm512_mullo_epi16(bottom_row, fy)),
                                         k.half);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm512_cvtepi16_epi8(_mm512_srli_epi16(sum, 8)));
    return true;
}

// Windows where the table allows them, gathers otherwise.
struct Block {
    static constexpr uint32_t kPixels = 32;
    Plane plane;
    WindowConstants constants;
    uint32_t width, height;
    // The windows keep cells in 16-bit lanes: only while every cell fits.
    bool windowed;
    // Gather offsets are signed 32-bit: larger planes take the plain kernel.
    bool suits() const { return static_cast<uint64_t>(width) * height <= 0x7fffffffu; }
    PARVEX_AVX512 void operator()(const uint32_t *lookup_x, const uint32_t *lookup_y, uint8_t *dst) const {
        if (!windowed || !warp32_windowed(plane.src, width, height - 2, constants, lookup_x, lookup_y, dst)) {
            // The bottom pairs' base (see warp16), formed here: only planes
            // with a pixel pair reach a block.
            const uint8_t *bottom_base = plane.src + (width - 2);
            for (int half = 0; half < 2; ++half) {
                const __m512i pixels = warp16(plane, bottom_base, lookup_x + 16 * half, lookup_y + 16 * half);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16 * half), _mm512_cvtepi32_epi8(pixels));
            }
        }
    }
};

}  // namespace

PARVEX_AVX512 void warp_avx512(const uint8_t *src, uint32_t width, uint32_t height, const uint32_t *lookup_x,
                               const uint32_t *lookup_y, uint8_t *dst) {
    const Plane plane{src, _mm512_set1_epi32(static_cast<int>(width - 2)),
                      _mm512_set1_epi32(static_cast<int>(height - 2)), _mm512_set1_epi32(static_cast<int>(width))};
    loops::warp_plane(src, width, height, lookup_x, lookup_y, dst,
                      Block{plane, window_constants(width, height), width, height,
                            width - 2 <= 0xffffu && height - 2 < 0xffffu});
}

}  // namespace parvex::kernels

#endif  // defined(__x86_64__)
