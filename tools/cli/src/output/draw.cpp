/*
 * Turns analysis results into picture files: a plain grey picture, key points over the left view,
 * a two-panel red-cyan anaglyph, a disparity histogram for one frame and a plot over a sequence.
 * Each writer builds a Canvas, draws from back to front and ends with finish(), which reports
 * drawing errors and commits the file. Pixel data goes through make_image, whose surface the
 * writer paints and then destroys. Font, colour, line width and dash stay set in the cairo context
 * between calls, so the order of drawing calls matters. Disparities arrive in eighths of a pixel
 * and are divided by kEighths; analysed rows are stretched to picture rows by row_scale().
 */
#include "output/draw.h"

#include "report/errors.h"
#include "report/format.h"
#include "output/output.h"
#include "report/report.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace parvex::cli {

namespace {
// Held as a double so that dividing an integer disparity keeps the fraction: 13 becomes 1.625 px,
// not 1.
constexpr double kEighths = kSubpixel; // disparities are in 1/8 pixel
} // namespace

// Throws a usage error unless the extension is one the option can write; svg_allowed also decides
// which endings the message offers.
void check_picture_name(const std::string &option, const std::string &path, bool svg_allowed) {
    const std::string ext = extension_of(path);
    if (ext == "png" || (svg_allowed && ext == "svg")) return;
    throw Error(Exit::usage, option + " " + path + ": the name must end in " +
                                 (svg_allowed ? ".png or .svg" : ".png"));
}

// Cairo's image surfaces are limited to 32767 pixels on a side.
constexpr uint64_t kMaxPictureSide = 32767;

PictureSize overlay_size(uint32_t width, uint32_t height) { return {width, height}; }

// Wide frames stack, tall ones sit side by side.
PictureSize anaglyph_size(uint32_t width, uint32_t height) {
    // Doubling in 64 bits keeps a huge side from wrapping round to a small one before
    // check_picture_size sees it. 1920 x 1080 gives 1920 x 2160, and 1080 x 1920 gives 2160 x
    // 1920. write_anaglyph places its second panel by the same width >= height test, so the two
    // must change together.
    return width >= height ? PictureSize{width, uint64_t{2} * height} : PictureSize{uint64_t{2} * width, height};
}

// Both sides must lie in 1 .. 32767. A frame can pass as an overlay and fail as an anaglyph: 20000
// x 18000 fits, but its stacked panels need 36000 rows.
void check_picture_size(const std::string &path, PictureSize size) {
    if (size.width == 0 || size.height == 0 || size.width > kMaxPictureSide || size.height > kMaxPictureSide)
        throw Error(Exit::cannot_write, path + ": cannot write a picture of " + std::to_string(size.width) + " x " +
                                            std::to_string(size.height) +
                                            " pixels: pictures are at most 32767 pixels on a side");
}

namespace {


// Being noreturn lets the Canvas constructor carry on after the call without a return path for the
// failed case.
[[noreturn]] void picture_failed(const std::string &path, cairo_status_t status) {
    throw Error(Exit::cannot_write, path + ": cannot create the picture: " + cairo_status_to_string(status));
}

// Components run from 0 to 1, as cairo's colour calls take them.
struct Rgb {
    double r, g, b;
};

// A perceptually ordered colour scale from dark blue through green to yellow,
// t in 0 .. 1.
Rgb scale_colour(double t) {
    // Five evenly spaced stops make four segments, hence the factor 4 below.
    static const Rgb stops[] = {{0.27, 0.00, 0.33}, {0.23, 0.32, 0.55}, {0.13, 0.57, 0.55},
                                {0.37, 0.79, 0.38}, {0.99, 0.91, 0.14}};
    // Values outside 0 .. 1 take the nearest end colour. For t = 0.6 this gives 2.4, so the colour
    // lies 0.4 of the way from stops[2] to stops[3], with red 0.13 + 0.24 * 0.4 = 0.226.
    t = std::clamp(t, 0.0, 1.0) * 4.0;
    // At t = 1 the scaled value is 4; capping the index at 3 keeps stops[i + 1] inside the table,
    // and f = 1 then yields the last stop exactly.
    const int i = std::min(3, static_cast<int>(t));
    const double f = t - i;
    return {stops[i].r + (stops[i + 1].r - stops[i].r) * f, stops[i].g + (stops[i + 1].g - stops[i].g) * f,
            stops[i].b + (stops[i + 1].b - stops[i].b) * f};
}

// v with a fixed number of decimals, with a sign when `plus`.
std::string num(double v, int decimals, bool plus = false) { return fixed(v, decimals, plus); }

// Cairo drawing onto a PNG or SVG file that appears only when complete.
class Canvas {
public:
    // Leaves a white canvas ready for drawing, or throws. The writers cast unsigned sizes to int;
    // one that turned negative becomes a huge uint64_t in the check below and is refused.
    Canvas(const std::string &path, int width, int height)
        : file_(path), svg_(extension_of(path) == "svg"), width_(width), height_(height) {
        check_picture_size(path, {static_cast<uint64_t>(width), static_cast<uint64_t>(height)});
        // An SVG surface is bound to the temporary file from the start, while a PNG is drawn in
        // memory and written only in finish().
        surface_ = svg_ ? cairo_svg_surface_create(file_.temp_path().c_str(), width, height)
                        : cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        // A surface or context that could not be made (no memory) is an inert
        // object with an error status, never null: test both.
        if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) picture_failed(path, cairo_surface_status(surface_));
        cr_ = cairo_create(surface_);
        if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS) picture_failed(path, cairo_status(cr_));
        cairo_select_font_face(cr_, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        // Paint the whole area white first: a new image surface is black and a new SVG page is
        // transparent, and the charts draw dark text straight on the background.
        cairo_set_source_rgb(cr_, 1, 1, 1);
        cairo_paint(cr_);
    }
    // Releases what finish() has not, which matters when an exception leaves a writer early. This
    // body runs before file_ is destroyed, so the surface is released while its temporary file's
    // owner still exists.
    ~Canvas() {
        if (cr_) cairo_destroy(cr_);
        if (surface_) cairo_surface_destroy(surface_);
    }
    // The cairo handles have one owner; a copy would destroy them a second time.
    Canvas(const Canvas &) = delete;
    Canvas &operator=(const Canvas &) = delete;

    cairo_t *cr() { return cr_; }
    int width() const { return width_; }
    int height() const { return height_; }

    void colour(double r, double g, double b, double a = 1) { cairo_set_source_rgba(cr_, r, g, b, a); }
    void colour(const Rgb &c, double a = 1) { cairo_set_source_rgba(cr_, c.r, c.g, c.b, a); }
    // Sets face, weight and size together. text_width measures with the font in force, so call
    // this before measuring, and with the same weight that will be drawn.
    void font(double size, bool bold = false) {
        cairo_select_font_face(cr_, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                               bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr_, size);
    }
    // Uses the advance rather than the width of the inked area, so leading and trailing spaces
    // count and text placed after it keeps its distance.
    double text_width(const std::string &s) {
        cairo_text_extents_t e;
        cairo_text_extents(cr_, s.c_str(), &e);
        return e.x_advance;
    }
    // align: 0 left, 0.5 centre, 1 right; y is the baseline.
    void text(double x, double y, const std::string &s, double align = 0) {
        // A string 80 units wide at x = 400 starts at 360 when centred and at 320 when
        // right-aligned.
        cairo_move_to(cr_, x - text_width(s) * align, y);
        cairo_show_text(cr_, s.c_str());
    }
    // The width given here stays set in the context, while the stroke clears the path for the next
    // shape.
    void line(double x0, double y0, double x1, double y1, double width) {
        cairo_set_line_width(cr_, width);
        cairo_move_to(cr_, x0, y0);
        cairo_line_to(cr_, x1, y1);
        cairo_stroke(cr_);
    }
    void rect(double x, double y, double w, double h) {
        cairo_rectangle(cr_, x, y, w, h);
        cairo_fill(cr_);
    }
    // Gaps are 0.7 of the dashes: dash(10) draws 10 units and skips 7. The pattern holds for later
    // strokes too, so callers go back to solid with dash(0).
    void dash(double on) {
        if (on > 0) {
            const double d[2] = {on, on * 0.7};
            cairo_set_dash(cr_, d, 2, 0);
        } else {
            cairo_set_dash(cr_, nullptr, 0, 0);
        }
    }

    // Call once, as the last step: it gives up the context and surface, so nothing can be drawn
    // afterwards. The file is committed only if drawing and writing both succeeded; otherwise it
    // throws with the final path in the message.
    void finish() {
        // Drawing stops at the first failure and leaves it in the context.
        cairo_status_t status = cairo_status(cr_);
        // The status was read above because the context, and the error it carries, is gone after
        // this. The null keeps the destructor from destroying it again.
        cairo_destroy(cr_);
        cr_ = nullptr;
        if (status == CAIRO_STATUS_SUCCESS && svg_) {
            // Finishing writes out what remains of the SVG, so an output error such as a full disk
            // may show up only in the status read after it.
            cairo_surface_finish(surface_);
            status = cairo_surface_status(surface_);
        } else if (status == CAIRO_STATUS_SUCCESS) {
            // Pending drawing must reach the pixels before they are encoded.
            cairo_surface_flush(surface_);
            status = cairo_surface_write_to_png(surface_, file_.temp_path().c_str());
        }
        cairo_surface_destroy(surface_);
        surface_ = nullptr;
        if (status != CAIRO_STATUS_SUCCESS)
            throw Error(Exit::cannot_write, file_.final_path() + ": cannot write: " +
                                                cairo_status_to_string(status));
        // Reached only on success and after the surface has been released, so no cairo object
        // still holds the temporary file.
        file_.commit();
    }

private:
    // Holds both the temporary path that cairo writes to and the final path used in messages.
    PendingFile file_;
    bool svg_;
    int width_, height_;
    cairo_surface_t *surface_ = nullptr;
    // Null before creation and after finish(); the destructor relies on this for both handles.
    cairo_t *cr_ = nullptr;
};

// An RGB24 image surface with the given pixel function.
template <typename F>
cairo_surface_t *make_image(int w, int h, F pixel) {
    // The caller owns the returned surface, failed or not, and must destroy it. It may do so right
    // after painting, since cairo holds its own reference for as long as the surface is a source.
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    // On failure the surface has no data: drawing it into a canvas leaves
    // the error in the canvas's context, which finish() reports.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return s;
    // Direct pixel access needs a flush before it and the mark_dirty call after it, or cairo could
    // work from stale contents.
    cairo_surface_flush(s);
    unsigned char *data = cairo_image_surface_get_data(s);
    if (!data) return s;
    // The distance between rows in bytes, which cairo chooses; it may exceed 4 * w, so rows are
    // not assumed to be packed.
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y) {
        // The offset is computed as ptrdiff_t because it can outgrow an int: at 32767 pixels a
        // side and 4 bytes each, the last row starts beyond 4 billion bytes.
        auto *row = reinterpret_cast<uint32_t *>(data + static_cast<ptrdiff_t>(y) * stride);
        for (int x = 0; x < w; ++x) {
            // Left unset here, so the pixel function must assign all three on every path.
            uint8_t r, g, b;
            pixel(x, y, r, g, b);
            // RGB24 is a native 32-bit word with red in bits 16 to 23 and the top byte unused:
            // (255, 128, 0) becomes 0x00FF8000.
            row[x] = (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
        }
    }
    cairo_surface_mark_dirty(s);
    return s;
}

// Round tick steps (1, 2, 5 x 10^k) giving about `count` ticks over [lo, hi].
double tick_step(double lo, double hi, int count) {
    // The floor on the span keeps the logarithm below defined when lo equals hi. With lo = -3.2,
    // hi = 4.4 and count = 4, raw is 1.9 and mag is 1, so the step is 2.
    const double span = std::max(hi - lo, 1e-9);
    const double raw = span / count;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * mag) return m * mag;
    // Mathematically raw is below 10 * mag, so this is reached only if rounding in log10 or pow
    // left mag slightly small.
    return 10 * mag;
}

// Steps of 1 and up are whole numbers and need no decimals; 0.1, 0.2 and 0.5 need one, and smaller
// steps get two.
std::string tick_label(double v, double step) {
    // Tick loops add the step repeatedly, so zero may arrive as a tiny remainder or as -0, which
    // could print with a minus sign.
    if (std::fabs(v) < step * 1e-6) v = 0;
    if (step >= 1) return num(v, 0);
    if (step >= 0.1) return num(v, 1);
    return num(v, 2);
}

// Legend entries: a swatch and a label.
struct LegendItem {
    // box is a filled swatch, line and dashed are horizontal strokes, and tick is a short vertical
    // stroke.
    enum Kind { box, line, dashed, tick } kind;
    Rgb colour;
    double alpha;
    std::string label;
};

// A legend in one row (wrapping when needed) starting at (x, y), the top of
// the first row; returns the y below the last row.
double draw_legend_row(Canvas &c, double x, double y, double right, const std::vector<LegendItem> &items, double fs) {
    // All measures scale with the font size: at fs = 13 a swatch is 26 wide, the gap 18.2 and a
    // row 20.8. In the histogram two rows starting at y = 62 end at 103.6, above the plot's top at
    // 112.
    c.font(fs);
    const double sw = fs * 2.0, gap = fs * 1.4, row = fs * 1.6;
    double cx = x;
    for (const auto &it : items) {
        const double w = sw + fs * 0.5 + c.text_width(it.label);
        // The first test keeps an entry wider than the whole row in place; without it such an
        // entry would leave an empty row above itself.
        if (cx > x && cx + w > right) {
            cx = x;
            y += row;
        }
        c.colour(it.colour, it.alpha);
        if (it.kind == LegendItem::box) {
            c.rect(cx, y, sw, fs);
        } else if (it.kind == LegendItem::tick) {
            c.line(cx + sw / 2, y - fs * 0.1, cx + sw / 2, y + fs * 1.1, 2);
        } else {
            // The dash is cleared again right after the stroke so that it does not leak into the
            // next entry or the caller's lines.
            c.dash(it.kind == LegendItem::dashed ? fs * 0.4 : 0);
            c.line(cx, y + fs / 2, cx + sw, y + fs / 2, 2.5);
            c.dash(0);
        }
        c.colour(0.1, 0.1, 0.1);
        c.text(cx + sw + fs * 0.5, y + fs * 0.85, it.label);
        cx += w + gap;
    }
    return y + row;
}

} // namespace

// Call only when no Canvas or other cairo object is alive. Cairo goes first because its cached
// fonts refer to fontconfig objects that FcFini tears down.
void release_drawing_caches() {
    cairo_debug_reset_static_data();
    FcFini();
}

void write_png(const std::string &path, const Gray &image) {
    // The canvas has the image's own size, so pixels are copied one to one without resampling.
    // Canvas picks the format from the extension, so keeping to PNG is up to the caller's name
    // check.
    Canvas c(path, static_cast<int>(image.width), static_cast<int>(image.height));
    cairo_surface_t *img = make_image(static_cast<int>(image.width), static_cast<int>(image.height),
                                      [&](int x, int y, uint8_t &r, uint8_t &g, uint8_t &b) {
                                          r = g = b = image.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
                                      });
    cairo_set_source_surface(c.cr(), img, 0, 0);
    cairo_paint(c.cr());
    cairo_surface_destroy(img);
    c.finish();
}

// ---- overlay ------------------------------------------------------------------

void write_overlay(const std::string &path, const Gray &left, const PictureContext &pc,
                   const FrameDetail &detail, const FrameResult &result) {
    // The picture has the left view's full size. Columns of points, window and scan area are used
    // as they are, while their rows are analysis rows and are multiplied by sy.
    const int W = static_cast<int>(left.width), H = static_cast<int>(left.height);
    Canvas c(path, W, H);
    cairo_t *cr = c.cr();

    // Maps black to 40 and white to 215.
    cairo_surface_t *img = make_image(W, H, [&](int x, int y, uint8_t &r, uint8_t &g, uint8_t &b) {
        // Dimmed a little so that the key points stand out.
        r = g = b = static_cast<uint8_t>(40 + left.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) * 175 / 255);
    });
    cairo_set_source_surface(cr, img, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(img);

    // Colour scale over the collected disparities, in pixels.
    double lo = 0, hi = 0;
    // Without points the search range gives the colour bar a scale to show.
    if (detail.points.empty()) {
        lo = -static_cast<double>(pc.search_neg);
        hi = static_cast<double>(pc.search_pos);
    } else {
        // Start from the first point rather than zero, so that the scale covers only disparities
        // that occur: 16 and 40 eighths give 2 .. 5 px.
        lo = hi = detail.points[0].disparity / kEighths;
        for (const auto &p : detail.points) {
            lo = std::min(lo, p.disparity / kEighths);
            hi = std::max(hi, p.disparity / kEighths);
        }
    }
    // Both the point colours and the colour bar divide by hi - lo. If all points sit at 3 px, the
    // scale becomes 2.5 .. 3.5 instead of a zero span.
    if (hi - lo < 1) {
        lo -= 0.5;
        hi += 0.5;
    }
    const double sy = pc.row_scale();
    // Text follows the frame width between 10 and 24: 1280 columns give 20. Not const, because the
    // legend may shrink it further down.
    double fs = std::clamp(W / 64.0, 10.0, 24.0);

    // The columns and rows the library's scan area never visits (the search
    // extents' bands at the sides, three rows at the top and bottom), dark
    // and hatched.
    const double AW = pc.analysis_width, AH = pc.analysis_height;
    const ScanArea area = scan_area(pc.analysis_width, pc.analysis_height, pc.search_neg, pc.search_pos);
    // With an empty scan area the end is set equal to the start in both directions, so the left
    // and right rectangles in unscanned() together cover the entire picture.
    const double scan_x0 = area.empty ? std::min(AW, pc.search_neg + 3.0) : area.first_col;
    const double scan_x1 = area.empty ? scan_x0 : area.last_col + 1.0; // one past the last column
    const double scan_y0 = (area.empty ? std::min(AH, 3.0) : area.first_row) * sy;
    // last_row is inclusive, so one is added before scaling: row 536 at sy = 2 ends at picture row
    // 1074, which takes in both lines of that row.
    const double scan_y1 = area.empty ? scan_y0 : (area.last_row + 1.0) * sy;
    // Only adds the four rectangles to the path. The caller turns them into a clip, so the tint
    // and the hatching below share one outline.
    auto unscanned = [&] {
        cairo_rectangle(cr, 0, 0, scan_x0, H);
        cairo_rectangle(cr, scan_x1, 0, W - scan_x1, H);
        cairo_rectangle(cr, scan_x0, 0, scan_x1 - scan_x0, scan_y0);
        cairo_rectangle(cr, scan_x0, scan_y1, scan_x1 - scan_x0, H - scan_y1);
    };
    // Draws diagonals rising to the right. Starting at minus the height makes them reach the top
    // left corner: a 100 x 50 area starts with a line from (-50, 50) to (0, 0). Lines run past the
    // area's sides, so callers clip first.
    auto hatch = [&](double x0, double y0, double x1, double y1, double spacing) {
        cairo_set_line_width(cr, std::max(1.0, spacing / 6));
        for (double t = -(y1 - y0); t < x1 - x0; t += spacing) {
            cairo_move_to(cr, x0 + t, y1);
            cairo_line_to(cr, x0 + t + (y1 - y0), y0);
        }
        // One stroke for all lines, after the loop.
        cairo_stroke(cr);
    };
    // A clip can only be narrowed, so save and restore are what lift it again for the drawing that
    // follows.
    cairo_save(cr);
    unscanned();
    cairo_clip(cr);
    c.colour(0.05, 0.05, 0.10, 0.62);
    cairo_paint(cr);
    c.colour(1, 1, 1, 0.22);
    hatch(0, 0, W, H, fs * 0.8);
    cairo_restore(cr);

    const double radius = std::max(1.6, W / 450.0);
    for (const auto &p : detail.points) {
        // The same mapping from lo .. hi to 0 .. 1 as in the colour bar below; they must agree for
        // the legend to be true.
        c.colour(scale_colour((p.disparity / kEighths - lo) / (hi - lo)));
        // The halves aim at pixel centres. Analysis row 10 at sy = 2 covers picture rows 20 and
        // 21, and its centre is 10.5 * 2 = 21.
        cairo_arc(cr, p.x + 0.5, (p.y + 0.5) * sy, radius, 0, 2 * M_PI);
        cairo_fill(cr);
    }

    // The analysis window as set (dashed), and the part of it the library
    // actually analyses (solid): the window within the scan area, where key
    // points can lie.
    const Rgb window_c{1.0, 0.55, 0.0}, analysed_c{0.15, 0.85, 1.0};
    c.colour(window_c);
    cairo_set_line_width(cr, std::max(2.0, W / 400.0));
    c.dash(fs * 0.6);
    // Inset by one so that the stroke of a window reaching the frame's edge is not cut off; the
    // lower bound of zero covers windows under two pixels.
    cairo_rectangle(cr, pc.window.x + 1, pc.window.y * sy + 1, std::max(0.0, pc.window.width - 2.0),
                    std::max(0.0, pc.window.height * sy - 2));
    cairo_stroke(cr);
    c.dash(0);
    const s3d_analysis_window_t a =
        analysed_window(pc.analysis_width, pc.analysis_height, pc.search_neg, pc.search_pos, pc.window);
    // A zero side means there is nothing to outline. The line width set for the dashed window
    // still applies here.
    if (a.width && a.height) {
        c.colour(analysed_c);
        // The height works out as a.height * sy - 1: 100 rows at sy = 2 give 199, half a pixel
        // inside the area at top and bottom.
        cairo_rectangle(cr, a.x + 0.5, a.y * sy + 0.5, a.width - 1.0, (a.height - 1.0) * sy + sy - 1.0);
        cairo_stroke(cr);
    }

    // Legend box at the bottom left: counts, colour bar in pixels, window;
    // the text shrinks to fit narrow frames.
    const std::string title = std::to_string(result.disparities) + " collected key points (of " +
                              std::to_string(result.key_points) + " found), coloured by disparity";
    c.font(fs, true);
    // Each pass takes 8 % off until the bold title fits with 1.5 fs to spare on either side, or fs
    // is 7 or less. The font is set again each time because the width depends on it.
    while (fs > 7 && c.text_width(title) > W - fs * 3) {
        fs *= 0.92;
        c.font(fs, true);
    }
    const double pad = fs * 0.6;
    const double title_w = c.text_width(title);
    // 70 % of the title's width, but no more than 45 % of the frame, and in any case at least ten
    // font sizes so that the tick labels have room.
    const double bar_w = std::max(fs * 10, std::min(W * 0.45, title_w * 0.7));
    c.font(fs);
    // Sized for the wider of the title and the bar with its label, then capped to stay inside the
    // frame.
    const double box_w = std::min(W - 2 * pad, std::max(title_w + 2 * pad, bar_w + c.text_width("disparity, px") + 3 * pad));
    const double box_h = fs * 6.9;
    const double bx = pad, by = H - pad - box_h;
    c.colour(1, 1, 1, 0.85);
    c.rect(bx, by, box_w, box_h);
    c.colour(0.1, 0.1, 0.1);
    c.font(fs, true);
    c.text(bx + pad, by + fs * 1.25, title);
    c.font(fs);
    const double bar_x = bx + pad, bar_y = by + fs * 1.8, bar_h = fs * 0.8;
    for (int i = 0; i < 256; ++i) {
        c.colour(scale_colour(i / 255.0));
        // Each slice is 0.6 wider than its share so that neighbours overlap and leave no light
        // seams between them.
        c.rect(bar_x + bar_w * i / 256.0, bar_y, bar_w / 256.0 + 0.6, bar_h);
    }
    c.colour(0.1, 0.1, 0.1);
    const double step = tick_step(lo, hi, 4);
    // Starts at the first multiple of step not below lo: for -3.2 .. 4.4 and step 2 the ticks are
    // -2, 0, 2 and 4. The small tolerance keeps a last tick that summing has pushed just past hi.
    for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-6; v += step) {
        const double x = bar_x + bar_w * (v - lo) / (hi - lo);
        c.line(x, bar_y + bar_h, x, bar_y + bar_h + fs * 0.3, 1);
        c.text(x, bar_y + bar_h + fs * 1.3, tick_label(v, step), 0.5);
    }
    c.text(bar_x + bar_w + pad, bar_y + bar_h, "disparity, px");
    const double wx = bar_x + bar_w + pad, wy = bar_y + bar_h + fs * 1.5;
    c.colour(window_c);
    c.dash(fs * 0.4);
    c.line(wx, wy - fs * 0.35, wx + fs * 2, wy - fs * 0.35, 2.5);
    c.dash(0);
    c.colour(0.1, 0.1, 0.1);
    c.text(wx + fs * 2.5, wy, "analysis window");
    // Second row: what the search leaves out, and what is analysed.
    const double ly = by + fs * 5.9;
    c.colour(0.05, 0.05, 0.10, 0.8);
    c.rect(bar_x, ly - fs * 0.8, fs * 2, fs * 0.9);
    c.colour(1, 1, 1, 0.45);
    // Confines the hatching to the swatch, so that it matches the bands in the picture.
    cairo_save(cr);
    cairo_rectangle(cr, bar_x, ly - fs * 0.8, fs * 2, fs * 0.9);
    cairo_clip(cr);
    hatch(bar_x, ly - fs * 0.8, bar_x + fs * 2, ly + fs * 0.1, fs * 0.45);
    cairo_restore(cr);
    c.colour(0.1, 0.1, 0.1);
    const std::string bands = "never scanned (search -" + std::to_string(pc.search_neg) + " .. +" +
                              std::to_string(pc.search_pos) + " px)";
    c.text(bar_x + fs * 2.5, ly, bands);
    // Placed after the measured text, because its length varies with the search extents.
    const double ax = bar_x + fs * 3.5 + c.text_width(bands);
    c.colour(analysed_c);
    c.line(ax, ly - fs * 0.35, ax + fs * 2, ly - fs * 0.35, 2.5);
    c.colour(0.1, 0.1, 0.1);
    c.text(ax + fs * 2.5, ly, "analysed");
    // Window violations: where what stands in front of the screen plane
    // touches a side, in red, with its name (at the left edge, where the
    // left view shows what the right view's first columns do).
    for (const bool left_side : {true, false}) {
        const FrameResult::EdgeContent &e = left_side ? result.window_left : result.window_right;
        // Fewer points than the threshold leave the edge unmarked.
        if (e.points < kWindowViolationMin) continue;
        // Both columns are inclusive: 40 .. 59 is a band 20 wide. Drawn after the legend, the band
        // lies over it where they meet.
        const double x0 = e.first_col, band = e.last_col + 1.0 - e.first_col;
        c.colour(0.9, 0.1, 0.1, 0.45);
        c.rect(x0, scan_y0, band, scan_y1 - scan_y0);
        c.colour(0.9, 0.1, 0.1);
        // The solid line marks the outer side of the band, and the text is set toward the middle
        // of the frame.
        c.line(left_side ? x0 : x0 + band, scan_y0, left_side ? x0 : x0 + band, scan_y1, 3);
        c.text(left_side ? x0 + band + fs * 0.3 : x0 - fs * 0.3, scan_y0 + fs * 1.2, "window violation",
               left_side ? 0.0 : 1.0);
    }
    c.finish();
}

// ---- anaglyph -------------------------------------------------------------------

void write_anaglyph(const std::string &path, const PictureContext &pc, const FrameDetail &detail,
                    const FrameResult &result) {
    // Both images are read with input columns and analysis rows, so each must be at least
    // input_width wide, and R at least as high as L. L must have at least one row, since the row
    // clamp below uses L.height - 1.
    const Gray &L = detail.left_analysis;
    const Gray &R = detail.right_rectified;
    const int W = static_cast<int>(pc.input_width);
    const int H = static_cast<int>(pc.input_height);
    const bool below = W >= H; // wide frames stack, tall ones sit side by side
    const PictureSize size = anaglyph_size(pc.input_width, pc.input_height);
    Canvas c(path, static_cast<int>(size.width), static_cast<int>(size.height));
    cairo_t *cr = c.cr();
    const uint32_t sy = pc.row_scale();
    const double fs = std::clamp(W / 56.0, 10.0, 26.0);

    // Draws one panel with its corner at (ox, oy): red from the left view, green and blue from the
    // right view moved by shift.
    auto panel = [&](double shift, int ox, int oy, const std::string &caption) {
        cairo_surface_t *img = make_image(W, H, [&](int x, int y, uint8_t &r, uint8_t &g, uint8_t &b) {
            // Each analysis row is repeated sy times. The clamp covers an input height that is not
            // a multiple of sy: with 1081 rows, sy = 2 and 540 analysis rows, y = 1080 would ask
            // for row 540 and gets 539.
            const uint32_t ay = std::min<uint32_t>(static_cast<uint32_t>(y) / sy, L.height - 1);
            r = L.at(static_cast<uint32_t>(x), ay);
            // The right view moved toward higher columns: sample at x - shift.
            const double sx = x - shift;
            uint8_t v = 0;
            // Where the moved right view has no content, v stays 0 and only the red of the left
            // view shows.
            if (sx >= 0 && sx <= W - 1) {
                // Blends the two neighbouring columns: x = 10 with a shift of 2.25 samples at
                // 7.75, which takes a quarter of column 7 and three quarters of column 8.
                const int x0 = static_cast<int>(std::floor(sx));
                // At sx = W - 1 the right neighbour would lie outside the image; its weight f is 0
                // there, so repeating the column changes nothing.
                const int x1 = std::min(x0 + 1, W - 1);
                const double f = sx - x0;
                v = static_cast<uint8_t>(std::lround(R.at(static_cast<uint32_t>(x0), ay) * (1 - f) +
                                                     R.at(static_cast<uint32_t>(x1), ay) * f));
            }
            g = b = v;
        });
        cairo_set_source_surface(cr, img, ox, oy);
        cairo_paint(cr);
        cairo_surface_destroy(img);
        c.font(fs, true);
        c.colour(0, 0, 0, 0.6);
        // The backing follows the caption's length but stops at the panel's width, so it does not
        // spill into a panel beside it.
        c.rect(ox, oy, std::min<double>(W, c.text_width(caption) + fs * 1.2), fs * 1.8);
        c.colour(1, 1, 1);
        c.text(ox + fs * 0.6, oy + fs * 1.25, caption);
    };
    panel(0, 0, 0, "as captured: left red, rectified right cyan");
    const std::string moved = "right view moved by " + num(result.shift_px, 2, true) + " px";
    if (below)
        panel(result.shift_px, 0, H, moved);
    else
        panel(result.shift_px, W, 0, moved);
    c.finish();
}

// ---- histogram -----------------------------------------------------------------

void write_histogram(const std::string &path, const PictureContext &pc, const FrameDetail &detail,
                     const FrameResult &result) {
    // The chart has a fixed size, whatever the frame's own dimensions.
    const int W = 960, H = 560;
    Canvas c(path, W, H);
    const double fs = 14;
    const double left = 78, right = W - 24, top = 112, bottom = H - 62;
    const size_t bins = detail.collected.size();
    const double xlo = -static_cast<double>(pc.search_neg), xhi = static_cast<double>(pc.search_pos);
    // Maps pixels of disparity to canvas x, which needs search_neg + search_pos above zero. With
    // extents 16 and 48 the plot's 858 units span 64 px, so disparity 0 falls at 78 + 16 / 64 *
    // 858 = 292.5.
    auto X = [&](double px) { return left + (px - xlo) / (xhi - xlo) * (right - left); };
    // Starts at 1 so that an empty histogram still gets a usable count axis.
    uint32_t peak = 1;
    for (uint16_t v : detail.collected) peak = std::max<uint32_t>(peak, v);
    const double ystep = tick_step(0, peak, 5);
    // The 30 % headroom leaves space above the bars for the target label and the two span lines. A
    // peak of 100 has step 20, and 130 rounds up to 140.
    const double ymax = std::max(1.0, std::ceil(peak * 1.3 / ystep) * ystep);
    // Canvas y grows downward, so counts are subtracted from the bottom.
    auto Y = [&](double count) { return bottom - count / ymax * (bottom - top); };

    // Title: the verdict in words (smaller when long), then the library's
    // own figures.
    c.colour(0.1, 0.1, 0.1);
    const std::string title = "Frame " + std::to_string(result.frame) + ": " + verdict_text(result);
    double title_fs = fs + 3;
    c.font(title_fs, true);
    while (title_fs > 9 && c.text_width(title) > right - left) c.font(title_fs *= 0.94, true);
    c.text(left, 26, title);
    c.font(fs);
    c.text(left, 48,
           std::string("state ") + state_name(result.state) + ",  shift " + num(result.shift_px, 3, true) +
               " px,  depth ratio " + num(result.depth_ratio, 3) + ",  " + std::to_string(result.disparities) +
               " disparities,  " + num(100.0 * result.at_limit_fraction(), 1) + " % at a search limit");

    const Rgb kept_c{0.16, 0.40, 0.69}, trim_c{0.90, 0.45, 0.35}, range_c{0.40, 0.70, 0.35},
        target_c{0.55, 0.15, 0.65}, limit_c{0.85, 0.10, 0.10};

    // Kept range, shaded behind the bars (bin edges are half a bin around each value).
    const double half_bin = 0.5 / kEighths;
    // The kept range is drawn only when data was collected. With kept_min 16 and kept_max 40 the
    // shading runs from 1.9375 to 5.0625 px.
    if (result.has_data) {
        c.colour(range_c, 0.18);
        c.rect(X(result.kept_min / kEighths - half_bin), top,
               X(result.kept_max / kEighths + half_bin) - X(result.kept_min / kEighths - half_bin),
               bottom - top);
    }

    // Bars: the kept part of each bin, and above it the part the trims removed.
    const double bw = std::max(1.0, (right - left) / static_cast<double>(bins) * 0.9);
    for (size_t b = 0; b < bins; ++b) {
        const uint32_t all = detail.collected[b];
        // kept may have fewer bins than collected, and is capped at the collected count so that
        // the removed part on top cannot become negative.
        const uint32_t kept = b < detail.kept.size() ? std::min<uint32_t>(detail.kept[b], all) : 0;
        if (!all) continue;
        // Bin 0 stands for -search_neg. Converting to double before subtracting matters because b
        // is unsigned: with search_neg = 16, bin 100 is (100 - 128) / 8 = -3.5 px.
        const double px = (static_cast<double>(b) - static_cast<double>(pc.search_neg) * kEighths) / kEighths;
        const double x = X(px) - bw / 2;
        if (kept) {
            c.colour(kept_c);
            c.rect(x, Y(kept), bw, Y(0) - Y(kept));
        }
        // Stacked on the kept bar, so the total height still shows all collected points.
        if (all > kept) {
            c.colour(trim_c);
            c.rect(x, Y(all), bw, Y(kept) - Y(all));
        }
    }

    // Axes and ticks.
    c.colour(0.15, 0.15, 0.15);
    c.line(left, bottom, right, bottom, 1.2);
    c.line(left, top, left, bottom, 1.2);
    c.font(fs - 1);
    const double xstep = tick_step(xlo, xhi, 10);
    for (double v = std::ceil(xlo / xstep) * xstep; v <= xhi + 1e-9; v += xstep) {
        c.line(X(v), bottom, X(v), bottom + 5, 1);
        c.text(X(v), bottom + 19, tick_label(v, xstep), 0.5);
    }
    for (double v = 0; v <= ymax + 1e-9; v += ystep) {
        c.line(left - 5, Y(v), left, Y(v), 1);
        c.text(left - 8, Y(v) + 5, tick_label(v, ystep), 1);
    }
    c.font(fs);
    c.text((left + right) / 2, H - 18, "disparity, px (left view to rectified right view)", 0.5);
    // Moves the origin to the label's place and turns it a quarter so that the text reads upward;
    // restore returns later drawing to the normal axes.
    cairo_save(c.cr());
    cairo_translate(c.cr(), 22, (top + bottom) / 2);
    cairo_rotate(c.cr(), -M_PI / 2);
    c.text(0, 0, "key points per 1/8-px bin", 0.5);
    cairo_restore(c.cr());

    if (result.has_data) {
        // Target: the disparity brought to zero, minus the shift.
        const double target = -static_cast<double>(result.shift_px);
        // A shift of -1.5 px puts this line at +1.50: content with that disparity ends up at zero.
        c.colour(target_c);
        c.line(X(target), top, X(target), bottom, 2.5);
        c.font(fs - 1);
        c.text(X(target) + 4, top + 14, "target " + num(target, 2) + " px");
        // Range and comfort limit as spans from the lowest kept disparity, so
        // that one can see whether the range fits.
        const double x0 = X(result.kept_min / kEighths);
        const double range_px = result.range / kEighths;
        const double limit_px = result.comfort_limit / kEighths;
        // Canvas units per pixel of disparity, used for lengths where X gives positions.
        const double unit = (right - left) / (xhi - xlo);
        const double ry = top + 34, ly = top + 52;
        c.colour(range_c);
        c.line(x0, ry, std::min(right, x0 + range_px * unit), ry, 5);
        c.colour(limit_c);
        c.dash(7);
        // Cut at the plot's right edge, with the label saying so. At 858 units for 64 px, a limit
        // of 60 px starting at x = 292.5 would end near 1097, past the edge at 936.
        c.line(x0, ly, std::min(right, x0 + limit_px * unit), ly, 3);
        c.dash(0);
        c.colour(0.1, 0.1, 0.1);
        c.text(x0, ry - 6, "range " + num(range_px, 2) + " px");
        c.text(x0, ly + 17, "comfort limit " + num(limit_px, 2) + " px" +
                                (x0 + limit_px * unit > right ? " (continues)" : ""));
    } else {
        c.colour(limit_c);
        c.font(fs + 2, true);
        c.text((left + right) / 2, (top + bottom) / 2, "no disparity collected", 0.5);
    }

    // The returned y is not needed, since the plot's top is fixed.
    draw_legend_row(c, left, 62, right,
                    {{LegendItem::box, kept_c, 1, "kept bins"},
                     {LegendItem::box, trim_c, 1, "removed by the 5 % trims"},
                     {LegendItem::box, range_c, 0.35, "kept range"},
                     {LegendItem::line, range_c, 1, "range (low-pass filtered while WITHIN)"},
                     {LegendItem::line, target_c, 1, "target (zero disparity after the shift)"},
                     {LegendItem::dashed, limit_c, 1, "comfort limit"}},
                    fs - 1);
    c.finish();
}

// ---- sequence plot -------------------------------------------------------------

void write_plot(const std::string &path, const std::vector<FrameResult> &frames) {
    const int W = 1000, H = 560;
    Canvas c(path, W, H);
    const double fs = 14;
    const double left = 70, right = W - 24, top = 84, bottom = H - 96, band_top = H - 78, band_h = 16;
    const size_t n = frames.size();
    // These starting values keep zero on the axis and guarantee a span of at least 1, even with no
    // frames.
    double ymax = 1, ymin = 0;
    for (const auto &f : frames) {
        // The range counts toward the axis only for frames with data, matching the gaps in its
        // curve.
        ymax = std::max({ymax, static_cast<double>(f.shift_px), f.comfort_limit / kEighths,
                         f.has_data ? f.range / kEighths : 0.0});
        ymin = std::min(ymin, static_cast<double>(f.shift_px));
    }
    const double ystep = tick_step(ymin, ymax, 6);
    // Adds 8 % of headroom and rounds out to whole steps. For -2.3 .. 9.4 the step is 2, the top
    // goes from 10.152 to 12 and the bottom to -4.
    ymax = std::ceil(ymax * 1.08 / ystep) * ystep;
    ymin = std::floor(ymin / ystep) * ystep;
    // At least 2, because X divides by fx_hi - 1, which would be zero for a single frame.
    const double fx_hi = std::max<double>(2, static_cast<double>(n));
    // Frames are placed by their position in the vector, counted from 1, not by the number stored
    // in FrameResult.
    auto X = [&](double frame) { return left + (frame - 1) / (fx_hi - 1) * (right - left); };
    auto Y = [&](double v) { return bottom - (v - ymin) / (ymax - ymin) * (bottom - top); };

    c.colour(0.1, 0.1, 0.1);
    c.font(fs + 3, true);
    // Indexed by the value of the Verdict, so values must stay in 0 .. 3; another verdict would
    // need a larger array and a place in the list below.
    uint32_t kinds[4] = {0, 0, 0, 0};
    for (const auto &f : frames) ++kinds[static_cast<int>(verdict_of(f))];
    std::string title = "Convergence over " + std::to_string(n) + " frame" + (n == 1 ? "" : "s") + ": ";
    bool first_kind = true;
    for (Verdict v : {Verdict::within, Verdict::too_deep, Verdict::not_yet_within, Verdict::no_data}) {
        if (!kinds[static_cast<int>(v)]) continue;
        title += (first_kind ? "" : ", ") + std::to_string(kinds[static_cast<int>(v)]) + " " + verdict_name(v);
        first_kind = false;
    }
    c.text(left, 30, title);

    const Rgb shift_c{0.16, 0.40, 0.69}, range_c{0.40, 0.70, 0.35}, limit_c{0.85, 0.10, 0.10};
    const Rgb within_c{0.45, 0.75, 0.45}, deep_c{0.90, 0.40, 0.35}, not_yet_c{0.96, 0.66, 0.25},
        none_c{0.70, 0.70, 0.70}, survey_c{0.15, 0.15, 0.15};

    // Grid and axes.
    c.font(fs - 1);
    for (double v = ymin; v <= ymax + 1e-9; v += ystep) {
        c.colour(0.90, 0.90, 0.90);
        c.line(left, Y(v), right, Y(v), 1);
        c.colour(0.15, 0.15, 0.15);
        c.text(left - 8, Y(v) + 5, tick_label(v, ystep), 1);
    }
    // Frame numbers are whole, so a finer step would only repeat labels: five frames give 0.5 and
    // are raised to 1.
    const double xstep = std::max(1.0, tick_step(1, fx_hi, 10));
    // Larger steps start at the step itself, so 100 frames are labelled 10, 20 .. 100 rather than
    // 1, 11, 21.
    for (double f = xstep > 1 ? xstep : 1; f <= fx_hi + 1e-9; f += xstep) {
        c.line(X(f), bottom, X(f), bottom + 5, 1);
        c.text(X(f), band_top + band_h + 17, num(f, 0), 0.5);
    }
    c.colour(0.15, 0.15, 0.15);
    c.line(left, bottom, right, bottom, 1.2);
    c.line(left, top, left, bottom, 1.2);
    c.font(fs);
    c.text((left + right) / 2, H - 12, "frame", 0.5);
    cairo_save(c.cr());
    cairo_translate(c.cr(), 20, (top + bottom) / 2);
    cairo_rotate(c.cr(), -M_PI / 2);
    c.text(0, 0, "pixels", 0.5);
    cairo_restore(c.cr());

    // State band under the plot, without anti-aliasing so that neighbouring
    // cells of one state show no seams.
    cairo_set_antialias(c.cr(), CAIRO_ANTIALIAS_NONE);
    // The distance between neighbouring frames, so that the cells meet.
    const double cell = (right - left) / std::max<double>(1, fx_hi - 1);
    for (size_t i = 0; i < n; ++i) {
        const auto &f = frames[i];
        const Verdict v = verdict_of(f);
        c.colour(v == Verdict::within ? within_c : v == Verdict::too_deep ? deep_c
                                               : v == Verdict::not_yet_within ? not_yet_c : none_c);
        const double x = X(static_cast<double>(i + 1)) - cell / 2;
        // Cells are centred on their frame and cut at the plot's edges, which leaves the first and
        // last with half their width.
        c.rect(std::max(left, x), band_top, std::min(right, x + cell) - std::max(left, x) + 0.3, band_h);
    }
    // Back to smooth edges for the curves and text that follow.
    cairo_set_antialias(c.cr(), CAIRO_ANTIALIAS_DEFAULT);
    // Where the search extents were chosen again: a tick before the frame
    // that chose them, the first measured with the new ones.
    for (size_t i = 0; i < n; ++i) {
        if (!frames[i].resurveyed) continue;
        const double x = X(static_cast<double>(i + 1)) - cell / 2;
        c.colour(survey_c);
        c.line(x, band_top - 4, x, band_top + band_h + 4, 2);
    }
    c.font(fs - 2);
    c.colour(0.2, 0.2, 0.2);
    c.text(left - 8, band_top + band_h - 3, "state", 1);

    // Draws one curve; value picks the number to plot and valid says whether a frame has one.
    auto series = [&](const Rgb &col, double dash, auto value, auto valid) {
        c.colour(col);
        c.dash(dash);
        cairo_set_line_width(c.cr(), 2.5);
        bool pen = false;
        for (size_t i = 0; i < n; ++i) {
            if (!valid(frames[i])) {
                // Lifting the pen makes the next valid frame start a new piece, so a gap is left
                // open instead of being bridged.
                pen = false;
                continue;
            }
            const double x = X(static_cast<double>(i + 1)), y = Y(value(frames[i]));
            if (pen)
                cairo_line_to(c.cr(), x, y);
            else
                cairo_move_to(c.cr(), x, y);
            pen = true;
            // A lone point has no length and would not show, so a single frame gets a segment one
            // unit long.
            if (n == 1) cairo_line_to(c.cr(), x + 1, y);
        }
        // Stroking the whole path at once lets the dashes run on across the points; stroking frame
        // by frame would restart them at each one.
        cairo_stroke(c.cr());
        c.dash(0);
    };
    // Drawn first so that the range and then the shift lie on top where the curves cross.
    series(limit_c, 7, [](const FrameResult &f) { return f.comfort_limit / kEighths; },
           [](const FrameResult &) { return true; });
    series(range_c, 0, [](const FrameResult &f) { return f.range / kEighths; },
           [](const FrameResult &f) { return f.has_data; });
    series(shift_c, 0, [](const FrameResult &f) { return static_cast<double>(f.shift_px); },
           [](const FrameResult &) { return true; });

    draw_legend_row(c, left, 44, right,
                    {{LegendItem::line, shift_c, 1, "shift"},
                     {LegendItem::line, range_c, 1, "range (filtered while WITHIN; gap: no data)"},
                     {LegendItem::dashed, limit_c, 1, "comfort limit"},
                     {LegendItem::box, within_c, 1, "within (WITHIN)"},
                     {LegendItem::box, deep_c, 1, "too deep (EXCEEDED)"},
                     {LegendItem::box, not_yet_c, 1, "not yet within (NO_HISTORY)"},
                     {LegendItem::box, none_c, 1, "no data"},
                     {LegendItem::tick, survey_c, 1, "search range changed"}},
                    fs - 1);
    c.finish();
}

} // namespace parvex::cli
