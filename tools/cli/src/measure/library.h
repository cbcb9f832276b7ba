// What the tool knows of the library beyond its calls: its units, the part
// of the frame its scan reaches, the focal length its rectification
// assumes, how a context is configured with chosen search extents, and the
// fields of the context the tool reads after a run. A change of the library
// that the tool must follow is a change of this file.
#pragma once

#include "input/image.h"

#include "parvex.h"

#include <cstdint>
#include <vector>

namespace parvex::cli {

// Disparities, ranges and the comfort limit are in 1/8 pixel.
constexpr int32_t kSubpixel = 8;
inline double eighths_to_px(double v) { return v / kSubpixel; }

// The library's rectification places the frame's left and right edges at
// this many focal lengths from its centre: the focal length it assumes is
// (width >> 1) / kEdgeOverFocal pixels.
constexpr double kEdgeOverFocal = 0.4986;
inline double library_focal_px(uint32_t width) { return static_cast<double>(width >> 1) / kEdgeOverFocal; }
// The same in single precision, as the library's own arithmetic has it.
inline float library_focal_px_f(uint32_t width) {
    return static_cast<float>(width >> 1) / static_cast<float>(kEdgeOverFocal);
}

// The analysis-plane pixels whose key points the library matches, for
// extents neg and pos on a width x height plane: columns neg + 3 .. width -
// pos - 4 and rows 3 .. height - 4 (empty when the plane is too small).
struct ScanArea {
    uint32_t first_col = 0, last_col = 0, first_row = 0, last_row = 0;
    bool empty = true;
};
ScanArea scan_area(uint32_t width, uint32_t height, uint32_t neg, uint32_t pos);

// The part of the analysis window that the scan area and the key-point
// detector (columns 2 .. width - 8, rows 1 .. height - 6) both reach, in
// analysis pixels: the window actually analysed (empty when nothing is).
s3d_analysis_window_t analysed_window(uint32_t width, uint32_t height, uint32_t search_neg, uint32_t search_pos,
                                      const s3d_analysis_window_t &window);

// The detector's threshold: a response (|step| / 2 across 2 px) above this
// marks an edge pixel.
constexpr uint8_t kDetectorThreshold = 30;

// The library's defaults as they stand, and its default search extents.
const s3d_params_t &library_defaults();
uint16_t default_search_neg();
uint16_t default_search_pos();

// Configures `ctx` for frames of width x height with the given projections
// and search extents (which have no setter: they come from the library's
// defaults at the time of configuration, set here for the call only).
s3d_status_t configure_context(s3d_context_t *ctx, uint32_t width, uint32_t height, bool full_height,
                               const float left_projection[12], const float right_projection[12], uint16_t neg,
                               uint16_t pos);

// The first stages of a run driven by hand on a configured context, over
// packed planes of its size: the key points of `left`, detected and pruned;
// then the collection of their disparities, whose histogram is returned
// (bin b holds the disparity b - neg x 8).
void detect_key_points(s3d_context_t *ctx, const uint8_t *left);
std::vector<uint16_t> collect_histogram(s3d_context_t *ctx, const uint8_t *left, const uint8_t *right);
// The bytes of p[0 .. n) that are not 0, eight at a time where eight are
// all 0 (a key point map is mostly empty).
size_t nonzero_bytes(const uint8_t *p, size_t n);
// Whether the detector left a key point at index `i` of the plane.
inline bool key_point_at(const s3d_context_t *ctx, size_t i) { return ctx->key_point_map[i] != 0; }

// A disparity (1/8 pixel) within a pixel of either end of the candidates of
// extents neg, pos.
inline bool at_search_limit(int32_t disparity, uint32_t neg, uint32_t pos) {
    const int32_t lo = -static_cast<int32_t>(neg) * kSubpixel, hi = (static_cast<int32_t>(pos) - 1) * kSubpixel;
    return disparity - lo <= kSubpixel || hi - disparity <= kSubpixel;
}

// How a context is configured, as the tool reads it back.
struct ContextGeometry {
    uint32_t input_width = 0, input_height = 0;
    uint32_t analysis_width = 0, analysis_height = 0;
    uint32_t search_neg = 0, search_pos = 0;
    s3d_analysis_window_t window{}; // analysis pixels
    // Frame rows per analysis row: 1 at full height, 2 with subsampling.
    uint32_t row_scale() const { return analysis_height == input_height ? 1u : 2u; }
};

// A collected key point, in analysis-plane coordinates, with its disparity in
// 1/8 pixel.
struct KeyPoint {
    uint32_t x, y;
    int16_t disparity;
};

// One library context, owned: its configuration, its runs, and what a run
// leaves in it.
class LibraryContext {
public:
    LibraryContext(); // throws std::bad_alloc or Error(library)
    ~LibraryContext();
    LibraryContext(const LibraryContext &) = delete;
    LibraryContext &operator=(const LibraryContext &) = delete;

    // As configure_context; throws Error(library) (std::bad_alloc for a lack
    // of memory). A new configuration keeps the estimate's history.
    void configure(uint32_t width, uint32_t height, bool full_height, const float left_projection[12],
                   const float right_projection[12], uint16_t neg, uint16_t pos);
    s3d_context_t *get() { return ctx_; } // for the library's setters
    ContextGeometry geometry() const;

    struct RunResult {
        uint32_t state = 0;
        float shift_px = 0, depth_ratio = 0;
    };
    // s3d_run_convergence on packed planes of the configured size.
    RunResult run(const uint8_t *left, const uint8_t *right);
    // The same run in two steps, by the library's own stage functions in
    // the run's order: the stages before the estimate (the planes made, key
    // points detected and pruned, their disparities collected), which need
    // nothing of the frames before and so may run ahead on a context of
    // their own; then the estimate, from the filter memory the context
    // holds. Together they leave the context as run() does.
    void collect(const uint8_t *left, const uint8_t *right);
    RunResult estimate();
    // Exchanges the contexts (and what their runs left).
    void swap(LibraryContext &other);

    // After a run: the histogram as the estimate left it (trimmed), the
    // estimate's filtered range (1/8 pixel), the comfort limit.
    const uint16_t *histogram() const { return ctx_->histogram; }
    uint32_t histogram_bins() const { return ctx_->histogram_bins; }
    float range() const { return ctx_->prev_range; }
    int32_t comfort_limit() const;
    // Key points the detector left on the left analysis plane.
    uint32_t key_points() const;
    // Pixels of the left analysis plane whose detector response (a step
    // across 2 px, halved) is at least `response`: how much detail the
    // plane holds below the detector's own threshold (it marks a response
    // above kDetectorThreshold, steps of more than 60 grey levels).
    uint32_t pixels_responding(uint8_t response) const;
    // The disparities the run collected (matched, inside the window), in
    // the order it collected them.
    const int16_t *collected() const { return ctx_->disparities; }
    uint32_t collected_count() const { return collected_; }
    // Every collected key point with its position, matched again with the
    // library's own matcher (costly: for the pictures only). With
    // `edge_band`, only those within that many columns of either end of the
    // scan area (cheap: for what touches the frame's sides).
    std::vector<KeyPoint> collected_points(uint32_t edge_band = 0);

    // The planes the library compares: the left analysis plane and the
    // rectified right view (its unwritten last row and column repeating
    // their neighbours).
    Gray left_plane() const;
    Gray right_plane() const;
    // Puts two packed planes of the configured analysis size in place of
    // those the library compares (the right one taken as rectified) and
    // detects the key points of the left one: for collected_points() on
    // planes the tool made.
    void set_planes(const Gray &left, const Gray &right_rectified);
    // Makes those planes from a pair by the run's own first stages (a row
    // copy or the vertical subsampling, then the warp), leaving the
    // estimate's history alone.
    void make_planes(const Gray &left, const Gray &right);

private:
    void mark_unwritten(size_t from, size_t to);
    // The run's first two stages on packed planes of the input size.
    void planes_from(const uint8_t *left, const uint8_t *right);
    s3d_context_t *ctx_ = nullptr;
    uint32_t collected_ = 0; // of the last run
    size_t marked_ = 0;      // entries of the collection buffer holding the mark
};

} // namespace parvex::cli
