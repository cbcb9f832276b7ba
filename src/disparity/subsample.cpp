// Vertical subsampling by 2 of an input plane into a packed analysis plane.
#include <cstddef>
#include <cstdint>

#include "disparity/stages.h"
#include "kernels/kernels.h"
#include "kernels/table.h"
#include "os/log.h"
#include "parvex.h"

namespace parvex::disparity {

s3d_status_t subsample_image(const uint8_t *src, uint8_t *dst, uint32_t src_width,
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
    kernels::table().subsample_rows(src, src_stride, dst, dst_width, dst_height);
    return S3D_SUCCESS;
}

}  // namespace parvex::disparity

extern "C" {

s3d_status_t s3d_subsample_image(const uint8_t *src, uint8_t *dst, uint32_t src_width,
                                 uint32_t src_height, uint32_t src_stride, uint32_t dst_width,
                                 uint32_t dst_height) {
    return parvex::disparity::subsample_image(src, dst, src_width, src_height, src_stride,
                                              dst_width, dst_height);
}

}  // extern "C"
