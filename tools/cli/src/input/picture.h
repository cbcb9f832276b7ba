// A colour frame as video codecs hold it: 8-bit planes, either luma and two
// chroma planes (subsampled by 2^shift_x across and 2^shift_y down), planar
// RGB (in the order green, blue, red) or luma alone. Video frames are
// decoded, cut into views, warped and encoded in this form, plane by plane,
// without a round trip through interleaved RGB.
#pragma once

#include "input/image.h"

#include <opencv2/core.hpp>

#include <cstdint>

namespace parvex::cli {

struct Picture {
    enum class Kind { yuv, rgb, gray };
    Kind kind = Kind::gray;
    bool full_range = false; // YUV: luma 0 .. 255 rather than video range 16 .. 235
    int shift_x = 0, shift_y = 0;
    cv::Mat planes[3]; // CV_8UC1 each; views of a decoded frame or matrices of their own

    int count() const { return kind == Kind::gray ? 1 : 3; }
    uint32_t width() const { return static_cast<uint32_t>(planes[0].cols); }
    uint32_t height() const { return static_cast<uint32_t>(planes[0].rows); }
    // The subsampling of plane `p` (0 for the first plane and for RGB).
    int plane_shift_x(int p) const { return kind == Kind::yuv && p > 0 ? shift_x : 0; }
    int plane_shift_y(int p) const { return kind == Kind::yuv && p > 0 ? shift_y : 0; }
    // The value of black in plane `p`.
    uint8_t black(int p) const {
        if (kind != Kind::yuv) return 0;
        return p > 0 ? 128 : full_range ? 0 : 16;
    }
    // A picture of the same form whose planes are copies of their own.
    Picture clone() const;
    // The same form with new planes of `width` x `height` luma samples
    // (rounded up for the chroma planes).
    Picture like(uint32_t width, uint32_t height) const;
};

// The picture's luma for the analysis. YUV: the luma plane, video range
// (16 .. 235) stretched to 0 .. 255 by a table, round((Y - 16) * 255 / 219)
// clamped; full range copied. RGB: the image files' BT.601 weights, so that
// it equals the luma of a PNG of the same pixels. Grey: copied.
Gray luma_of(const Picture &picture);
// The same luma for the part of the picture at column x0, row y0 of
// `out`'s size, into `out` (its memory reused when it has that size).
void luma_into(const Picture &picture, uint32_t x0, uint32_t y0, Gray &out);

// The picture as interleaved 8-bit BGR (converted by libswscale with the
// picture's range), for what wants colour in that form.
cv::Mat bgr_of(const Picture &picture);

// The table of video-range luma to full range.
uint8_t full_range_luma(uint8_t y);
// The same table over n samples (vectorised where the processor has SSE2;
// the same bytes as the table's).
void expand_video_range(const uint8_t *in, uint8_t *out, size_t n);

} // namespace parvex::cli
