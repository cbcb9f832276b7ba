/*
 * Converts planar pictures to luma and to interleaved BGR, and makes new pictures of the same form
 * as a given one. luma_of sizes a Gray and hands it to luma_into, which picks a path by the
 * picture's kind: video-range YUV goes through expand_video_range, RGB through luma601, and the
 * rest is a plain copy. expand_video_range works on blocks of 16 samples where SSE2 is there and
 * leaves the tail to the full_range_luma table, so the two must agree on every value.
 */
#include "input/picture.h"

extern "C" {
#include <libswscale/swscale.h>
}

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>
#include <new>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace parvex::cli {

uint8_t full_range_luma(uint8_t y) {
    // Filled on the first call; C++ makes other threads wait until that is done, so they share one
    // table.
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> t{};
        for (int v = 0; v < 256; ++v) {
            // round((v - 16) * 255 / 219) in integers, clamped to 0 .. 255.
            const int n = (v - 16) * 255;
            // Division truncates towards zero, so a negative n is negated first to round to
            // nearest too. Y = 17 gives (510 + 219) / 438 = 1; Y = 0 gives -19, which the clamp
            // turns into 0.
            const int r = n >= 0 ? (2 * n + 219) / 438 : -((-2 * n + 219) / 438);
            t[static_cast<size_t>(v)] = static_cast<uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
        }
        return t;
    }();
    return table[y];
}

void expand_video_range(const uint8_t *in, uint8_t *out, size_t n) {
    size_t x = 0;
#if defined(__SSE2__)
    // round((Y - 16) * 255 / 219) = floor(((Y - 16) * 255 + 109) / 219) for Y
    // in 16 .. 235, the quotient by a multiply-high: exact for every Y (the
    // test compares all 256 with the table).
    const __m128i zero = _mm_setzero_si128(), lo = _mm_set1_epi16(16), hi = _mm_set1_epi16(235),
                  scale = _mm_set1_epi16(255), bias = _mm_set1_epi16(109 - 16 * 255),
                  reciprocal = _mm_set1_epi16(1197);
    for (; x + 16 <= n; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x));
        // The lower bound matters: Y = 0 would otherwise become -3971, which the unsigned multiply
        // reads as 61565 and the pack saturates to 255, white in place of black.
        __m128i a = _mm_min_epi16(_mm_max_epi16(_mm_unpacklo_epi8(v, zero), lo), hi);
        __m128i b = _mm_min_epi16(_mm_max_epi16(_mm_unpackhi_epi8(v, zero), lo), hi);
        // (Y - 16) * 255 + 109 is at most 55954: its low 16 bits are the number.
        a = _mm_add_epi16(_mm_mullo_epi16(a, scale), bias);
        b = _mm_add_epi16(_mm_mullo_epi16(b, scale), bias);
        // The high half drops 16 bits and the shift 2 more, so this multiplies by 1197 / 262144, a
        // hair under 1 / 219. Y = 235 gives 55954 * 1197 >> 16 = 1021, and 1021 >> 2 = 255.
        a = _mm_srli_epi16(_mm_mulhi_epu16(a, reciprocal), 2);
        b = _mm_srli_epi16(_mm_mulhi_epu16(b, reciprocal), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(a, b));
    }
#endif
    for (; x < n; ++x) out[x] = full_range_luma(in[x]);
}

Picture Picture::clone() const {
    // This copies cv::Mat headers that still share pixels; the loop then gives the planes in use
    // buffers of their own.
    Picture p = *this;
    for (int i = 0; i < count(); ++i) p.planes[i] = planes[i].clone();
    return p;
}

Picture Picture::like(uint32_t width, uint32_t height) const {
    Picture p = *this;
    // The copied headers still point at this picture's pixels, and create() keeps a buffer that
    // already fits. Without the release, a result of the same size would share memory with the
    // original.
    for (int i = 0; i < 3; ++i) p.planes[i].release();
    for (int i = 0; i < count(); ++i) {
        // Rounds up: width 5 with shift 1 gives (5 + 2 - 1) >> 1 = 3 columns. The new samples are
        // not initialised, so the caller must fill them.
        const int w = static_cast<int>((width + (1u << plane_shift_x(i)) - 1) >> plane_shift_x(i));
        const int h = static_cast<int>((height + (1u << plane_shift_y(i)) - 1) >> plane_shift_y(i));
        p.planes[i].create(h, w, CV_8UC1);
    }
    return p;
}

cv::Mat bgr_of(const Picture &p) {
    cv::Mat out(p.planes[0].rows, p.planes[0].cols, CV_8UC3);
    if (p.kind == Picture::Kind::gray) {
        const cv::Mat planes[3] = {p.planes[0], p.planes[0], p.planes[0]};
        cv::merge(planes, 3, out);
        return out;
    }
    if (p.kind == Picture::Kind::rgb) {
        const cv::Mat planes[3] = {p.planes[1], p.planes[0], p.planes[2]}; // B, G, R
        cv::merge(planes, 3, out);
        return out;
    }
    AVPixelFormat f = AV_PIX_FMT_YUV444P;
    const int sx = p.shift_x, sy = p.shift_y;
    if (sx == 1 && sy == 1) f = AV_PIX_FMT_YUV420P;
    else if (sx == 1 && sy == 0) f = AV_PIX_FMT_YUV422P;
    else if (sx == 0 && sy == 1) f = AV_PIX_FMT_YUV440P;
    else if (sx == 2 && sy == 0) f = AV_PIX_FMT_YUV411P;
    else if (sx == 2 && sy == 2) f = AV_PIX_FMT_YUV410P;
    SwsContext *sws = sws_getContext(out.cols, out.rows, f, out.cols, out.rows, AV_PIX_FMT_BGR24,
                                     SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    if (!sws) throw std::bad_alloc();
    const int *coefficients = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(sws, coefficients, p.full_range ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    const uint8_t *src[4] = {p.planes[0].data, p.planes[1].data, p.planes[2].data, nullptr};
    const int stride[4] = {static_cast<int>(p.planes[0].step[0]), static_cast<int>(p.planes[1].step[0]),
                           static_cast<int>(p.planes[2].step[0]), 0};
    uint8_t *dst[4] = {out.data, nullptr, nullptr, nullptr};
    const int dst_stride[4] = {static_cast<int>(out.step[0]), 0, 0, 0};
    sws_scale(sws, src, stride, 0, out.rows, dst, dst_stride);
    sws_freeContext(sws);
    return out;
}

void luma_into(const Picture &p, uint32_t x0, uint32_t y0, Gray &out) {
    // The caller sets out.width and out.height beforehand; they choose the size of the region,
    // which must lie inside the picture.
    if (out.pixels.size() != static_cast<size_t>(out.width) * out.height)
        out.pixels.assign(static_cast<size_t>(out.width) * out.height, 0);
    const cv::Rect part(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(out.width),
                        static_cast<int>(out.height));
    cv::Mat dst(static_cast<int>(out.height), static_cast<int>(out.width), CV_8UC1, out.pixels.data());
    if (p.kind == Picture::Kind::yuv && !p.full_range) {
        for (uint32_t y = 0; y < out.height; ++y)
            expand_video_range(p.planes[0].ptr<uint8_t>(static_cast<int>(y0 + y)) + x0,
                               out.pixels.data() + static_cast<size_t>(y) * out.width, out.width);
        return;
    }
    if (p.kind != Picture::Kind::rgb) {
        // dst wraps out.pixels with the region's size and type, so copyTo writes there instead of
        // allocating.
        p.planes[0](part).copyTo(dst);
        return;
    }
    for (uint32_t y = 0; y < out.height; ++y) {
        uint8_t *o = out.pixels.data() + static_cast<size_t>(y) * out.width;
        const uint8_t *g = p.planes[0].ptr<uint8_t>(static_cast<int>(y0 + y)) + x0;
        const uint8_t *b = p.planes[1].ptr<uint8_t>(static_cast<int>(y0 + y)) + x0;
        const uint8_t *r = p.planes[2].ptr<uint8_t>(static_cast<int>(y0 + y)) + x0;
        for (uint32_t x = 0; x < out.width; ++x) o[x] = luma601(r[x], g[x], b[x]);
    }
}

Gray luma_of(const Picture &p) {
    Gray out;
    out.width = p.width();
    out.height = p.height();
    luma_into(p, 0, 0, out);
    return out;
}

} // namespace parvex::cli
