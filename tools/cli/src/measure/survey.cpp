#include "measure/survey.h"

#include "calib/calibration.h"
#include "input/gray_mat.h"
#include "measure/workers.h"

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>
#include <cstdlib>

namespace parvex::cli {

namespace {

// Rows a feature may move between the views and still count as on its row:
// the planes are rectified, but a feature's position is measured on its
// pyramid level.
constexpr double kRowTolerance = 2.0;
// Best Hamming distance over second best along the row above which a match
// is ambiguous (repeated texture).
constexpr double kRatio = 0.75;
// Hamming distance (of 256 bits) above which two features are not the same.
constexpr int kMaxDistance = 50;

int hamming(const cv::Mat &a, int i, const cv::Mat &b, int j) {
    const auto *p = a.ptr<uint64_t>(i);
    const auto *q = b.ptr<uint64_t>(j);
    int d = 0;
    for (int k = 0; k < a.cols / 8; ++k) d += static_cast<int>(std::bitset<64>(p[k] ^ q[k]).count());
    return d;
}

// Disparities of corner features matched between the views along rows,
// inside the window of the left view and anywhere on the right one; a match
// must be unambiguous along its row and mutual.
std::vector<double> feature_disparities(const Gray &left, const Gray &right, const s3d_analysis_window_t &win) {
    const int features = static_cast<int>(std::clamp<uint64_t>(uint64_t{left.width} * left.height / 150, 500, 4000));
    auto orb = [&] { return cv::ORB::create(features, 1.2f, 4, 15, 0, 2, cv::ORB::HARRIS_SCORE, 15, 10); };
    cv::Mat mask = cv::Mat::zeros(static_cast<int>(left.height), static_cast<int>(left.width), CV_8U);
    mask(cv::Rect(static_cast<int>(win.x), static_cast<int>(win.y), static_cast<int>(win.width),
                  static_cast<int>(win.height)))
        .setTo(255);
    std::vector<cv::KeyPoint> kl, kr;
    cv::Mat dl, dr;
    // Each view's features on a core of its own.
    both([&] { orb()->detectAndCompute(mat_view(left), mask, kl, dl); },
         [&] { orb()->detectAndCompute(mat_view(right), cv::noArray(), kr, dr); });
    if (kl.empty() || kr.empty() || dl.cols % 8 != 0) return {};

    // Right features by row, so that each left one meets only its own rows.
    std::vector<int> order(kr.size());
    for (size_t j = 0; j < order.size(); ++j) order[j] = static_cast<int>(j);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return kr[static_cast<size_t>(a)].pt.y < kr[static_cast<size_t>(b)].pt.y; });
    std::vector<float> rows(order.size());
    for (size_t j = 0; j < order.size(); ++j) rows[j] = kr[static_cast<size_t>(order[j])].pt.y;

    auto best_along_row = [&](const cv::Mat &from, int i, float y, const cv::Mat &to, auto candidates, int &second) {
        int best = -1, best_d = 1 << 30;
        second = 1 << 30;
        candidates([&](int j) {
            const int d = hamming(from, i, to, j);
            if (d < best_d) {
                second = best_d;
                best_d = d;
                best = j;
            } else if (d < second) {
                second = d;
            }
        });
        (void)y;
        return std::make_pair(best, best_d);
    };
    auto right_near = [&](float y) {
        return [&, y](auto visit) {
            auto lo = std::lower_bound(rows.begin(), rows.end(), y - static_cast<float>(kRowTolerance));
            for (auto it = lo; it != rows.end() && *it <= y + static_cast<float>(kRowTolerance); ++it)
                visit(order[static_cast<size_t>(it - rows.begin())]);
        };
    };

    // And the left ones by row, for the way back.
    std::vector<size_t> left_order(kl.size());
    for (size_t k = 0; k < left_order.size(); ++k) left_order[k] = k;
    std::sort(left_order.begin(), left_order.end(), [&](size_t a, size_t b) { return kl[a].pt.y < kl[b].pt.y; });
    std::vector<float> left_rows(left_order.size());
    for (size_t k = 0; k < left_order.size(); ++k) left_rows[k] = kl[left_order[k]].pt.y;

    std::vector<double> out;
    for (size_t i = 0; i < kl.size(); ++i) {
        int second = 0;
        const auto [j, d] = best_along_row(dl, static_cast<int>(i), kl[i].pt.y, dr, right_near(kl[i].pt.y), second);
        if (j < 0 || d > kMaxDistance || (second < (1 << 30) && d > kRatio * second)) continue;
        // Mutual: no left feature on the row fits the right one better.
        const cv::KeyPoint &r = kr[static_cast<size_t>(j)];
        bool mutual = true;
        const auto from = std::lower_bound(left_rows.begin(), left_rows.end(), r.pt.y - static_cast<float>(kRowTolerance) - 1.0f);
        for (auto it = from; it != left_rows.end() && *it <= r.pt.y + static_cast<float>(kRowTolerance) + 1.0f && mutual; ++it) {
            const size_t k = left_order[static_cast<size_t>(it - left_rows.begin())];
            if (k != i && std::fabs(kl[k].pt.y - r.pt.y) <= kRowTolerance &&
                hamming(dl, static_cast<int>(k), dr, j) < d)
                mutual = false;
        }
        if (!mutual) continue;
        out.push_back(static_cast<double>(r.pt.x) - static_cast<double>(kl[i].pt.x));
    }
    return out;
}

// The library's detector, pruner and collection on the planes with the
// given extents: the collected disparities' histogram (bin b holds the
// disparity b - neg x 8, 1/8 pixel).
std::vector<uint16_t> library_histogram(const Gray &left, const Gray &right, const s3d_analysis_window_t &win,
                                        uint16_t neg, uint16_t pos) {
    s3d_context_t *ctx = nullptr;
    if (s3d_create(&ctx) != S3D_SUCCESS) return {};
    float lp[12], rp[12];
    library_projections(nullptr, left.width, left.height, true, lp, rp);
    const s3d_status_t status = configure_context(ctx, left.width, left.height, true, lp, rp, neg, pos);
    std::vector<uint16_t> hist;
    const s3d_window_t w{win.x, win.y, win.width, win.height};
    if (status == S3D_SUCCESS && s3d_set_active_analysis_window(ctx, &w) == S3D_SUCCESS) {
        detect_key_points(ctx, left.pixels.data());
        hist = collect_histogram(ctx, left.pixels.data(), right.pixels.data());
    }
    s3d_destroy(ctx);
    return hist;
}

struct Piles {
    uint64_t total = 0, low = 0, high = 0;
    double low_fraction() const { return total ? static_cast<double>(low) / static_cast<double>(total) : 0; }
    double high_fraction() const { return total ? static_cast<double>(high) / static_cast<double>(total) : 0; }
};

Piles piles_of(const std::vector<uint16_t> &hist, uint16_t neg, uint16_t pos) {
    Piles p;
    for (size_t b = 0; b < hist.size(); ++b) {
        if (!hist[b]) continue;
        const int32_t v = static_cast<int32_t>(b) - int32_t{neg} * kSubpixel;
        p.total += hist[b];
        if (v - -int32_t{neg} * kSubpixel <= kSubpixel) p.low += hist[b];
        else if ((int32_t{pos} - 1) * kSubpixel - v <= kSubpixel) p.high += hist[b];
    }
    return p;
}

// The ends of a set of disparities, robust to stray matches: a disparity
// counts only when enough others (2 % of them, at least `fewest`) lie within
// `reach` pixels of it. Surfaces of the scene give clusters or continuous
// runs; false matches stand alone or in small groups.
bool robust_range(std::vector<double> d, double &low, double &high, double reach = 2.0, size_t fewest = 3) {
    std::sort(d.begin(), d.end());
    const size_t need = std::max<size_t>(fewest, d.size() / 50);
    bool any = false;
    for (size_t i = 0, lo = 0, hi = 0; i < d.size(); ++i) {
        while (d[i] - d[lo] > reach) ++lo;
        while (hi + 1 < d.size() && d[hi + 1] - d[i] <= reach) ++hi;
        if (hi - lo < need) continue; // hi - lo + 1 in reach, itself included
        if (!any) low = d[i];
        high = d[i];
        any = true;
    }
    return any;
}

// A match of the library's: its disparity (pixels) and the key point's column.
struct Match {
    double d;
    int64_t x;
};

// The same over matches, where a disparity also needs a neighbour on
// another column near it: a single vertical edge repeats its one match, true
// or false (an occluded edge that found a look-alike), on every row it
// crosses, and look-alikes scattered over the frame do not make a surface.
constexpr int64_t kNeighbourColumns = 16;

bool robust_range(std::vector<Match> m, double &low, double &high, double reach, size_t fewest) {
    std::sort(m.begin(), m.end(), [](const Match &a, const Match &b) { return a.d < b.d || (a.d == b.d && a.x < b.x); });
    const size_t need = std::max<size_t>(fewest, m.size() / 50);
    // The disparities by column, to look for a neighbour on the columns near one.
    std::vector<std::pair<int64_t, double>> by_column(m.size());
    for (size_t i = 0; i < m.size(); ++i) by_column[i] = {m[i].x, m[i].d};
    std::sort(by_column.begin(), by_column.end());
    auto neighbour = [&](const Match &c) {
        for (int64_t x = c.x - kNeighbourColumns; x <= c.x + kNeighbourColumns; ++x) {
            if (x == c.x) continue;
            const auto it = std::lower_bound(by_column.begin(), by_column.end(), std::make_pair(x, c.d - reach));
            if (it != by_column.end() && it->first == x && it->second <= c.d + reach) return true;
        }
        return false;
    };
    bool any = false;
    for (size_t i = 0, lo = 0, hi = 0; i < m.size(); ++i) {
        while (m[i].d - m[lo].d > reach) ++lo;
        while (hi + 1 < m.size() && m[hi + 1].d - m[i].d <= reach) ++hi;
        if (hi - lo < need || !neighbour(m[i])) continue; // hi - lo + 1 in reach, itself included
        if (!any) low = m[i].d;
        high = m[i].d;
        any = true;
    }
    return any;
}

// Matches checked both ways are seldom false: two others near one make a
// surface.
constexpr size_t kCheckedFewest = 2;

// The wide search works on a copy at most this many pixels across.
constexpr uint32_t kWideWidth = 720;

Gray gray_of(const cv::Mat &m) {
    Gray g(static_cast<uint32_t>(m.cols), static_cast<uint32_t>(m.rows));
    for (int y = 0; y < m.rows; ++y)
        std::memcpy(g.pixels.data() + static_cast<size_t>(y) * g.width, m.ptr<uint8_t>(y), g.width);
    return g;
}

// A candidate nearly as good as the best: within twice its cost plus a
// noise floor of 4 grey levels per pixel.
constexpr int64_t kBackRatio = 2;
constexpr int64_t kNoiseFloor = 49 * 16;

// The sum of squared differences of the blocks of 7 columns centred on
// column xa of `a` and column xb of `b`, over rows y + top .. y + bottom.
int64_t block_cost(const Gray &a, int64_t xa, const Gray &b, int64_t xb, int64_t y, int64_t top = -3,
                   int64_t bottom = 3) {
    int64_t cost = 0;
    for (int64_t dy = top; dy <= bottom; ++dy) {
        const uint8_t *p = a.pixels.data() + static_cast<size_t>(y + dy) * a.width + static_cast<size_t>(xa - 3);
        const uint8_t *q = b.pixels.data() + static_cast<size_t>(y + dy) * b.width + static_cast<size_t>(xb - 3);
        for (int dx = 0; dx < 7; ++dx) {
            const int64_t e = int64_t{p[dx]} - q[dx];
            cost += e * e;
        }
    }
    return cost;
}

// The disparity (whole pixels) at which the right view's block at column xr
// of row y best matches the left view, over the candidates -neg .. pos - 1
// (left column xr - d); false when another candidate two or more pixels
// away is nearly as good (the block has look-alikes along the row). A plain
// check of a match from the other side.
bool best_from_right(const Gray &l, const Gray &r, int64_t xr, int64_t y, int64_t neg, int64_t pos, int64_t &best) {
    std::vector<int64_t> costs(static_cast<size_t>(neg + pos), INT64_MAX);
    size_t at = 0;
    for (int64_t d = -neg; d < pos; ++d) {
        const int64_t xl = xr - d;
        if (xl < 3 || xl + 3 >= static_cast<int64_t>(l.width)) continue;
        const size_t i = static_cast<size_t>(d + neg);
        costs[i] = block_cost(l, xl, r, xr, y);
        if (costs[i] < costs[at]) at = i;
    }
    if (costs[at] == INT64_MAX) return false;
    int64_t second = INT64_MAX;
    for (size_t i = 0; i < costs.size(); ++i)
        if ((i + 2 <= at || i >= at + 2) && costs[i] < second) second = costs[i];
    best = static_cast<int64_t>(at) - neg;
    return second == INT64_MAX || second > kBackRatio * costs[at] + kNoiseFloor;
}

// The left view's block at column x of row y, or its upper or lower half,
// has a look-alike on its own row two to `span` pixels away (within
// `bound`, scaled to the rows compared): a repeated pattern, on which a
// match cannot be told from its aliases. The halves catch a block on the
// border of a lattice, whose other half then picks one of the aliases.
bool repeats_along_row(const Gray &l, int64_t x, int64_t y, int64_t span, int64_t bound) {
    for (int64_t s = 2; s <= span; ++s)
        for (const int64_t xs : {x - s, x + s}) {
            if (xs < 3 || xs + 3 >= static_cast<int64_t>(l.width)) continue;
            const int64_t upper = block_cost(l, x, l, xs, y, -3, -1), middle = block_cost(l, x, l, xs, y, 0, 0);
            const int64_t lower = block_cost(l, x, l, xs, y, 1, 3);
            if (upper + middle + lower <= bound || (upper + middle) * 7 <= bound * 4 || (middle + lower) * 7 <= bound * 4)
                return true;
        }
    return false;
}

// The library's own detector, pruner and matcher on the planes with the
// given extents, each match checked from the other side: the right view's
// block at the match must find its best match back within a pixel of the
// key point. A match of a repeated pattern, or one that only happened to be
// the least bad of many candidates, rarely does. The planes are widened by
// their edge columns repeated (and rows above and below), so that the scan
// area, which leaves out columns as wide as the extents, covers all of
// them. Disparities in pixels; none within a pixel of a limit.
std::vector<Match> checked_matches(const Gray &left, const Gray &right, const s3d_analysis_window_t &win,
                                   uint16_t neg, uint16_t pos) {
    std::vector<Match> out;
    const int lp = int{neg} + 3, rp = int{pos} + 4, top = 3, bottom = 6;
    cv::Mat L, R;
    cv::copyMakeBorder(mat_view(left), L, top, bottom, lp, rp, cv::BORDER_REPLICATE);
    cv::copyMakeBorder(mat_view(right), R, top, bottom, lp, rp, cv::BORDER_REPLICATE);
    const Gray gl = gray_of(L), gr = gray_of(R);
    const uint32_t W = gl.width, H = gl.height;

    s3d_context_t *ctx = nullptr;
    if (s3d_create(&ctx) != S3D_SUCCESS) return out;
    float lproj[12], rproj[12];
    library_projections(nullptr, W, H, true, lproj, rproj);
    const s3d_status_t status = configure_context(ctx, W, H, true, lproj, rproj, neg, pos);
    if (status == S3D_SUCCESS) {
        detect_key_points(ctx, gl.pixels.data());
        const int64_t x0 = std::max<int64_t>(int64_t{win.x} + lp, neg + 3), y0 = int64_t{win.y} + top;
        const int64_t x1 = std::min<int64_t>(int64_t{win.x} + win.width - 1 + lp, int64_t{W} - pos - 4);
        const int64_t y1 = std::min<int64_t>(int64_t{win.y} + win.height - 1 + top, int64_t{H} - 4);
        // The library's matches in scan order, then the checks of each (on
        // its own, so on every core), kept in that order.
        struct Candidate {
            int64_t x, y, whole, xr;
            int16_t d;
        };
        std::vector<Candidate> found;
        for (int64_t y = y0; y <= y1; ++y)
            for (int64_t x = x0; x <= x1; ++x) {
                const size_t i = static_cast<size_t>(y) * W + static_cast<size_t>(x);
                if (!key_point_at(ctx, i)) continue;
                int16_t d = 0;
                if (!s3d_find_smallest_mse(ctx, gl.pixels.data() + i, gr.pixels.data() + i, &d)) continue;
                if (at_search_limit(d, neg, pos)) continue;
                const int64_t whole = d >= 0 ? (d + kSubpixel / 2) / kSubpixel : -((-d + kSubpixel / 2) / kSubpixel);
                const int64_t xr = x + whole;
                // The matched block must lie in the right view itself.
                if (xr < lp + 3 || xr + 3 >= lp + static_cast<int64_t>(left.width)) continue;
                found.push_back({x, y, whole, xr, d});
            }
        std::vector<uint8_t> keep(found.size(), 0);
        constexpr size_t kBatch = 64;
        for_each_part((found.size() + kBatch - 1) / kBatch, [&](size_t batch) {
            for (size_t k = batch * kBatch; k < std::min(found.size(), (batch + 1) * kBatch); ++k) {
                const Candidate &c = found[k];
                int64_t back = 0;
                if (!best_from_right(gl, gr, c.xr, c.y, neg, pos, back) || std::abs(back - c.whole) > 1) continue;
                keep[k] = !repeats_along_row(gl, c.x, c.y, int64_t{neg} + pos,
                                             kBackRatio * block_cost(gl, c.x, gr, c.xr, c.y) + kNoiseFloor);
            }
        });
        for (size_t k = 0; k < found.size(); ++k)
            if (keep[k]) out.push_back({eighths_to_px(found[k].d), found[k].x - lp});
    }
    s3d_destroy(ctx);
    return out;
}

struct WideSearch {
    std::vector<Match> disparities; // full-size pixels and columns
    uint32_t reduction = 1;          // the copy it ran on is 1 / reduction of the planes
};

// The library's matcher, checked both ways, over a wide range: a quarter of
// the frame's width below zero and an eighth above (more where the
// features saw more), on a copy reduced to at most kWideWidth pixels
// across. A match it keeps passed its ambiguity test against every
// candidate of that range, which a repeated pattern fails, and a near
// object far outside any narrow guess still finds its match.
WideSearch wide_search(const Gray &left, const Gray &right, const s3d_analysis_window_t &win, double f_low,
                       double f_high) {
    WideSearch w;
    const uint32_t W = left.width, H = left.height;
    const uint32_t k = std::max<uint32_t>(1, (W + kWideWidth - 1) / kWideWidth);
    w.reduction = k;
    const uint32_t Wr = W / k, Hr = H / k;
    if (Wr < 32 || Hr < 16) return w;
    const cv::Rect whole(0, 0, static_cast<int>(Wr * k), static_cast<int>(Hr * k));
    cv::Mat Ls = mat_view(left)(whole), Rs = mat_view(right)(whole);
    if (k > 1) {
        cv::resize(Ls, Ls, cv::Size(static_cast<int>(Wr), static_cast<int>(Hr)), 0, 0, cv::INTER_AREA);
        cv::resize(Rs, Rs, cv::Size(static_cast<int>(Wr), static_cast<int>(Hr)), 0, 0, cv::INTER_AREA);
    }
    const double kd = static_cast<double>(k);
    uint32_t neg = std::max<uint32_t>(std::max<uint32_t>(Wr / 4, 32), static_cast<uint32_t>(std::max(0.0, std::ceil(-f_low / kd) + 8)));
    uint32_t pos = std::max<uint32_t>(std::max<uint32_t>(Wr / 8, 16), static_cast<uint32_t>(std::max(0.0, std::ceil(f_high / kd) + 8)));
    neg = std::min(neg, Wr);
    pos = std::min(pos, Wr);
    if (neg + pos > 4095) {
        const double scale = 4095.0 / (neg + pos);
        neg = static_cast<uint32_t>(neg * scale);
        pos = static_cast<uint32_t>(pos * scale);
    }
    const uint32_t x0 = std::min(win.x / k, Wr - 1), y0 = std::min(win.y / k, Hr - 1);
    const uint32_t x1 = std::min((win.x + win.width - 1) / k, Wr - 1);
    const uint32_t y1 = std::min((win.y + win.height - 1) / k, Hr - 1);
    const s3d_analysis_window_t rw{x1 - x0 + 1, y1 - y0 + 1, x0, y0};
    for (const Match &m : checked_matches(gray_of(Ls), gray_of(Rs), rw, static_cast<uint16_t>(neg), static_cast<uint16_t>(pos)))
        w.disparities.push_back({m.d * kd, m.x});
    return w;
}

} // namespace

void extents_for(double low_px, double high_px, uint32_t width, uint16_t &neg, uint16_t &pos, bool &clamped) {
    // The margin keeps the scene's ends clear of the limits (a disparity
    // within a pixel of an end counts as at the limit) and absorbs what the
    // survey's ends missed.
    const double margin = std::max(4.0, 0.1 * (high_px - low_px));
    double n = std::max(0.0, std::ceil(margin - low_px));
    double p = std::max(0.0, std::ceil(high_px + margin) + 1.0); // candidates stop at pos - 1
    if (n + p < 2) p = 2 - n;
    // The library needs a frame at least extent + 10 columns wide; keep the
    // extents inside it, each side in proportion.
    const double room = std::min(4095.0, static_cast<double>(width) - 10.0);
    clamped = n + p > room;
    if (clamped) {
        const double scale = room / (n + p);
        n = std::floor(n * scale);
        p = std::floor(p * scale);
    }
    neg = static_cast<uint16_t>(n);
    pos = static_cast<uint16_t>(p);
}

Survey survey_features(const Gray &left, const Gray &right, const s3d_analysis_window_t &window) {
    Survey s;
    s.method = "none";
    if (left.width < 32 || left.height < 16 || window.width == 0 || window.height == 0) return s;
    const std::vector<double> d = feature_disparities(left, right, window);
    s.matches = static_cast<uint32_t>(d.size());
    if (d.size() < kSurveyMinMatches || !robust_range(d, s.low_px, s.high_px)) return s;
    s.found = true;
    s.method = "features";
    extents_for(s.low_px, s.high_px, left.width, s.search_neg, s.search_pos, s.clamped);
    return s;
}

Survey survey_search(const Gray &left, const Gray &right, const s3d_analysis_window_t &window,
                     uint16_t fallback_neg, uint16_t fallback_pos) {
    Survey s;
    s.search_neg = fallback_neg;
    s.search_pos = fallback_pos;
    s.method = "none";
    const uint32_t W = left.width;
    if (W < 32 || left.height < 16 || window.width == 0 || window.height == 0) return s;

    // Corner features propose where the scene may lie; on repeated texture
    // they also match its aliases, so they only widen what the library's own
    // matcher is asked to search, and the matcher decides.
    const std::vector<double> features = feature_disparities(left, right, window);
    double f_low = 0, f_high = 0;
    const bool have_features = features.size() >= kSurveyMinMatches && robust_range(features, f_low, f_high);
    const WideSearch wide = wide_search(left, right, window, have_features ? f_low : 0.0, have_features ? f_high : 0.0);
    // The far end of a scene is its background, whose corners the features
    // see; matches beyond it are look-alikes (an occluded edge finds another
    // of the same grey levels along its row). The near end is where a
    // smooth object can hide from the features: there the library's matches
    // alone decide.
    const double far_cap = have_features ? f_high + std::max(4.0, 0.1 * (f_high - f_low))
                                         : std::numeric_limits<double>::infinity();
    auto nearer = [&](std::vector<Match> m) {
        m.erase(std::remove_if(m.begin(), m.end(), [&](const Match &x) { return x.d > far_cap; }), m.end());
        return m;
    };
    // Candidates: the wide search's range, and the features' beside it.
    double c_low = 0, c_high = 0, w_low = 0, w_high = 0;
    const bool have_wide = wide.disparities.size() >= kSurveyMinMatches &&
                           robust_range(nearer(wide.disparities), w_low, w_high, 2.0 * wide.reduction, kCheckedFewest);
    if (have_wide) {
        // A disparity measured on the reduced copy is good to a pixel of it.
        c_low = w_low - wide.reduction;
        c_high = w_high + wide.reduction;
    }
    if (have_features) {
        c_low = have_wide ? std::min(c_low, f_low) : f_low;
        c_high = have_wide ? std::max(c_high, f_high) : f_high;
    }
    if (!have_wide && !have_features) {
        s.matches = static_cast<uint32_t>(std::max(features.size(), wide.disparities.size()));
        return s;
    }
    // The library's matcher at full size, checked both ways, decides over
    // the candidates with room beyond them. Where its matches reach into the
    // outer half of that room, the scene may go on (a near object whose
    // disparity neither guess reached): the room grows.
    const uint32_t most = std::min<uint32_t>(4095, W);
    bool confirmed = false;
    for (int round = 0; round < 3; ++round) {
        const double room = std::max(8.0, 0.25 * (c_high - c_low));
        const uint32_t n = std::min<uint32_t>(most, static_cast<uint32_t>(std::max(0.0, std::ceil(room - c_low))));
        const uint32_t p = std::min<uint32_t>(most - n, static_cast<uint32_t>(std::max(2.0, std::ceil(c_high + room) + 1)));
        const std::vector<Match> full = checked_matches(left, right, window, static_cast<uint16_t>(n), static_cast<uint16_t>(p));
        double a = 0, b = 0;
        if (full.size() < kSurveyMinMatches || !robust_range(nearer(full), a, b, 2.0, kCheckedFewest)) break;
        confirmed = true;
        s.matches = static_cast<uint32_t>(full.size());
        s.low_px = a;
        s.high_px = b;
        const bool further_low = a < 0.5 * room - n && n < most - p;
        const bool further_high = b > p - 1 - 0.5 * room && p < most - n;
        if (!further_low && !further_high) break;
        c_low = std::min(c_low, a - room);
        c_high = std::max(c_high, b + room);
    }
    if (confirmed) {
        s.method = "wide search";
    } else if (have_features) {
        s.method = "features";
        s.matches = static_cast<uint32_t>(features.size());
        s.low_px = f_low;
        s.high_px = f_high;
    } else {
        s.matches = static_cast<uint32_t>(wide.disparities.size());
        return s;
    }
    s.found = true;
    extents_for(s.low_px, s.high_px, W, s.search_neg, s.search_pos, s.clamped);

    // The library's matcher has the last word: where its matches still pile
    // at a limit, the scene goes on beyond it. A wider side is kept only when
    // it thins the pile (matches of featureless blocks pile at the lowest
    // candidate whatever the extents).
    std::vector<uint16_t> hist = library_histogram(left, right, window, s.search_neg, s.search_pos);
    Piles piles = piles_of(hist, s.search_neg, s.search_pos);
    for (int round = 0; round < 4 && !s.clamped; ++round) {
        const bool low = piles.low_fraction() > kPileFraction, high = piles.high_fraction() > kPileFraction;
        if (!low && !high) break;
        const double step = std::max(8.0, 0.5 * (s.search_neg + s.search_pos));
        const double lo = low ? -(s.search_neg + step) : s.low_px, hi = high ? s.search_pos - 1 + step : s.high_px;
        uint16_t n = 0, p = 0;
        bool clamped = false;
        extents_for(std::min(lo, s.low_px), std::max(hi, s.high_px), W, n, p, clamped);
        std::vector<uint16_t> wider_hist = library_histogram(left, right, window, n, p);
        const Piles wider = piles_of(wider_hist, n, p);
        if (wider.low_fraction() + wider.high_fraction() >= piles.low_fraction() + piles.high_fraction()) break;
        hist = std::move(wider_hist);
        s.low_px = std::min(lo, s.low_px);
        s.high_px = std::max(hi, s.high_px);
        s.search_neg = n;
        s.search_pos = p;
        s.clamped = clamped;
        ++s.widened;
        piles = wider;
    }
    // And where the features alone chose and saw more than the library
    // matches (a group of false correspondences), the library's own range, as
    // robust, narrows the extents again.
    if (s.method != "features") return s;
    std::vector<double> matched;
    for (size_t b = 0; b < hist.size(); ++b) {
        const int32_t v = static_cast<int32_t>(b) - int32_t{s.search_neg} * kSubpixel;
        if (hist[b] && !at_search_limit(v, s.search_neg, s.search_pos))
            matched.insert(matched.end(), hist[b], eighths_to_px(v));
    }
    double lo = 0, hi = 0;
    if (matched.size() >= 4 * kSurveyMinMatches && robust_range(matched, lo, hi)) {
        uint16_t n = 0, p = 0;
        bool clamped = false;
        extents_for(lo, hi, W, n, p, clamped);
        if (n <= s.search_neg && p <= s.search_pos) {
            s.search_neg = n;
            s.search_pos = p;
            s.low_px = lo;
            s.high_px = hi;
        }
    }
    return s;
}

} // namespace parvex::cli
