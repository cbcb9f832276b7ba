// Driving the library for one stereo pair or a sequence, and collecting what
// the pictures need to show how the results came about.
#pragma once

#include "calibration.h"
#include "image.h"

#include "parvex.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parvex::cli {

// Every tuning control of the library. The defaults are those of
// s3d_default_params at the time the record is made.
struct Tuning {
    uint16_t search_neg;
    uint16_t search_pos;
    uint32_t angle_of_view;
    float display_distance;
    float angular_disparity;
    float lpf_weight;
    float effect;
    std::optional<s3d_window_t> window; // input pixels; the whole frame when absent
    bool full_height = true;

    static Tuning defaults();
};

// A collected key point, in analysis-plane coordinates, with its disparity in
// 1/8 pixel.
struct KeyPoint {
    uint32_t x, y;
    int16_t disparity;
};

struct FrameResult {
    uint32_t frame = 0;          // 1-based
    uint32_t state = 0;          // s3d_range_state_t
    float shift_px = 0;          // as s3d_run_convergence returned it
    float depth_ratio = 0;       // as s3d_run_convergence returned it
    int32_t comfort_limit = 0;   // 1/8 pixel
    uint32_t key_points = 0;     // key points found on the left analysis plane
    uint32_t disparities = 0;    // disparities collected (matched, inside the window)
    bool has_data = false;       // the trimmed histogram kept something
    float range = 0;             // the estimate's (filtered) range, 1/8 pixel; valid with data
    int32_t kept_min = 0;        // lowest and highest kept disparity, 1/8 pixel; valid with data
    int32_t kept_max = 0;
};

// The inner workings of one frame, for the pictures.
struct FrameDetail {
    std::vector<uint16_t> collected; // the histogram as the collection built it
    std::vector<uint16_t> kept;      // the same after the estimate's trims
    std::vector<KeyPoint> points;
    Gray left_analysis;
    Gray right_rectified;
};

inline const char *state_name(uint32_t state) {
    switch (state) {
    case S3D_RANGE_NO_HISTORY: return "NO_HISTORY";
    case S3D_RANGE_EXCEEDED: return "EXCEEDED";
    case S3D_RANGE_WITHIN: return "WITHIN";
    default: return "UNKNOWN";
    }
}

// The two projection matrices handed to s3d_config.
struct Projections {
    float left[12];
    float right[12];
};

class Analyzer {
public:
    // Creates and configures a context for frames of width x height, with the
    // projections made from a calibration (or none: a rectified pair).
    Analyzer(uint32_t width, uint32_t height, const Tuning &tuning, const Calibration *calibration);
    // The same with projection matrices given as the library takes them.
    Analyzer(uint32_t width, uint32_t height, const Tuning &tuning, const Projections &projections);
    ~Analyzer();
    Analyzer(const Analyzer &) = delete;
    Analyzer &operator=(const Analyzer &) = delete;

    // Runs the library on one pair (frames of the configured size). With
    // `detail`, also fills in what the pictures show.
    FrameResult run(const Gray &left, const Gray &right, FrameDetail *detail = nullptr);

    const s3d_context_t &context() const { return *ctx_; }
    uint32_t frames_run() const { return frames_; }

private:
    void configure(const Tuning &tuning, const Projections &projections);
    s3d_context_t *ctx_ = nullptr;
    uint32_t width_, height_;
    uint32_t frames_ = 0;
};

// Checks a tuning record against a frame size; throws Error(out_of_range).
void validate_tuning(const Tuning &tuning, uint32_t width, uint32_t height);

} // namespace parvex::cli
