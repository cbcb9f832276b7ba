#include "measure/survey.h"

#include "calib/calibration.h"
#include "input/gray_mat.h"

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstring>
#include <vector>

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
    cv::Ptr<cv::ORB> orb = cv::ORB::create(features, 1.2f, 4, 15, 0, 2, cv::ORB::HARRIS_SCORE, 15, 10);
    cv::Mat mask = cv::Mat::zeros(static_cast<int>(left.height), static_cast<int>(left.width), CV_8U);
    mask(cv::Rect(static_cast<int>(win.x), static_cast<int>(win.y), static_cast<int>(win.width),
                  static_cast<int>(win.height)))
        .setTo(255);
    std::vector<cv::KeyPoint> kl, kr;
    cv::Mat dl, dr;
    orb->detectAndCompute(mat_view(left), mask, kl, dl);
    orb->detectAndCompute(mat_view(right), cv::noArray(), kr, dr);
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

    std::vector<double> out;
    for (size_t i = 0; i < kl.size(); ++i) {
        int second = 0;
        const auto [j, d] = best_along_row(dl, static_cast<int>(i), kl[i].pt.y, dr, right_near(kl[i].pt.y), second);
        if (j < 0 || d > kMaxDistance || (second < (1 << 30) && d > kRatio * second)) continue;
        // Mutual: no left feature on the row fits the right one better.
        const cv::KeyPoint &r = kr[static_cast<size_t>(j)];
        bool mutual = true;
        for (size_t k = 0; k < kl.size() && mutual; ++k)
            if (k != i && std::fabs(kl[k].pt.y - r.pt.y) <= kRowTolerance &&
                hamming(dl, static_cast<int>(k), dr, j) < d)
                mutual = false;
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
    const s3d_params_t saved = s3d_default_params;
    s3d_default_params.search_range_neg = neg;
    s3d_default_params.search_range_pos = pos;
    const s3d_config_t config{left.width, left.height, 1, lp, rp};
    const s3d_status_t status = s3d_config(ctx, &config);
    s3d_default_params = saved;
    std::vector<uint16_t> hist;
    const s3d_window_t w{win.x, win.y, win.width, win.height};
    if (status == S3D_SUCCESS && s3d_set_active_analysis_window(ctx, &w) == S3D_SUCCESS) {
        s3d_get_key_points(ctx, left.pixels.data(), &ctx->edge_map);
        s3d_prune_key_points(ctx, &ctx->edge_map);
        s3d_get_disparity_vectors(ctx, left.pixels.data(), right.pixels.data());
        hist.assign(ctx->histogram, ctx->histogram + ctx->histogram_bins);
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
        const int32_t v = static_cast<int32_t>(b) - int32_t{neg} * 8;
        p.total += hist[b];
        if (v - -int32_t{neg} * 8 <= 8) p.low += hist[b];
        else if ((int32_t{pos} - 1) * 8 - v <= 8) p.high += hist[b];
    }
    return p;
}

// The ends of a set of disparities, robust to stray matches: a disparity
// counts only when enough others (2 % of them, at least 3) lie within two
// pixels of it. Surfaces of the scene give clusters or continuous runs; false
// matches stand alone or in small groups.
bool robust_range(std::vector<double> d, double &low, double &high) {
    std::sort(d.begin(), d.end());
    const size_t need = std::max<size_t>(3, d.size() / 50);
    bool any = false;
    for (size_t i = 0, lo = 0, hi = 0; i < d.size(); ++i) {
        while (d[i] - d[lo] > 2.0) ++lo;
        while (hi + 1 < d.size() && d[hi + 1] - d[i] <= 2.0) ++hi;
        if (hi - lo < need) continue; // hi - lo + 1 in reach, itself included
        if (!any) low = d[i];
        high = d[i];
        any = true;
    }
    return any;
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

    std::vector<double> d = feature_disparities(left, right, window);
    if (d.size() >= kSurveyMinMatches) {
        s.method = "features";
    } else {
        // Too few corners: the library's own matcher with wide extents, on
        // the middle half of the frame; matches at its limits say nothing.
        const uint16_t wide = static_cast<uint16_t>(std::min<uint32_t>(4095, std::max<uint32_t>(2, (W - 10) / 4)));
        const std::vector<uint16_t> hist = library_histogram(left, right, window, wide, wide);
        d.clear();
        for (size_t b = 0; b < hist.size(); ++b) {
            const int32_t v = static_cast<int32_t>(b) - int32_t{wide} * 8;
            if (hist[b] && !at_search_limit(v, wide, wide)) d.insert(d.end(), hist[b], v / 8.0);
        }
        if (d.size() < kSurveyMinMatches) {
            s.matches = static_cast<uint32_t>(d.size());
            return s;
        }
        s.method = "wide search";
    }
    s.matches = static_cast<uint32_t>(d.size());
    if (!robust_range(d, s.low_px, s.high_px)) {
        s.method = "none";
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
    // And where the features saw more than the library matches (a group of
    // false correspondences), the library's own range, as robust, narrows
    // the extents again.
    std::vector<double> matched;
    for (size_t b = 0; b < hist.size(); ++b) {
        const int32_t v = static_cast<int32_t>(b) - int32_t{s.search_neg} * 8;
        if (hist[b] && !at_search_limit(v, s.search_neg, s.search_pos)) matched.insert(matched.end(), hist[b], v / 8.0);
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
