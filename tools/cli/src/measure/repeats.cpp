#include "measure/repeats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace parvex::cli {

uint32_t horizontal_period(const Gray &view) {
    const uint32_t w = view.width, h = view.height;
    const uint32_t max_lag = std::min<uint32_t>(256, w / 3);
    if (w < 8 || h == 0 || max_lag < 2) return 0;
    const uint32_t rows = std::min<uint32_t>(64, h);
    // Each sampled row without its mean, so that a bright row does not
    // correlate with itself at every lag.
    std::vector<std::vector<double>> sample(rows);
    for (uint32_t k = 0; k < rows; ++k) {
        const uint8_t *p = view.pixels.data() + static_cast<size_t>((2 * k + 1) * h / (2 * rows)) * w;
        double mean = 0;
        for (uint32_t x = 0; x < w; ++x) mean += p[x];
        mean /= w;
        sample[k].resize(w);
        for (uint32_t x = 0; x < w; ++x) sample[k][x] = p[x] - mean;
    }
    bool dipped = false;
    for (uint32_t lag = 1; lag <= max_lag; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (const auto &r : sample)
            for (uint32_t x = 0; x + lag < w; ++x) {
                xy += r[x] * r[x + lag];
                xx += r[x] * r[x];
                yy += r[x + lag] * r[x + lag];
            }
        if (xx <= 0 || yy <= 0) return 0; // flat
        const double c = xy / std::sqrt(xx * yy);
        if (c < 0.25) dipped = true;
        else if (dipped && c >= 0.7 && lag >= 2) return lag;
    }
    return 0;
}

} // namespace parvex::cli

namespace parvex::cli {

namespace {

// The places a corner's twin may have, as the top left corners of their
// squares, and the sums of the corner's own square.
struct TwinSearch {
    int side = 0, n = 0;
    int u0 = 0, v0 = 0, u1 = 0, v1 = 0; // places u0 .. u1, v0 .. v1 (inclusive)
    int su = 0, sv = 0;                 // the corner's own square
    int64_t sum = 0, sum2 = 0, spread = 0; // sum, sum of squares, n sum2 - sum^2

    TwinSearch(const cv::Mat &view, int x, int y, const TwinTest &t) : side(2 * t.half + 1), n(side * side) {
        su = x - t.half;
        sv = y - t.half;
        u0 = std::max(0, su - t.reach);
        v0 = std::max(0, sv - t.reach);
        u1 = std::min(view.cols - side, su + t.reach);
        v1 = std::min(view.rows - side, sv + t.reach);
        for (int r = 0; r < side; ++r) {
            const uint8_t *p = view.ptr<uint8_t>(sv + r) + su;
            for (int c = 0; c < side; ++c) {
                sum += p[c];
                sum2 += int64_t{p[c]} * p[c];
            }
        }
        spread = int64_t{n} * sum2 - sum * sum;
    }
    bool near_self(int u, int v, int gap) const { return std::abs(u - su) <= gap && std::abs(v - sv) <= gap; }
    // The correlation with the place at u, v, from its sums and the sum of
    // products, exactly: zero for a flat place.
    double correlation(int64_t s, int64_t s2, int64_t product) const {
        const int64_t place_spread = int64_t{n} * s2 - s * s;
        if (place_spread <= 0) return 0;
        const double num = static_cast<double>(int64_t{n} * product - sum * s);
        return num / std::sqrt(static_cast<double>(spread) * static_cast<double>(place_spread));
    }
    int64_t product(const cv::Mat &view, int u, int v) const {
        int64_t p = 0;
        for (int r = 0; r < side; ++r) {
            const uint8_t *a = view.ptr<uint8_t>(sv + r) + su;
            const uint8_t *b = view.ptr<uint8_t>(v + r) + u;
            int32_t row = 0;
            for (int c = 0; c < side; ++c) row += int32_t{a[c]} * b[c];
            p += row;
        }
        return p;
    }
};

} // namespace

bool has_twin_plain(const cv::Mat &view, int x, int y, const TwinTest &t) {
    const TwinSearch s(view, x, y, t);
    if (s.spread == 0) return true;
    for (int v = s.v0; v <= s.v1; ++v)
        for (int u = s.u0; u <= s.u1; ++u) {
            if (s.near_self(u, v, t.gap)) continue;
            int64_t sum = 0, sum2 = 0;
            for (int r = 0; r < s.side; ++r) {
                const uint8_t *b = view.ptr<uint8_t>(v + r) + u;
                for (int c = 0; c < s.side; ++c) {
                    sum += b[c];
                    sum2 += int64_t{b[c]} * b[c];
                }
            }
            if (s.correlation(sum, sum2, s.product(view, u, v)) >= t.correlation) return true;
        }
    return false;
}

// Most places differ from the corner at a glance: with both squares made
// zero-mean and of unit size, the sum of squared differences over any of
// their rows is at most the whole one, 2 - 2 correlation. The corner's two
// rows of most energy (the most telling) are compared at every place of a
// row of places at once, eight at a time; the few places they leave are
// compared row by row until they pass that bound, with a margin far above
// the rounding of the floats; the places left after every row get the
// exact sums.
bool has_twin(const cv::Mat &view, int x, int y, const TwinTest &t) {
    const TwinSearch s(view, x, y, t);
    if (s.spread == 0) return true;
    const int side = s.side, n = s.n;
    if (s.u1 < s.u0 || s.v1 < s.v0) return false;
    const int places = s.u1 - s.u0 + 1, w = places + side - 1, h = s.v1 - s.v0 + side;
    constexpr int kLanes = 4;
    typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
    const int padded = (places + kLanes - 1) / kLanes * kLanes;
    const size_t stride = static_cast<size_t>(padded + side);
    // The region as n times its values in floats (whole numbers, exact;
    // padded with zeros on the right), and the sums
    // and sums of squares of its squares from integral images.
    std::vector<float> F(stride * static_cast<size_t>(h), 0.0f);
    std::vector<int64_t> I(static_cast<size_t>(w + 1) * (h + 1), 0), I2(I.size(), 0);
    for (int r = 0; r < h; ++r) {
        const uint8_t *p = view.ptr<uint8_t>(s.v0 + r) + s.u0;
        float *f = F.data() + static_cast<size_t>(r) * stride;
        int64_t row = 0, row2 = 0;
        for (int c = 0; c < w; ++c) {
            f[c] = static_cast<float>(n * p[c]);
            row += p[c];
            row2 += int64_t{p[c]} * p[c];
            const size_t at = static_cast<size_t>(r + 1) * (w + 1) + static_cast<size_t>(c + 1);
            I[at] = I[at - static_cast<size_t>(w + 1)] + row;
            I2[at] = I2[at - static_cast<size_t>(w + 1)] + row2;
        }
    }
    auto box = [&](const std::vector<int64_t> &S, int u, int v) {
        const size_t W = static_cast<size_t>(w + 1);
        const size_t a = static_cast<size_t>(v) * W + static_cast<size_t>(u), b = a + static_cast<size_t>(side);
        const size_t c = a + static_cast<size_t>(side) * W, d = c + static_cast<size_t>(side);
        return S[d] - S[b] - S[c] + S[a];
    };
    // The corner, zero-mean and of unit size, and its rows by energy.
    std::vector<float> corner(static_cast<size_t>(n));
    std::vector<std::pair<float, int>> rows(static_cast<size_t>(side));
    const double scale = 1.0 / std::sqrt(static_cast<double>(n) * static_cast<double>(s.spread));
    for (int r = 0; r < side; ++r) {
        const uint8_t *p = view.ptr<uint8_t>(s.sv + r) + s.su;
        double energy = 0;
        for (int c = 0; c < side; ++c) {
            const double value = static_cast<double>(int64_t{n} * p[c] - s.sum) * scale;
            corner[static_cast<size_t>(r * side + c)] = static_cast<float>(value);
            energy += value * value;
        }
        rows[static_cast<size_t>(r)] = {static_cast<float>(energy), r};
    }
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    const int dense = std::min(side, 2);
    const float limit = static_cast<float>(2.0 - 2.0 * t.correlation + 1e-3);
    // A place's values in the corner's terms: n x - sum (exact) times the
    // inverse of the place's size, so that every rounding is of a value
    // below 1 and the margin holds for any place, however faint.
    std::vector<float> inverse(static_cast<size_t>(padded), 0.0f), mean(inverse.size(), 0.0f), apart(inverse.size());
    std::vector<int64_t> sums(inverse.size(), 0), sums2(inverse.size(), 0);
    for (int v = s.v0; v <= s.v1; ++v) {
        const int rv = v - s.v0;
        for (int k = 0; k < places; ++k) {
            const int64_t sum = box(I, k, rv), sum2 = box(I2, k, rv);
            const int64_t place_spread = int64_t{n} * sum2 - sum * sum;
            sums[static_cast<size_t>(k)] = sum;
            sums2[static_cast<size_t>(k)] = sum2;
            // A flat place correlates with nothing (its inverse stays 0).
            inverse[static_cast<size_t>(k)] =
                place_spread > 0 ? 1.0f / std::sqrt(static_cast<float>(int64_t{n} * place_spread)) : 0.0f;
            mean[static_cast<size_t>(k)] = static_cast<float>(sum);
        }
        for (int k = 0; k < padded; k += kLanes) {
            Lanes a, b, total = {};
            std::memcpy(&a, inverse.data() + k, sizeof a);
            std::memcpy(&b, mean.data() + k, sizeof b);
            for (int j = 0; j < dense; ++j) {
                const int r = rows[static_cast<size_t>(j)].second;
                const float *f = F.data() + static_cast<size_t>(rv + r) * stride + static_cast<size_t>(k);
                const float *c = corner.data() + static_cast<size_t>(r * side);
                for (int i = 0; i < side; ++i) {
                    Lanes value;
                    std::memcpy(&value, f + i, sizeof value);
                    const Lanes d = c[i] - (value - b) * a;
                    total += d * d;
                }
            }
            std::memcpy(apart.data() + k, &total, sizeof total);
        }
        for (int k = 0; k < places; ++k) {
            const int u = s.u0 + k;
            float gone = apart[static_cast<size_t>(k)];
            if (gone > limit || inverse[static_cast<size_t>(k)] == 0.0f || s.near_self(u, v, t.gap)) continue;
            const float a = inverse[static_cast<size_t>(k)], b = mean[static_cast<size_t>(k)];
            bool out = false;
            for (int j = dense; j < side && !out; ++j) {
                const int r = rows[static_cast<size_t>(j)].second;
                const float *f = F.data() + static_cast<size_t>(rv + r) * stride + static_cast<size_t>(k);
                const float *c = corner.data() + static_cast<size_t>(r * side);
                for (int i = 0; i < side; ++i) {
                    const float d = c[i] - (f[i] - b) * a;
                    gone += d * d;
                }
                out = gone > limit;
            }
            if (out) continue;
            if (s.correlation(sums[static_cast<size_t>(k)], sums2[static_cast<size_t>(k)], s.product(view, u, v)) >=
                t.correlation)
                return true;
        }
    }
    return false;
}

} // namespace parvex::cli
