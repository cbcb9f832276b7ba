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

namespace {

// The sum of squared differences of the 7 x 7 blocks centred on (xa, y) of
// `a` and (xb, y) of `b`.
int64_t block_ssd(const Gray &a, uint32_t xa, const Gray &b, uint32_t xb, uint32_t y) {
    int64_t cost = 0;
    for (uint32_t dy = 0; dy < 7; ++dy) {
        const uint8_t *p = &a.pixels[static_cast<size_t>(y + dy - 3) * a.width + xa - 3];
        const uint8_t *q = &b.pixels[static_cast<size_t>(y + dy - 3) * b.width + xb - 3];
        for (uint32_t dx = 0; dx < 7; ++dx) {
            const int64_t e = int64_t{p[dx]} - q[dx];
            cost += e * e;
        }
    }
    return cost;
}

// A block's own variation: the sum of its squared deviations from its mean.
int64_t block_energy(const Gray &a, uint32_t x, uint32_t y) {
    int64_t sum = 0, squares = 0;
    for (uint32_t dy = 0; dy < 7; ++dy)
        for (uint32_t dx = 0; dx < 7; ++dx) {
            const int64_t v = a.pixels[static_cast<size_t>(y + dy - 3) * a.width + x + dx - 3];
            sum += v;
            squares += v * v;
        }
    return squares - sum * sum / 49;
}

// A sampled block: an edge of at least this many grey levels across 2 px,
// with at least this much variation (a standard deviation of 10 levels).
constexpr int kSampleStep = 40;
constexpr int64_t kSampleEnergy = 49 * 100;
constexpr uint32_t kMaxLag = 64;

} // namespace

RepeatedRegion repeated_region(const Gray &left, const Gray &right) {
    RepeatedRegion out;
    const uint32_t W = left.width, H = left.height;
    if (W < 32 || H < 16 || right.width != W || right.height != H) return out;
    const uint32_t max_lag = std::min<uint32_t>(kMaxLag, (W - 8) / 4);
    if (max_lag < 2) return out;
    struct Sample {
        uint32_t x, y, lag;
    };
    std::vector<Sample> repeating;
    std::vector<uint32_t> by_lag(max_lag + 2, 0);
    // How far the blocks `lag` and 2 x `lag` px to the right of (x, y), or
    // else those to its left (at a pattern's right end), are from it, when
    // both are within `bound` (else INT64_MAX).
    auto cost_at = [&](uint32_t x, uint32_t y, uint32_t lag, int64_t bound) {
        int64_t cost = INT64_MAX;
        for (const bool to_right : {true, false}) {
            if (to_right ? x + 3 + 2 * lag >= W : x < 3 + 2 * lag) continue;
            const uint32_t x1 = to_right ? x + lag : x - lag, x2 = to_right ? x + 2 * lag : x - 2 * lag;
            const int64_t one = block_ssd(left, x, left, x1, y);
            if (one > bound) continue;
            const int64_t two = block_ssd(left, x, left, x2, y);
            if (two <= bound) cost = std::min(cost, std::max(one, two));
        }
        return cost;
    };
    // At most 64 rows, and on each edge pixels (the first of a run of them)
    // at least 1/32 of the width apart: a sample of the view's edges.
    const uint32_t row_step = std::max<uint32_t>(4, H / 64), spacing = std::max<uint32_t>(4, W / 32);
    for (uint32_t y = 3; y + 3 < H; y += row_step) {
        const uint8_t *row = &left.pixels[static_cast<size_t>(y) * W];
        bool in_edge = false;
        uint32_t next = 3;
        for (uint32_t x = 3; x + 3 < W; ++x) {
            const bool edge = std::abs(int{row[x + 1]} - int{row[x - 1]}) >= kSampleStep;
            if (!edge || in_edge || x < next) {
                in_edge = edge;
                continue;
            }
            in_edge = true;
            next = x + spacing;
            const int64_t energy = block_energy(left, x, y);
            if (energy < kSampleEnergy) continue;
            ++out.sampled;
            const int64_t bound = energy / 10;
            for (uint32_t lag = 2; lag <= max_lag; ++lag) {
                int64_t cost = cost_at(x, y, lag, bound);
                if (cost == INT64_MAX) continue;
                // The first lag close enough, moved on to where the blocks
                // are closest (a period need not be a whole number of pixels).
                while (lag < max_lag) {
                    const int64_t further = cost_at(x, y, lag + 1, cost);
                    if (further >= cost) break;
                    cost = further;
                    ++lag;
                }
                repeating.push_back({x, y, lag});
                ++by_lag[lag];
                break;
            }
        }
    }
    uint32_t period = 0, best = 0;
    for (uint32_t lag = 2; lag <= max_lag; ++lag) {
        const uint32_t near = by_lag[lag - 1] + by_lag[lag] + by_lag[lag + 1];
        if (near > best || (near == best && period && by_lag[lag] > by_lag[period])) {
            best = near;
            period = lag;
        }
    }
    if (best < kRepeatedMin || best < kRepeatedShare * out.sampled) return out;
    out.period = period;
    out.blocks = best;
    // Where they lie, and their disparity in one period's range of candidates.
    std::vector<uint32_t> votes(period, 0);
    bool first = true;
    for (const Sample &s : repeating) {
        if (s.lag + 1 < period || s.lag > period + 1) continue;
        if (first) {
            out.first_col = out.last_col = s.x;
            out.first_row = out.last_row = s.y;
            first = false;
        }
        out.first_col = std::min(out.first_col, s.x);
        out.last_col = std::max(out.last_col, s.x);
        out.first_row = std::min(out.first_row, s.y);
        out.last_row = std::max(out.last_row, s.y);
        if (s.x < period + 2) continue; // its candidates would leave the view
        int64_t least = INT64_MAX;
        uint32_t at = 0;
        for (uint32_t k = 0; k < period; ++k) {
            const int64_t cost = block_ssd(left, s.x, right, s.x - k, s.y);
            if (cost < least) {
                least = cost;
                at = k;
            }
        }
        ++votes[at];
    }
    // The commonest, when it holds half the votes.
    uint32_t total = 0, top = 0, at = 0;
    for (uint32_t k = 0; k < period; ++k) {
        total += votes[k];
        if (votes[k] > top) {
            top = votes[k];
            at = k;
        }
    }
    if (total > 0 && 2 * top >= total) {
        out.offset = -static_cast<int32_t>(at);
        out.offset_known = true;
    }
    return out;
}

} // namespace parvex::cli
