/*
 * Wraps the stereo library's context and stages so that one pair can be measured in a single call
 * or stage by stage. A context must be configured first, since that sizes its planes and marks its
 * disparity buffer. Then either run() does everything, or collect() makes the planes, detects key
 * points and matches them, and estimate() turns what was collected into a shift. Both ways leave
 * their results in the context, where the counting, plane and point readers pick them up. The
 * number of disparities is not reported by the library but inferred from a mark kept in the unused
 * part of the buffer.
 */
#include "measure/library.h"

#include "report/errors.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace parvex::cli {

// library_focal_px_f narrows this constant to float, so the two must agree exactly and not just
// closely.
static_assert(static_cast<float>(kEdgeOverFocal) == 0.4986f, "the single-precision edge ratio is the library's");

namespace {

void check(s3d_status_t status, const char *call) {
    if (status == S3D_ERROR_NO_MEMORY) throw std::bad_alloc();
    if (status != S3D_SUCCESS)
        throw Error(Exit::library, std::string(call) + " failed with status " + std::to_string(status));
}

// No disparity the matcher gives is this low (the lowest is 4 below -4095 x 8):
// the collection buffer holds it wherever the last run wrote nothing.
constexpr int16_t kUnwritten = INT16_MIN;

} // namespace

// At the smallest width accepted, neg + pos + 7, both column bounds come to neg + 3, leaving one
// column; a height of 7 likewise leaves row 3 alone. The sum is taken in 64 bits so that large
// extents cannot wrap and pass the test.
ScanArea scan_area(uint32_t width, uint32_t height, uint32_t neg, uint32_t pos) {
    ScanArea a;
    if (height < 7 || uint64_t{width} < uint64_t{neg} + pos + 7) return a;
    a.first_col = neg + 3;
    a.last_col = width - pos - 4;
    a.first_row = 3;
    a.last_row = height - 4;
    a.empty = false;
    return a;
}

// Intersects inclusive bounds in signed 64-bit arithmetic, so W - pos - 4 may go negative and
// simply yield an empty window. For a full 640 x 480 window with extents of 32, columns run from
// 35 to 604 and rows from 3 to 474, giving 570 x 472.
s3d_analysis_window_t analysed_window(uint32_t width, uint32_t height, uint32_t neg, uint32_t pos,
                                      const s3d_analysis_window_t &window) {
    const int64_t W = width, H = height;
    const int64_t x0 = std::max<int64_t>({window.x, int64_t{neg} + 3, 2});
    const int64_t x1 = std::min<int64_t>({int64_t{window.x} + window.width - 1, W - pos - 4, W - 8});
    const int64_t y0 = std::max<int64_t>({window.y, 3});
    const int64_t y1 = std::min<int64_t>({int64_t{window.y} + window.height - 1, H - 6});
    s3d_analysis_window_t a{0, 0, 0, 0};
    if (window.width == 0 || window.height == 0 || x1 < x0 || y1 < y0) return a;
    a.x = static_cast<uint32_t>(x0);
    a.y = static_cast<uint32_t>(y0);
    a.width = static_cast<uint32_t>(x1 - x0 + 1);
    a.height = static_cast<uint32_t>(y1 - y0 + 1);
    return a;
}

const s3d_params_t &library_defaults() { return s3d_default_params; }
uint16_t default_search_neg() { return s3d_default_params.search_range_neg; }
uint16_t default_search_pos() { return s3d_default_params.search_range_pos; }

s3d_status_t configure_context(s3d_context_t *ctx, uint32_t width, uint32_t height, bool full_height,
                               const float left_projection[12], const float right_projection[12], uint16_t neg,
                               uint16_t pos) {
    // The extents go through the library's defaults: one configuration at
    // a time (contexts are configured beside the analysis too).
    static std::mutex one_at_a_time;
    const std::lock_guard<std::mutex> lock(one_at_a_time);
    // The whole record is saved and put back before the status is returned, so a failed
    // configuration restores the defaults too.
    const s3d_params_t saved = s3d_default_params;
    s3d_default_params.search_range_neg = neg;
    s3d_default_params.search_range_pos = pos;
    const s3d_config_t config{width, height, full_height ? 1u : 0u, left_projection, right_projection};
    const s3d_status_t status = s3d_config(ctx, &config);
    s3d_default_params = saved;
    return status;
}

// Pruning works on the edge map that detection has just filled, so the order matters.
void detect_key_points(s3d_context_t *ctx, const uint8_t *left) {
    s3d_get_key_points(ctx, left, &ctx->edge_map);
    s3d_prune_key_points(ctx, &ctx->edge_map);
}

// Needs detect_key_points on the same context first. The histogram is returned as a copy because
// the estimate later trims the context's own in place.
std::vector<uint16_t> collect_histogram(s3d_context_t *ctx, const uint8_t *left, const uint8_t *right) {
    s3d_get_disparity_vectors(ctx, left, right);
    return std::vector<uint16_t>(ctx->histogram, ctx->histogram + ctx->histogram_bins);
}

LibraryContext::LibraryContext() { check(s3d_create(&ctx_), "s3d_create"); }

LibraryContext::~LibraryContext() {
    if (ctx_) s3d_destroy(ctx_);
}

void LibraryContext::configure(uint32_t width, uint32_t height, bool full_height, const float left[12],
                               const float right[12], uint16_t neg, uint16_t pos) {
    // Cleared before the call that can throw: after a failure no entry counts as marked or
    // collected.
    collected_ = 0;
    marked_ = 0;
    check(configure_context(ctx_, width, height, full_height, left, right, neg, pos), "s3d_config");
    // A run collects at most one disparity per analysis pixel, and writes
    // nothing past the ones it collects: a buffer marked this far tells its
    // count by the first mark.
    marked_ = static_cast<size_t>(ctx_->analysis_width) * ctx_->analysis_height;
    mark_unwritten(0, marked_);
}

void LibraryContext::mark_unwritten(size_t from, size_t to) {
    std::fill(ctx_->disparities + from, ctx_->disparities + to, kUnwritten);
}

ContextGeometry LibraryContext::geometry() const {
    const s3d_context_t &c = *ctx_;
    ContextGeometry g;
    g.input_width = c.input_width;
    g.input_height = c.input_height;
    g.analysis_width = c.analysis_width;
    g.analysis_height = c.analysis_height;
    g.search_neg = c.search_range_neg;
    g.search_pos = c.search_range_pos;
    g.window = c.window;
    return g;
}

LibraryContext::RunResult LibraryContext::run(const uint8_t *left, const uint8_t *right) {
    // Only the entries the last run wrote need marking again. Without this, a run collecting 300
    // after one of 500 would be counted as 500.
    mark_unwritten(0, collected_);
    collected_ = 0;
    RunResult r;
    const uint32_t stride = ctx_->input_width;
    check(s3d_run_convergence(ctx_, left, stride, right, stride, &r.state, &r.shift_px, &r.depth_ratio),
          "s3d_run_convergence");
    const int16_t *d = ctx_->disparities;
    // With no mark left, the search ends at marked_, which is the right count for a full buffer.
    collected_ = static_cast<uint32_t>(std::find(d, d + marked_, kUnwritten) - d);
    return r;
}

void LibraryContext::collect(const uint8_t *left, const uint8_t *right) {
    mark_unwritten(0, collected_);
    collected_ = 0;
    s3d_context_t &c = *ctx_;
    // Detection reads the left plane, and matching reads the key points and the rectified right
    // plane, so these three steps cannot change places.
    planes_from(left, right);
    detect_key_points(ctx_, c.left_analysis);
    s3d_get_disparity_vectors(ctx_, c.left_analysis, c.right_rectified);
    const int16_t *d = c.disparities;
    collected_ = static_cast<uint32_t>(std::find(d, d + marked_, kUnwritten) - d);
}

LibraryContext::RunResult LibraryContext::estimate() {
    s3d_process_disparity(ctx_);
    RunResult r;
    r.state = ctx_->range_state;
    // The context holds the shift in subpixel units: at a scale of 8, a shift of 12 is returned as
    // 1.5 pixels.
    r.shift_px = ctx_->shift / static_cast<float>(ctx_->subpixel_scale);
    r.depth_ratio = ctx_->depth_ratio;
    return r;
}

// The two counts describe the buffer inside the context, so they must move with it or the next
// marking would cover the wrong entries.
void LibraryContext::swap(LibraryContext &other) {
    std::swap(ctx_, other.ctx_);
    std::swap(collected_, other.collected_);
    std::swap(marked_, other.marked_);
}

int32_t LibraryContext::comfort_limit() const { return s3d_get_max_disparity(ctx_); }

size_t nonzero_bytes(const uint8_t *p, size_t n) {
    size_t count = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        // Copying into a word avoids any alignment demand on p. With n = 20, two words are tested
        // this way and the last 4 bytes singly.
        std::memcpy(&word, p + i, sizeof word);
        if (word == 0) continue;
        for (size_t k = 0; k < 8; ++k) count += p[i + k] != 0;
    }
    for (; i < n; ++i) count += p[i] != 0;
    return count;
}

uint32_t LibraryContext::key_points() const {
    const size_t n = static_cast<size_t>(ctx_->analysis_width) * ctx_->analysis_height;
    return static_cast<uint32_t>(nonzero_bytes(ctx_->key_point_map, n));
}

uint32_t LibraryContext::pixels_responding(uint8_t response) const {
    const size_t n = static_cast<size_t>(ctx_->analysis_width) * ctx_->analysis_height;
    const uint8_t *s = ctx_->edge_strength;
    return static_cast<uint32_t>(std::count_if(s, s + n, [response](uint8_t v) { return v >= response; }));
}

std::vector<KeyPoint> LibraryContext::collected_points(uint32_t edge_band) {
    s3d_context_t &c = *ctx_;
    const uint32_t W = c.analysis_width;
    const ScanArea area = scan_area(W, c.analysis_height, c.search_range_neg, c.search_range_pos);
    const s3d_analysis_window_t win = c.window;
    std::vector<KeyPoint> points;
    if (area.empty) return points;
    for (uint32_t y = area.first_row; y <= area.last_row; ++y)
        for (uint32_t x = area.first_col; x <= area.last_col; ++x) {
            // With columns 35 to 604 and a band of 16, columns 35 to 50 are visited, 51 jumps to
            // 588, and the scan resumes at 589. When the bands meet or overlap the condition never
            // holds and every column is visited.
            if (edge_band && x - area.first_col >= edge_band && area.last_col - x >= edge_band) {
                x = area.last_col - edge_band; // to the right band (the loop steps into it)
                continue;
            }
            const size_t i = static_cast<size_t>(y) * W + x;
            if (!c.key_point_map[i]) continue;
            int16_t d = 0;
            if (!s3d_find_smallest_mse(ctx_, c.left_analysis + i, c.right_rectified + i, &d)) continue;
            // The lower bound is tested first so that the unsigned difference cannot wrap;
            // comparing the difference also avoids overflow in win.x + win.width.
            if (x < win.x || x - win.x >= win.width || y < win.y || y - win.y >= win.height) continue;
            points.push_back({x, y, d});
        }
    return points;
}

Gray LibraryContext::left_plane() const {
    Gray g(ctx_->analysis_width, ctx_->analysis_height);
    std::memcpy(g.pixels.data(), ctx_->left_analysis, g.pixels.size());
    return g;
}

// The warp leaves the last row and column of the rectified right view
// unwritten; the copy repeats their neighbours, so that nothing reads stale
// memory.
Gray LibraryContext::right_plane() const {
    const uint32_t W = ctx_->analysis_width, H = ctx_->analysis_height;
    Gray g(W, H);
    std::memcpy(g.pixels.data(), ctx_->right_rectified, g.pixels.size());
    if (W >= 2 && H >= 2) {
        // Columns are filled before the last row, so the row copied down already has its final
        // pixel and the corner is valid too.
        for (uint32_t y = 0; y + 1 < H; ++y) g.at(W - 1, y) = g.at(W - 2, y);
        std::memcpy(&g.at(0, H - 1), &g.at(0, H - 2), W);
    }
    return g;
}

// Replaces the planes and the key points only; no disparities are collected here, so the histogram
// and collected count still belong to the earlier run.
void LibraryContext::set_planes(const Gray &left, const Gray &right_rectified) {
    s3d_context_t &c = *ctx_;
    const size_t n = static_cast<size_t>(c.analysis_width) * c.analysis_height;
    if (left.pixels.size() != n || right_rectified.pixels.size() != n)
        throw Error(Exit::internal, "planes of another size than the context's");
    std::memcpy(c.left_analysis, left.pixels.data(), n);
    std::memcpy(c.right_rectified, right_rectified.pixels.data(), n);
    detect_key_points(ctx_, c.left_analysis);
}

void LibraryContext::make_planes(const Gray &left, const Gray &right) {
    planes_from(left.pixels.data(), right.pixels.data());
}

void LibraryContext::planes_from(const uint8_t *left, const uint8_t *right) {
    s3d_context_t &c = *ctx_;
    const uint32_t W = c.analysis_width, H = c.analysis_height, width = c.input_width, height = c.input_height;
    // At full height the analysis plane has the input's size, so a plain copy of each packed view
    // is enough.
    if (c.full_height) {
        std::memcpy(c.left_analysis, left, static_cast<size_t>(W) * H);
        std::memcpy(c.right_analysis, right, static_cast<size_t>(W) * H);
    } else {
        check(s3d_subsample_image(left, c.left_analysis, width, height, width, W, H), "s3d_subsample_image");
        check(s3d_subsample_image(right, c.right_analysis, width, height, width, W, H), "s3d_subsample_image");
    }
    // Only the right view is warped, through the context's lookup tables; the left plane is
    // compared as it stands.
    s3d_corr_analysis_img(c.right_analysis, W, H, c.lookup_x, c.lookup_y, c.right_rectified);
}

} // namespace parvex::cli
