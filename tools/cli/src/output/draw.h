// The pictures: key-point overlay, anaglyph, disparity histogram and the
// sequence plot. Each writes PNG, or SVG where the name ends in .svg
// (histogram and plot), through a temporary file.
#pragma once

#include "measure/analysis.h"

#include <string>
#include <vector>

namespace parvex::cli {

// What the pictures need to know about the configuration.
using PictureContext = ContextGeometry;

// Width and height of a picture in pixels.
struct PictureSize {
    uint64_t width, height;
};
// The overlay's and the anaglyph's sizes for frames of width x height.
PictureSize overlay_size(uint32_t width, uint32_t height);
PictureSize anaglyph_size(uint32_t width, uint32_t height);
// Pictures hold at most 32767 pixels on a side; throws Error(cannot_write)
// for a larger one, so that a run can refuse it before its work.
void check_picture_size(const std::string &path, PictureSize size);

// Left view with every collected key point coloured by its disparity and the
// analysis window outlined. PNG.
void write_overlay(const std::string &path, const Gray &left, const PictureContext &pc,
                   const FrameDetail &detail, const FrameResult &result);

// Red/cyan anaglyph of the left view and the rectified right view, once as
// captured and once with the right view moved by the measured shift. PNG.
void write_anaglyph(const std::string &path, const PictureContext &pc, const FrameDetail &detail,
                    const FrameResult &result);

// The disparity histogram with the trimmed bins, kept range, target and
// comfort limit. PNG or SVG.
void write_histogram(const std::string &path, const PictureContext &pc, const FrameDetail &detail,
                     const FrameResult &result);

// Shift, range and comfort limit over the frames, with the state. PNG or SVG.
void write_plot(const std::string &path, const std::vector<FrameResult> &frames);

// A grey plane as an 8-bit PNG.
void write_png(const std::string &path, const Gray &image);

// Releases the font caches that Cairo and fontconfig keep for the life of
// the process, so that leak checkers see a clean exit. Call once, at the end.
void release_drawing_caches();

// Throws Error(usage) unless `path` ends in one of the allowed extensions.
void check_picture_name(const std::string &option, const std::string &path, bool svg_allowed);

} // namespace parvex::cli
