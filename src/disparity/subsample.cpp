// Vertical subsampling by 2 of an input plane into a packed analysis plane.
#include <cstddef>
#include <cstdint>

#include "common/dispatch.h"
#include "disparity/kernels.h"
#include "os/log.h"
#include "parvex.h"

namespace parvex::disparity {

void subsample_rows_c(const uint8_t *src, uint32_t src_stride, uint8_t *dst, uint32_t dst_width,
                      uint32_t dst_height) {
    // Offsets are formed in size_t: a caller's stride times the row number
    // can exceed 32 bits for large strides.
    for (uint32_t y = 0; y < dst_height; ++y) {
        const uint8_t *top = src + static_cast<size_t>(2 * static_cast<size_t>(y)) * src_stride;
        const uint8_t *bottom = top + src_stride;
        uint8_t *out = dst + static_cast<size_t>(y) * dst_width;
        for (uint32_t x = 0; x < dst_width; ++x) {
            out[x] = static_cast<uint8_t>((top[x] + bottom[x]) >> 1);  // rounds down
        }
    }
}

}  // namespace parvex::disparity

extern "C" {

s3d_status_t s3d_subsample_image(const uint8_t *src, uint8_t *dst, uint32_t src_width,
                                 uint32_t src_height, uint32_t src_stride, uint32_t dst_width,
                                 uint32_t dst_height) {
    // Only halving the height is supported; equal widths accept any height.
    const bool size_refused = src_width != dst_width && 2u * dst_height != src_height;
    // A call that passes the test above may still ask for rows or columns the
    // source does not have (for instance equal widths and too many rows):
    // refuse it the same way rather than read past the source.
    const bool beyond_source = 2 * static_cast<uint64_t>(dst_height) > src_height ||
                               dst_width > src_width;
    if (size_refused || beyond_source) {
        PARVEX_LOG("Only vertical subsampling by 2 supported\n");
        PARVEX_LOG("srcWidth %d srcHeight %d destWidth %d destHeight %d\n",
                   static_cast<int>(src_width), static_cast<int>(src_height),
                   static_cast<int>(dst_width), static_cast<int>(dst_height));
        return S3D_ERROR_GENERAL;
    }
    parvex::kernels().subsample_rows(src, src_stride, dst, dst_width, dst_height);
    return S3D_SUCCESS;
}

}  // extern "C"
