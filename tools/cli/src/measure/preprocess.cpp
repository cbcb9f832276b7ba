#include "measure/preprocess.h"
#include "input/gray_mat.h"
#include "measure/workers.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace parvex::cli {

Gray equalize_contrast(const Gray &image) {
    Gray out(image.width, image.height);
    if (image.width == 0 || image.height == 0) return out;
    const cv::Mat in = mat_view(image);
    cv::Mat result = mat_view(out);
    cv::createCLAHE(2.0, cv::Size(8, 8))->apply(in, result);
    if (result.data != out.pixels.data()) result.copyTo(mat_view(out));
    return out;
}

namespace {

using Counts = std::array<uint64_t, 256>;

// The grey levels of rows y0 .. y1 - 1 of the middle 80 % of the columns,
// counted.
Counts count_levels(const Gray &g, uint32_t y0, uint32_t y1) {
    // Four counts, one for each pixel of a group of four, so that runs of one
    // grey level do not wait on their own increments; summed after.
    std::array<std::array<uint32_t, 256>, 4> part{};
    const uint32_t x0 = g.width / 10, x1 = g.width - g.width / 10;
    for (uint32_t y = y0; y < y1; ++y) {
        const uint8_t *row = g.pixels.data() + static_cast<size_t>(y) * g.width;
        uint32_t x = x0;
        for (; x + 4 <= x1; x += 4) {
            ++part[0][row[x]];
            ++part[1][row[x + 1]];
            ++part[2][row[x + 2]];
            ++part[3][row[x + 3]];
        }
        for (; x < x1; ++x) ++part[0][row[x]];
    }
    Counts hist{};
    for (size_t v = 0; v < hist.size(); ++v)
        hist[v] = uint64_t{part[0][v]} + part[1][v] + part[2][v] + part[3][v];
    return hist;
}

// The grey levels at 5, 10, .. 95 % of the counts.
std::array<double, 19> quantiles(const Counts &hist) {
    uint64_t total = 0;
    for (uint64_t h : hist) total += h;
    std::array<double, 19> q{};
    uint64_t seen = 0;
    size_t v = 0;
    for (size_t i = 0; i < q.size(); ++i) {
        const uint64_t want = total * (i + 1) / 20; // (i + 1) x 5 %
        while (v < 255 && seen + hist[v] <= want) seen += hist[v++];
        q[i] = static_cast<double>(v);
    }
    return q;
}

} // namespace

Brightness measure_brightness(const Gray &left, const Gray &right) {
    Brightness b;
    if (left.width < 10 || left.height == 0 || right.width != left.width || right.height != left.height) return b;
    // Each view's counts in bands of rows, a core each, summed after (the
    // views' 2^30 pixels at most fit a band's 32-bit counts).
    constexpr uint32_t kBands = 4;
    std::array<Counts, 2 * kBands> bands{};
    for_each_part(bands.size(), [&](size_t i) {
        const Gray &g = i < kBands ? left : right;
        const uint64_t band = i % kBands;
        bands[i] = count_levels(g, static_cast<uint32_t>(g.height * band / kBands),
                                static_cast<uint32_t>(g.height * (band + 1) / kBands));
    });
    Counts left_counts{}, right_counts{};
    for (size_t i = 0; i < bands.size(); ++i)
        for (size_t v = 0; v < 256; ++v) (i < kBands ? left_counts : right_counts)[v] += bands[i][v];
    const std::array<double, 19> l = quantiles(left_counts), r = quantiles(right_counts);
    double ml = 0, mr = 0;
    for (size_t i = 0; i < l.size(); ++i) {
        ml += l[i];
        mr += r[i];
    }
    ml /= static_cast<double>(l.size());
    mr /= static_cast<double>(r.size());
    double sll = 0, slr = 0;
    for (size_t i = 0; i < l.size(); ++i) {
        sll += (l[i] - ml) * (l[i] - ml);
        slr += (l[i] - ml) * (r[i] - mr);
    }
    // A flat view (every quantile the same) tells nothing about a gain.
    if (sll < 1.0) return b;
    b.gain = slr / sll;
    b.offset = mr - b.gain * ml;
    if (!(b.gain > 0.05 && b.gain < 20)) return b;
    b.measured = true;
    b.deviation = std::max(std::fabs((b.gain - 1) * l.front() + b.offset), std::fabs((b.gain - 1) * l.back() + b.offset));
    return b;
}

Gray match_brightness(const Gray &right, const Brightness &b) {
    std::array<uint8_t, 256> lut{};
    for (int v = 0; v < 256; ++v)
        lut[static_cast<size_t>(v)] =
            static_cast<uint8_t>(std::clamp(std::lround((v - b.offset) / b.gain), 0L, 255L));
    Gray out(right.width, right.height);
    for (size_t i = 0; i < right.pixels.size(); ++i) out.pixels[i] = lut[right.pixels[i]];
    return out;
}

} // namespace parvex::cli
