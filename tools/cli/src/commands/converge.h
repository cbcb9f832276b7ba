// `parvex converge`: applies what the library measured. The right view is
// rectified by the calibration at full resolution and moved horizontally by
// each frame's shift (sub-pixel, bilinear), both views are cropped to the
// columns they both cover, and the pair is written as two pictures, one
// side-by-side picture, a side-by-side video or a red/cyan anaglyph.
#pragma once

#include "measure/align.h"
#include "measure/analysis.h"
#include "calib/calibration.h"
#include "input/picture.h"
#include "input/source.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace parvex::cli {

struct ConvergeOptions {
    InputOptions input{InputUse::pair_or_video}; // LEFT RIGHT, one image or video holding both views, or two videos
    std::vector<std::string> outputs;          // -o: two pictures, or one picture or video
    bool anaglyph = false;                     // one red/cyan picture or video
    bool split_shift = false;                  // each view moves by half the shift
    std::string codec;                         // FFmpeg's encoder or codec name; empty: the container's default
    std::optional<double> crf;                 // the encoder's constant rate factor (ffmpeg's -crf)
    std::string preset;                        // the encoder's preset (ffmpeg's -preset)
    int quality = 95;                          // JPEG quality of .jpg pictures and MJPEG video
    AlignOptions align;                        // --auto-align, --fov, --swap
    bool undistort = true;                     // lens correction of a calibration with D1/D2
    // Video: decoded frames held, at most, while the first of a take wait
    // for its crop (a take that fits is cropped to its own shifts).
    size_t lookahead_bytes = size_t{32} << 20;
};

// Where the converged views sample their sources. Output column x of the
// left view shows left column x + left_offset(s) and output column x of the
// right view shows rectified right column x + right_offset(s), for a frame
// of shift s; `width` columns stay, the same for every frame of a take. The
// rectified right view covers columns a .. b (0 .. W - 1 when the
// calibration leaves no edge uncovered); s_min and s_max are the take's
// smallest and largest shifts (a single pair: both s).
//
// Moving the right view by s alone (the default): the left view keeps whole
// pixels (left_offset = p), the right one samples at x + p - s, where
// p = ceil(max(0, a + s_max)); width = floor(min(W, b + 1 + s_min) - p).
// A single pair with shift s and no uncovered edge keeps W - ceil(|s|) columns.
// Split (each view moves by half, in opposite directions): with
// c = max(-s_min / 2, a + s_max / 2), left samples at x + c + s / 2 and right
// at x + c - s / 2; width = floor(min(W - c - s_max / 2, b + 1 - c + s_min / 2)),
// again W - ceil(|s|) for a single pair without an uncovered edge.
// For video the width (and the height) are rounded down to even numbers,
// which most codecs need, and p (and the first row) is moved on to the
// source's block grid.
struct Framing {
    uint32_t width = 0, height = 0;
    uint32_t top = 0; // first row kept (rows_both_cover)
    bool split = false;
    double base = 0; // p or c
    double left_offset(double shift) const { return split ? base + shift / 2 : base; }
    double right_offset(double shift) const { return split ? base - shift / 2 : base - shift; }
};
// The coding blocks of a video's source (16 x 16 luma samples of the
// decoded frame) in the left view's columns and rows: a block's size, and
// where the view's first column and row lie on the grid. A lossy source's
// artefacts follow that grid; a crop whose left view starts on it keeps them
// on the output encoder's own blocks (a 1080p take's left view from column
// 30 lost 0.32 dB of luma PSNR at CRF 23 against ffmpeg's transcode of the
// whole frame; from column 32, 0.01 dB).
// The default, steps of 1, is no grid.
struct BlockGrid {
    uint32_t step_x = 1, step_y = 1, phase_x = 0, phase_y = 0;
};
// How far a first column (or row) `first` moves to start a block (of
// `step`, the view's first sample at `phase`); 0 when that leaves fewer than
// `least` of the `length` kept.
uint32_t to_grid(uint32_t first, double length, uint32_t least, uint32_t step, uint32_t phase);

// Throws Error(size_mismatch) when the shifts leave no column. With a grid,
// p moves to the next column on it (the views' whole-pixel columns before
// it dropped), unless the shift is split.
Framing framing_for(uint32_t width, uint32_t height, const std::vector<float> &shifts, bool split, bool even,
                    double first_covered = 0, double last_covered = -1, const BlockGrid &grid = {});

// The columns a .. b of a width x height rectified right view whose every
// row is covered by the right view under `left_to_right` (only the
// horizontal extent: rows the rectification leaves uncovered at the top or
// bottom stay, black).
void covered_columns(const Mat3 &left_to_right, uint32_t width, uint32_t height, double &first, double &last);

// Rows that both converged views show: the rectified right view leaves
// rows at the top or bottom uncovered when the calibration turns or moves
// it; both views then keep only the rows it covers over every column of the
// framing and every shift in s_min .. s_max (`top`, `height`), so that the
// eyes are cropped alike. `even` starts from an even row and rounds the
// height down to even; the first row moves on to the grid's. Throws
// Error(size_mismatch) when no row is covered.
void rows_both_cover(Framing &framing, const Mat3 &left_to_right, uint32_t height, double s_min, double s_max,
                     bool even, const BlockGrid &grid = {});

// The converged views of one frame: `left` and `right` are the views as
// decoded (8-bit, 1 or 3 channels, of one size); `left_to_right` the
// calibration's homography (identity without one).
void converge_views(const cv::Mat &left, const cv::Mat &right, const Mat3 &left_to_right, const Framing &framing,
                    double shift, cv::Mat &out_left, cv::Mat &out_right);

// The same for video pictures, plane by plane (each plane of either view
// sampled at its own resolution, sample centres aligned), the rows of each
// plane spread over the usable cores. Uncovered samples are black.
void converge_pictures(const Picture &left, const Picture &right, const Mat3 &left_to_right, const Framing &framing,
                       double shift, Picture &out_left, Picture &out_right);

// dst = src moved by (dx, dy), dy whole: output sample (x, y) is the
// bilinear sample at (x + dx, y + dy) of an 8-bit plane, samples outside it
// `black`, exactly as cv::warpPerspective with INTER_LINEAR and a constant
// border computes it for that translation (positions in 1/32 pixel), for dx
// whose double has few significant bits (a shift of the library plus whole
// and half pixels).
void translate_plane(const cv::Mat &src, cv::Mat &dst, double dx, int dy, uint8_t black);

// Red/cyan: red from the left view's luma, green and blue from the right's.
cv::Mat anaglyph_of(const cv::Mat &left, const cv::Mat &right);

// What --help says about the outputs and their sizes.
const char *converge_help();

// The command: checks the outputs, analyses every frame, then writes. With
// --auto-align the first frame's estimate takes the calibration's place.
int run_converge(const ConvergeOptions &options, const Tuning &tuning, std::optional<Calibration> calibration);

} // namespace parvex::cli
