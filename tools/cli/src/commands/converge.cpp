#include "commands/converge.h"

#include "report/errors.h"
#include "input/frames.h"
#include "input/image.h"
#include "report/messages.h"
#include "output/output.h"
#include "output/picture_file.h"
#include "report/progress.h"
#include "commands/command.h"
#include "commands/options.h"
#include "measure/take.h"
#include "report/format.h"
#include "report/report.h"
#include "measure/undistort.h"
#include "measure/workers.h"
#include "input/video.h"
#include "input/av_reader.h"
#include "input/gray_mat.h"
#include "output/av_writer.h"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <exception>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <system_error>
#include <thread>

namespace parvex::cli {

namespace {

std::string size_text(uint32_t w, uint32_t h) { return std::to_string(w) + " x " + std::to_string(h); }

bool is_picture_extension(const std::string &ext) { return ext == "png" || ext == "jpg" || ext == "jpeg"; }
bool is_video_extension(const std::string &ext) {
    return ext == "mp4" || ext == "mkv" || ext == "avi" || ext == "mov";
}


// The output's frame of converged views: both, side by side, or the anaglyph.
enum class OutputForm { pair, side_by_side, anaglyph };

cv::Mat compose(OutputForm form, const cv::Mat &left, const cv::Mat &right) {
    if (form == OutputForm::anaglyph) return anaglyph_of(left, right);
    cv::Mat both;
    cv::hconcat(left, right, both);
    return both;
}

void write_picture(const std::string &path, const cv::Mat &image, int quality) {
    const std::string bytes = extension_of(path) == "png" ? encode_png(image) : encode_jpeg(image, quality);
    if (bytes.empty()) throw Error(Exit::cannot_write, path + ": cannot encode the picture");
    write_text_file(path, bytes);
}

std::string shift_text(double s) { return fixed(s, 3, true) + " px"; }

} // namespace

const char *converge_help() {
    return "Outputs and their sizes, for views of W x H (after --layout) and a shift s (px, the library's, per frame):\n"
           "  The right view is rectified by --calib (both views, where its baseline is not level) and moved by s\n"
           "  (toward higher columns when s > 0); both views keep only the columns and rows both cover, so a pair\n"
           "  keeps K = W - ceil(|s|) columns of H rows (fewer when the rectification leaves columns or rows at an\n"
           "  edge uncovered), the left view in whole pixels.\n"
           "  --split-shift moves each view by s/2 instead (same width).\n"
           "  -o L.png -o R.png: the two views, each K x H.\n"
           "  -o OUT.png (or .jpg): both side by side, 2K x H; with --anaglyph one K x H picture.\n"
           "  -o OUT.mp4 (.mkv, .avi, .mov): a video, each frame at its own time and the input's other streams\n"
           "  copied, shifts following the library's low-pass filter; one crop for the whole take,\n"
           "  K = W - ceil(max(0, largest s)) - ceil(max(0, -smallest s)) (W - ceil(largest |s|) with\n"
           "  --split-shift), less uncovered columns and rows, and less those before the left view's first\n"
           "  column and row on the source's grid of 16 x 16 blocks (fewer than 16 each; its coding\n"
           "  artefacts then stay on the encoder's blocks), K and H rounded down to even; side by side\n"
           "  2K x H, or the K x H anaglyph. A take longer than the first frames' look-ahead counts every\n"
           "  shift its search extents -N .. +P allow: largest s = N, smallest s = -P.\n";
}

uint32_t to_grid(uint32_t first, double length, uint32_t least, uint32_t step, uint32_t phase) {
    const uint32_t moved = (step - (first + phase) % step) % step;
    return length - moved >= least ? moved : 0;
}

Framing framing_for(uint32_t width, uint32_t height, const std::vector<float> &shifts, bool split, bool even,
                    double a, double b, const BlockGrid &grid) {
    if (b < 0) b = width - 1.0;
    double lo = shifts.empty() ? 0 : shifts[0], hi = lo;
    for (float s : shifts) {
        lo = std::min(lo, static_cast<double>(s));
        hi = std::max(hi, static_cast<double>(s));
    }
    Framing f;
    f.split = split;
    const double W = width;
    double keep;
    if (split) {
        f.base = std::max(-lo / 2, a + hi / 2);
        keep = std::floor(std::min(W - f.base - hi / 2, b + 1 - f.base + lo / 2));
    } else {
        f.base = std::ceil(std::max(0.0, a + hi));
        keep = std::floor(std::min(W, b + 1 + lo) - f.base);
        if (keep >= 1) {
            const uint32_t moved = to_grid(static_cast<uint32_t>(f.base), keep, even ? 2 : 1, grid.step_x, grid.phase_x);
            f.base += moved;
            keep -= moved;
        }
    }
    if (!(keep >= (even ? 2 : 1)))
        throw Error(Exit::size_mismatch, "a shift of " + shift_text(std::fabs(hi) > std::fabs(lo) ? hi : lo) +
                                             " leaves no column of the " + std::to_string(width) + " px wide views");
    f.width = static_cast<uint32_t>(keep);
    f.height = height;
    if (even) {
        f.width -= f.width % 2;
        f.height -= f.height % 2;
        if (f.height == 0) throw Error(Exit::size_mismatch, "views of one row cannot make a video");
    }
    return f;
}

void covered_columns(const Mat3 &h, uint32_t width, uint32_t height, double &first, double &last) {
    const double W1 = width - 1.0;
    first = 0;
    last = W1;
    // Along a row Y the right column is u(x) = (h0 x + h1 Y + h2) / (h6 x + h7 Y + h8),
    // increasing for any rig whose views face the same way; u = 0 and
    // u = W - 1 bound the covered columns, and over the rows the bounds are
    // tightest at the first or the last row.
    for (const double Y : {0.0, height - 1.0}) {
        const double n = h[1] * Y + h[2], d = h[7] * Y + h[8];
        if (!(h[0] * d - h[6] * n > 0) || !(d > 0) || !(h[0] - W1 * h[6] > 0)) {
            // Not a rig's homography (mirrored or past the horizon): leave the
            // columns as they are.
            first = 0;
            last = W1;
            return;
        }
        const double x0 = -n / h[0], x1 = (W1 * d - n) / (h[0] - W1 * h[6]);
        // A margin, so that rounding in the last bits lets no sample fall
        // just outside; bounds that are the views' own edges stay exact.
        if (x0 > 1e-9) first = std::max(first, x0 + 1e-6);
        if (x1 < W1 - 1e-9) last = std::min(last, x1 - 1e-6);
    }
}

void converge_views(const cv::Mat &left, const cv::Mat &right, const Mat3 &h, const Framing &f, double shift,
                    cv::Mat &out_left, cv::Mat &out_right) {
    const cv::Size size(static_cast<int>(f.width), static_cast<int>(f.height));
    const double lo = f.left_offset(shift), ro = f.right_offset(shift);
    const double top = f.top;
    if (lo == std::floor(lo)) {
        out_left = left(cv::Rect(static_cast<int>(lo), static_cast<int>(f.top), size.width, size.height)).clone();
    } else {
        const cv::Matx23d move(1, 0, lo, 0, 1, top);
        cv::warpAffine(left, out_left, move, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    }
    // Output pixel (x, y) of the right view shows the rectified right view at
    // (x + ro, y), which is the right view at H (x + ro, y).
    const cv::Matx33d to_right = cv::Matx33d(h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8]) *
                                 cv::Matx33d(1, 0, ro, 0, 1, top, 0, 0, 1);
    cv::warpPerspective(right, out_right, to_right, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                        cv::BORDER_CONSTANT, cv::Scalar::all(0));
}

namespace {

// Runs fn(first, end) over bands of rows 0 .. rows, on up to the cores the
// process may use (the tool's threads, the calling one among them); band
// edges are multiples of `align`.
void parallel_rows(int rows, int align, const std::function<void(int, int)> &fn) {
    const int bands = std::max(1, std::min({usable_cores(), 16, rows / std::max(1, 8 * align)}));
    auto edge = [&](int i) { return i == bands ? rows : rows * i / bands / align * align; };
    for_each_part(static_cast<size_t>(bands), [&](size_t i) {
        const int b = static_cast<int>(i);
        fn(edge(b), edge(b + 1));
    });
}

} // namespace

void rows_both_cover(Framing &f, const Mat3 &h, uint32_t height, double s_min, double s_max,
                     bool even, const BlockGrid &grid) {
    const double H1 = height - 1.0;
    // The rectified right view's column x' = x + right_offset(s) spans, over
    // the framing's columns and the take's shifts, x_lo .. x_hi; along a
    // row, the right view's row v(x') is monotonic, so both ends bound it.
    const double r1 = f.right_offset(s_min), r2 = f.right_offset(s_max);
    const double x_lo = std::min(r1, r2), x_hi = std::max(r1, r2) + f.width - 1.0;
    auto covered = [&](double y) {
        for (const double x : {x_lo, x_hi}) {
            const double d = h[6] * x + h[7] * y + h[8];
            if (!(d > 0)) return false;
            const double v = (h[3] * x + h[4] * y + h[5]) / d;
            if (!(v >= -1e-6 && v <= H1 + 1e-6)) return false;
        }
        return true;
    };
    uint32_t first = 0, last = height;
    while (first < height && !covered(first)) ++first;
    // Video: an even first row, so that halved chroma rows start whole.
    if (even && first % 2 != 0) ++first;
    while (last > first && !covered(last - 1.0)) --last;
    if (first >= last) throw Error(Exit::size_mismatch, "the calibration leaves no row of the right view covered");
    const uint32_t down = to_grid(first, last - first, even ? 2 : 1, grid.step_y, grid.phase_y);
    if (!even || down % 2 == 0) first += down;
    f.top = first;
    f.height = last - first;
    if (even) f.height -= f.height % 2;
    if (f.height == 0) throw Error(Exit::size_mismatch, "views of one row cannot make a video");
}

void translate_plane(const cv::Mat &src, cv::Mat &dst, double dx, int dy, uint8_t black) {
    // Output column x samples column x + dx, rounded to 1/32 pixel (ties to
    // even) as warpPerspective rounds it: with dx a whole multiple of
    // 1/2^k (k small) the rounding is that of dx for every column, so the
    // column is i0 + x and the weight `a` of the next one is the same.
    const int W = src.cols, H = src.rows, n = dst.cols;
    const int X = cvRound(dx * 32), i0 = X >> 5, a = X & 31;
    // Columns whose two taps both lie inside the row.
    const int x0 = std::clamp(-i0, 0, n), x1 = std::clamp(W - 1 - i0, x0, n);
    for (int y = 0; y < dst.rows; ++y) {
        uint8_t *o = dst.ptr<uint8_t>(y);
        const int sy = y + dy;
        if (sy < 0 || sy >= H) {
            std::memset(o, black, static_cast<size_t>(n));
            continue;
        }
        const uint8_t *r = src.ptr<uint8_t>(sy);
        auto tap = [&](int s) -> int { return s >= 0 && s < W ? r[s] : black; };
        for (int x = 0; x < x0; ++x) o[x] = static_cast<uint8_t>((tap(i0 + x) * (32 - a) + tap(i0 + x + 1) * a + 16) >> 5);
        const uint8_t *p = r + i0;
        if (a == 0) {
            if (x1 > x0) std::memcpy(o + x0, p + x0, static_cast<size_t>(x1 - x0));
        } else {
            const uint16_t wa = static_cast<uint16_t>(a), wb = static_cast<uint16_t>(32 - a);
            for (int x = x0; x < x1; ++x)
                o[x] = static_cast<uint8_t>((p[x] * wb + p[x + 1] * wa + 16) >> 5);
        }
        for (int x = x1; x < n; ++x) o[x] = static_cast<uint8_t>((tap(i0 + x) * (32 - a) + tap(i0 + x + 1) * a + 16) >> 5);
    }
}

namespace {

// A map that only moves the plane, by a whole number of rows.
bool is_row_translation(const cv::Matx33d &m) {
    return m(0, 0) == 1 && m(0, 1) == 0 && m(1, 0) == 0 && m(1, 1) == 1 && m(2, 0) == 0 && m(2, 1) == 0 &&
           m(2, 2) == 1 && m(1, 2) == std::floor(m(1, 2)) && std::fabs(m(1, 2)) < 1 << 20 &&
           std::fabs(m(0, 2)) < 1 << 20;
}

} // namespace

void converge_pictures(const Picture &left, const Picture &right, const Mat3 &h, const Framing &f, double shift,
                       Picture &out_left, Picture &out_right) {
    for (Picture *o : {&out_left, &out_right}) {
        bool fits = o->kind == left.kind && o->shift_x == left.shift_x && o->shift_y == left.shift_y;
        for (int i = 0; fits && i < left.count(); ++i)
            fits = o->planes[i].rows == static_cast<int>(f.height >> left.plane_shift_y(i)) &&
                   o->planes[i].cols == static_cast<int>(f.width >> left.plane_shift_x(i));
        if (!fits) *o = left.like(f.width, f.height);
    }
    const double lo = f.left_offset(shift), ro = f.right_offset(shift);
    const cv::Matx33d to_right = cv::Matx33d(h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8]) *
                                 cv::Matx33d(1, 0, ro, 0, 1, f.top, 0, 0, 1);
    const int align = 1 << std::max(left.shift_y, 0);
    parallel_rows(static_cast<int>(f.height), align, [&](int y0, int y1) {
        for (int i = 0; i < left.count(); ++i) {
            const int sx = left.plane_shift_x(i), sy = left.plane_shift_y(i);
            const int p0 = y0 >> sy, p1 = y1 >> sy;
            if (p1 <= p0) continue;
            const double kx = 1 << sx, ky = 1 << sy;
            cv::Mat ol = out_left.planes[i].rowRange(p0, p1), orr = out_right.planes[i].rowRange(p0, p1);
            // Left: plane sample u shows full-resolution column x + lo, that
            // is plane column u + lo / 2^s (rows likewise with the top).
            const double dx = lo / kx, dy = f.top / ky + p0;
            if (dx == std::floor(dx) && dy == std::floor(dy)) {
                left.planes[i](cv::Rect(static_cast<int>(dx), static_cast<int>(dy), ol.cols, ol.rows)).copyTo(ol);
            } else {
                const cv::Matx23d move(1, 0, dx, 0, 1, dy);
                cv::warpAffine(left.planes[i], ol, move, ol.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                               cv::BORDER_REPLICATE);
            }
            // Right: the full-resolution map in the plane's samples, from
            // the plane's band (plane sample u lies at x = (u + 0.5) 2^s - 0.5).
            const cv::Matx33d to_full(kx, 0, (kx - 1) / 2, 0, ky, (ky - 1) / 2, 0, 0, 1);
            const cv::Matx33d to_plane(1 / kx, 0, -(kx - 1) / (2 * kx), 0, 1 / ky, -(ky - 1) / (2 * ky), 0, 0, 1);
            const cv::Matx33d m = to_plane * to_right * to_full * cv::Matx33d(1, 0, 0, 0, 1, p0, 0, 0, 1);
            if (is_row_translation(m)) {
                // No rectification (or one that only moves rows): the same
                // samples from two taps a sample.
                translate_plane(right.planes[i], orr, m(0, 2), static_cast<int>(m(1, 2)), right.black(i));
                continue;
            }
            cv::warpPerspective(right.planes[i], orr, m, orr.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                                cv::BORDER_CONSTANT, cv::Scalar::all(right.black(i)));
        }
    });
}

cv::Mat anaglyph_of(const cv::Mat &left, const cv::Mat &right) {
    const Gray gl = luma_of(left), gr = luma_of(right);
    cv::Mat out(left.rows, left.cols, CV_8UC3);
    for (int y = 0; y < out.rows; ++y) {
        uint8_t *o = out.ptr<uint8_t>(y);
        for (int x = 0; x < out.cols; ++x, o += 3) {
            o[0] = o[1] = gr.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y)); // blue, green
            o[2] = gl.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));        // red
        }
    }
    return out;
}

namespace {

// The calibration's homography, known once the take's first pair is aligned
// (the identity without one).
const Mat3 &homography_of(const Take &take) {
    static const Mat3 identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    return take.calibration() ? take.calibration()->left_to_right : identity;
}

// A pair of pictures in: the converged pictures out.
int converge_pair(const ConvergeOptions &o, const InputSpec &input, OutputForm form, Take &take, OutputSet &outputs) {
    StereoPair pair;
    open_source(input, {true})->next(pair);
    const FrameResult r = take.add(pair);
    take.end();
    const Gray &left = pair.left;
    const cv::Mat &cl = pair.left_colour, &cr = pair.right_colour;
    const std::string &left_name = pair.left_name, &right_name = pair.right_name;
    const Mat3 &h = homography_of(take);
    double a = 0, b = 0;
    covered_columns(h, left.width, left.height, a, b);
    Framing framing = framing_for(left.width, left.height, {r.shift_px}, o.split_shift, false, a, b);
    rows_both_cover(framing, h, left.height, r.shift_px, r.shift_px, false);
    cv::Mat ol, orr;
    converge_views(cl, cr, h, framing, r.shift_px, ol, orr);
    if (form == OutputForm::pair) {
        write_picture(o.outputs[0], ol, o.quality);
        write_picture(o.outputs[1], orr, o.quality);
    } else {
        write_picture(o.outputs[0], compose(form, ol, orr), o.quality);
    }
    if (!quiet()) // --quiet: nothing but errors
        std::cout << left_name << " + " << right_name << ": " << state_name(r.state) << ", shift "
              << shift_text(r.shift_px) << "; views of " << size_text(framing.width, framing.height)
              << (form == OutputForm::pair ? " written to " + o.outputs[0] + " and " + o.outputs[1]
                                           : " written " + std::string(form == OutputForm::anaglyph ? "as an anaglyph" : "side by side") +
                                                 " to " + o.outputs[0])
              << "\n";
    flush_standard_output();
    outputs.commit();
    return 0;
}

// The crop of a take: the columns and rows both views keep, the same for
// every frame, holding every shift in lo .. hi.
struct Crop {
    Framing framing;
    float lo = 0, hi = 0;
    uint32_t out_w = 0; // the output frame's width
    bool holds(float s) const { return s >= lo && s <= hi; }
};

// The source's blocks in the left view of a video, as the take prepares it.
BlockGrid grid_of(const VideoSource &source, const Take &take) {
    BlockGrid g;
    // Views resampled (lenses corrected) keep no grid.
    if (take.resamples_views()) return g;
    g.step_x = g.step_y = 16;
    const Layout l = source.layout();
    if (l == Layout::separate) return g;
    const bool across = l == Layout::sbs || l == Layout::sbs_half, half = l == Layout::sbs_half || l == Layout::tb_half;
    // The left view is the frame's second half when the views are swapped
    // (by --swap or as the container declares them).
    const bool second = take.options().align.swap != source.right_first();
    uint32_t &step = across ? g.step_x : g.step_y, &phase = across ? g.phase_x : g.phase_y;
    phase = second ? (across ? source.width() : source.height()) / 2 % step : 0;
    // A squeezed view is stretched to twice the samples.
    if (half) {
        step *= 2;
        phase *= 2;
    }
    return g;
}

Crop crop_for(const Take &take, float lo, float hi, bool split, OutputForm form, uint32_t ax, uint32_t ay,
              const BlockGrid &grid) {
    const uint32_t view_w = take.width(), view_h = take.height();
    const Mat3 &h = homography_of(take);
    double a = 0, b = 0;
    covered_columns(h, view_w, view_h, a, b);
    Crop c;
    c.lo = lo;
    c.hi = hi;
    c.framing = framing_for(view_w, view_h, {lo, hi}, split, true, a, b, grid);
    rows_both_cover(c.framing, h, view_h, lo, hi, true, grid);
    // Chroma subsampled by more than 2 takes sizes of its multiple.
    c.framing.width -= c.framing.width % ax;
    c.framing.height -= c.framing.height % ay;
    if (c.framing.width == 0 || c.framing.height == 0)
        throw Error(Exit::size_mismatch, "the shifts leave no column of the views");
    c.out_w = form == OutputForm::anaglyph ? c.framing.width : 2 * c.framing.width;
    return c;
}

// The converged video as it is written: the encoder, and the output frame
// whose halves the views are converged into.
class ConvergedVideo {
public:
    ConvergedVideo(const std::string &path, const std::string &name, const VideoOutputOptions &vo, VideoFormat format,
                   const Crop &crop, OutputForm form, const Mat3 &h, const AvReader &reader)
        : crop_(crop), form_(form), h_(h), writer_(path, name, name, vo, fitted(format, crop, form, reader), &reader) {
        if (form == OutputForm::anaglyph) {
            anaglyph_.kind = Picture::Kind::rgb;
            out_ = anaglyph_.like(crop.out_w, crop.framing.height);
        }
    }

    // One frame: the views as decoded (prepared by the take) and its shift.
    void write(const Picture &cl, const Picture &cr, double shift, int64_t pts) {
        if (form_ == OutputForm::anaglyph) {
            converge_pictures(cl, cr, h_, crop_.framing, shift, ol_, or_);
            const Gray gl = luma_of(ol_), gr = luma_of(or_);
            // Planes G, B, R: cyan from the right view, red from the left.
            mat_view(gr).copyTo(out_.planes[0]);
            mat_view(gr).copyTo(out_.planes[1]);
            mat_view(gl).copyTo(out_.planes[2]);
        } else {
            if (out_.planes[0].empty()) {
                out_ = cl.like(crop_.out_w, crop_.framing.height);
                // Each view converged into its half of the output.
                for (Picture *p : {&ol_, &or_}) {
                    *p = out_;
                    for (int i = 0; i < out_.count(); ++i) {
                        const int w = static_cast<int>(crop_.framing.width >> out_.plane_shift_x(i));
                        p->planes[i] = out_.planes[i](cv::Rect(p == &ol_ ? 0 : w, 0, w, out_.planes[i].rows));
                    }
                }
            }
            converge_pictures(cl, cr, h_, crop_.framing, shift, ol_, or_);
        }
        writer_.write(out_, pts);
    }

    AvWriter &writer() { return writer_; }
    const Crop &crop() const { return crop_; }

private:
    static VideoFormat fitted(VideoFormat f, const Crop &crop, OutputForm form, const AvReader &reader) {
        f.width = crop.out_w;
        f.height = crop.framing.height;
        const AVRational tb = reader.time_base(), rate = reader.frame_rate();
        f.time_base_num = tb.num;
        f.time_base_den = tb.den;
        f.rate_num = rate.num;
        f.rate_den = rate.den;
        // The source's pixel shape, as the container or the stream gives it
        // (square when neither does).
        AVFormatContext *in = reader.format();
        const AVRational aspect = av_guess_sample_aspect_ratio(in, in->streams[reader.video_stream()], nullptr);
        if (aspect.num > 0 && aspect.den > 0) {
            f.aspect_num = aspect.num;
            f.aspect_den = aspect.den;
        }
        // Its colours as it declares them.
        const AVCodecParameters *par = in->streams[reader.video_stream()]->codecpar;
        f.primaries = par->color_primaries;
        f.transfer = par->color_trc;
        f.matrix = par->color_space;
        f.chroma_siting = par->chroma_location;
        if (form == OutputForm::anaglyph) {
            f.form = Picture();
            f.form.kind = Picture::Kind::rgb;
        }
        return f;
    }

    Crop crop_;
    OutputForm form_;
    Mat3 h_;
    AvWriter writer_;
    Picture anaglyph_, out_, ol_, or_;
};

// Packets of the copied streams read before the writer opens (while the
// first frames wait for the crop), handed to it when it does.
class HeldPackets {
public:
    HeldPackets() = default;
    HeldPackets(const HeldPackets &) = delete;
    HeldPackets &operator=(const HeldPackets &) = delete;
    ~HeldPackets() { clear(); }
    void hold(const AVPacket *p) {
        AVPacket *c = av_packet_clone(p);
        if (!c) throw Error(Exit::no_memory, "not enough memory");
        packets_.push_back(c);
    }
    void hand_to(AvWriter &w) {
        for (AVPacket *p : packets_) w.copy(p);
        clear();
    }
    void clear() {
        for (AVPacket *&p : packets_) av_packet_free(&p);
        packets_.clear();
    }

private:
    std::vector<AVPacket *> packets_;
};

// A picture's planes moved to `to` when they are its own alone (a frame the
// take prepared: no one else sees them), else copied: no 6 MB copy a 1080p
// frame on their way to the writer.
void hand_over(Picture &from, Picture &to) {
    bool alone = true;
    for (int i = 0; i < from.count(); ++i) {
        const cv::Mat &p = from.planes[i];
        alone = alone && p.u != nullptr && p.u->refcount == 1;
    }
    if (alone) to = std::move(from);
    else to = from.clone();
}

// Writes the converged video on a thread of its own, so that the next
// frames are decoded and analysed while this one is warped and encoded. The
// frames (their planes handed over) and the copied streams' packets go
// through a queue of a few, in the order they were read. An
// error of the writer comes back from the next call; destroying it
// unfinished drops what is queued.
class WriterThread {
public:
    explicit WriterThread(ConvergedVideo &video) : video_(video) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            inline_ = true; // no thread to be had: each frame written as it comes
        }
    }
    ~WriterThread() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        for (Item &i : queue_) av_packet_free(&i.packet);
    }
    WriterThread(const WriterThread &) = delete;
    WriterThread &operator=(const WriterThread &) = delete;

    // Takes the pictures' planes when they are theirs alone (leaving them
    // empty), else copies them.
    void frame(Picture &left, Picture &right, float shift, int64_t pts) {
        if (inline_) return video_.write(left, right, shift, pts);
        Item item;
        hand_over(left, item.left);
        hand_over(right, item.right);
        item.shift = shift;
        item.pts = pts;
        put(std::move(item));
    }
    void packet(AVPacket *p) {
        if (inline_) return video_.writer().copy(p);
        Item item;
        item.packet = av_packet_clone(p);
        if (!item.packet) throw Error(Exit::no_memory, "not enough memory");
        put(std::move(item));
    }
    // Waits until everything queued is written.
    void finish() {
        if (inline_) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        thread_.join();
        if (error_) std::rethrow_exception(error_);
    }

private:
    struct Item {
        Picture left, right;
        float shift = 0;
        int64_t pts = 0;
        AVPacket *packet = nullptr; // a copied stream's packet instead of a frame
    };
    static constexpr size_t kDepth = 2; // frames queued at most

    void put(Item item) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool is_frame = item.packet == nullptr;
        changed_.wait(lock, [&] { return error_ || !is_frame || frames_ < kDepth; });
        if (error_) {
            av_packet_free(&item.packet);
            std::rethrow_exception(error_);
        }
        frames_ += is_frame;
        queue_.push_back(std::move(item));
        lock.unlock();
        changed_.notify_all();
    }
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return stop_ || closing_ || !queue_.empty(); });
            if (stop_ || queue_.empty()) return;
            Item item = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                if (item.packet) video_.writer().copy(item.packet);
                else video_.write(item.left, item.right, item.shift, item.pts);
            } catch (...) {
                av_packet_free(&item.packet);
                lock.lock();
                error_ = std::current_exception();
                changed_.notify_all();
                return;
            }
            const bool was_frame = item.packet == nullptr;
            av_packet_free(&item.packet);
            lock.lock();
            if (was_frame) --frames_;
            changed_.notify_all();
        }
    }

    ConvergedVideo &video_;
    std::thread thread_;
    bool inline_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    size_t frames_ = 0;
    bool stop_ = false, closing_ = false;
    std::exception_ptr error_;
};

// Gives the pages of freed memory back to the system: the frames that
// waited for the crop were taken on this thread, and the encoder, fed from
// the writer's, would not use them again. Over a long take the frames'
// planes, taken on one thread and freed on another, also leave free pages
// behind: given back every kTrimEvery frames, a 1000-frame 1080p take
// peaks some 40 MB lower (1.26 GB, not 1.30), for about 1 % more time.
constexpr size_t kTrimEvery = 64;
void release_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// A frame decoded and analysed, waiting for the crop.
struct HeldFrame {
    Picture left, right;
    float shift = 0;
    int64_t pts = 0;
};

// A video in (one file, or one per view): the converged video out.
int converge_video(const ConvergeOptions &o, const InputSpec &input, OutputForm form, Take &take,
                   OutputSet &outputs) {
    const std::string input_name = input.name();
    std::unique_ptr<VideoSource> source = open_video(input);
    const bool two_videos = input.kind == InputKind::two_videos;
    const std::string &out_path = o.outputs[0];
    VideoOutputOptions vo;
    vo.codec = o.codec;
    vo.crf = o.crf;
    vo.preset = o.preset;
    vo.quality = o.quality;
    if (form == OutputForm::side_by_side) vo.layout = Layout::sbs;
    // The views' size and the output's largest, for the encoder's test
    // before the work.
    const bool across = source->layout() == Layout::sbs || source->layout() == Layout::sbs_half;
    const bool half = source->layout() == Layout::sbs_half || source->layout() == Layout::tb_half;
    uint32_t view_w = source->width(), view_h = source->height();
    if (!two_videos && !half) (across ? view_w : view_h) /= 2;
    VideoFormat format;
    format.form = source->reader().expected_form();
    const uint32_t ax = std::max(2u, 1u << format.form.shift_x), ay = std::max(2u, 1u << format.form.shift_y);
    format.width = std::max(ax, (form == OutputForm::anaglyph ? 1 : 2) * (view_w / ax * ax));
    format.height = std::max(ay, view_h / ay * ay);
    AvWriter::probe(out_path, out_path, vo, format);
    PendingFile file(out_path);

    // One decode: each frame is analysed, then converged and written with
    // one crop for the whole take, which must hold every shift of it. The
    // first frames wait, up to the look-ahead, until the crop can be fixed:
    // a take that ends within the look-ahead is cropped to its own shifts,
    // a longer one to every shift the library can return with the search
    // extents it has used so far (the shift is minus a disparity within the
    // extents, low-pass filtered with the shifts before it, so it stays
    // within them). A frame whose shift leaves that crop (the extents
    // widened past it) ends the writing: the take is analysed to its end,
    // decoded again and written with the crop of all its shifts.
    std::vector<float> shifts;
    std::deque<HeldFrame> held;
    HeldPackets packets;
    std::unique_ptr<ConvergedVideo> video;
    std::unique_ptr<WriterThread> pipe; // writes `video`
    bool again = false;        // the take is written by a second decode
    float bound_lo = 0, bound_hi = 0; // the shifts the extents used so far allow
    size_t lookahead = 0;
    AvReader &reader = source->reader();
    reader.set_packet_sink([&](AVPacket *p) {
        if (pipe) pipe->packet(p);
        else if (!again) packets.hold(p);
    });
    auto open = [&](const Crop &crop, AvReader &from) {
        video = std::make_unique<ConvergedVideo>(file.temp_path(), out_path, vo, format, crop, form,
                                                 homography_of(take), from);
        for (const auto &n : video->writer().notes()) note(n);
        packets.hand_to(video->writer());
        pipe = std::make_unique<WriterThread>(*video);
    };
    auto give_up = [&] {
        again = true;
        pipe.reset();
        video.reset();
        held.clear();
        packets.clear();
    };
    auto write = [&](Picture &l, Picture &r, float shift, int64_t pts) {
        if (!video->crop().holds(shift)) give_up();
        else pipe->frame(l, r, shift, pts);
    };
    const ProgressText text(source->size_hint());
    StereoPair pair;
    Picture cl, cr;
    while (source->next_both(pair, cl, cr)) {
        const int64_t pts = reader.pts();
        const FrameResult r = take.add(pair);
        shifts.push_back(r.shift_px);
        frames_done(shifts.size());
        if (shifts.size() % kTrimEvery == 0) release_free_memory();
        progress(text(shifts.size(), "converging, shift " + shift_text(r.shift_px)));
        bound_lo = std::min({bound_lo, r.shift_px, -static_cast<float>(r.search_pos)});
        bound_hi = std::max({bound_hi, r.shift_px, static_cast<float>(r.search_neg)});
        if (again) continue;
        take.prepare(cl, cr);
        if (video) {
            write(cl, cr, r.shift_px, pts);
            continue;
        }
        if (lookahead == 0) {
            size_t bytes = 0;
            for (const Picture *p : {&cl, &cr})
                for (int i = 0; i < p->count(); ++i) bytes += p->planes[i].total();
            lookahead = std::max<size_t>(1, o.lookahead_bytes / std::max<size_t>(1, bytes));
        }
        held.emplace_back();
        hand_over(cl, held.back().left);
        hand_over(cr, held.back().right);
        held.back().shift = r.shift_px;
        held.back().pts = pts;
        if (held.size() < lookahead) continue;
        if (o.align.auto_align && !take.calibration()) {
            // Not aligned yet: the homography that shapes the crop is not known.
            give_up();
            continue;
        }
        // The extents the next frame is measured with count too.
        const ContextGeometry g = take.analyzer().geometry();
        open(crop_for(take, std::min(bound_lo, -static_cast<float>(g.search_pos)),
                      std::max(bound_hi, static_cast<float>(g.search_neg)), o.split_shift, form, ax, ay,
                      grid_of(*source, take)),
             reader);
        while (!held.empty() && !again) {
            HeldFrame f = std::move(held.front());
            held.pop_front();
            write(f.left, f.right, f.shift, f.pts);
        }
        release_free_memory();
    }
    if (shifts.empty()) throw Error(Exit::unreadable, input_name + ": no frame in the video");
    take.end();
    const size_t analysed = shifts.size();
    const VerdictCounts &verdicts = take.verdicts();
    const auto [lo_it, hi_it] = std::minmax_element(shifts.begin(), shifts.end());
    const BlockGrid grid = grid_of(*source, take); // the layout known from the frames read
    if (!video && !again) {
        // The whole take within the look-ahead: cropped to its own shifts.
        open(crop_for(take, *lo_it, *hi_it, o.split_shift, form, ax, ay, grid), reader);
        for (; !held.empty(); held.pop_front())
            pipe->frame(held.front().left, held.front().right, held.front().shift, held.front().pts);
    }
    if (again) {
        reader.set_packet_sink(nullptr);
        source = open_video(input);
        source->set_warn_damaged(false);
        open(crop_for(take, *lo_it, *hi_it, o.split_shift, form, ax, ay, grid), source->reader());
        source->reader().set_packet_sink([&pipe](AVPacket *p) { pipe->packet(p); });
        const ProgressText twice(2 * analysed);
        size_t n = 0;
        while (n < analysed && source->next_pictures(pair, cl, cr)) {
            take.prepare(cl, cr);
            pipe->frame(cl, cr, shifts[n], source->reader().pts());
            ++n;
            progress(twice(analysed + n, "writing " + out_path));
        }
        if (n != analysed)
            throw Error(Exit::bad_image, input_name + ": decodes to " + std::to_string(n) + " frames the second time, " +
                                             std::to_string(analysed) + " the first");
    }
    // The rest of the copied streams (audio running past the last frame).
    source->reader().drain_packets();
    source->reader().set_packet_sink(nullptr);
    pipe->finish();
    video->writer().finish();
    progress(text(analysed, "written to " + out_path), true);
    progress_done();
    file.commit();
    std::string counts;
    for (const Verdict v : {Verdict::within, Verdict::too_deep, Verdict::not_yet_within, Verdict::no_data})
        counts += (counts.empty() ? "" : ", ") + std::to_string(verdicts.count[static_cast<int>(v)]) + " " +
                  verdict_name(v);
    if (!quiet()) // --quiet: nothing but errors
        std::cout << input_name << ": " << analysed << " frames (" << counts << "), shift " << shift_text(*lo_it)
                  << " .. " << shift_text(*hi_it) << "; " << size_text(video->crop().out_w, video->crop().framing.height)
                  << " " << (form == OutputForm::anaglyph ? "anaglyph" : "side-by-side") << " "
                  << video->writer().encoder() << " video written to " << out_path << "\n";
    flush_standard_output();
    outputs.commit();
    return 0;
}

} // namespace

int run_converge(const ConvergeOptions &o, const Tuning &tuning, std::optional<Calibration> cal) {
    // What comes in and what goes out, all checked before any work.
    const InputSpec input = o.input.parse("converge");
    const bool video_in = input.is_video();
    if (o.outputs.empty() || o.outputs.size() > 2)
        throw Error(Exit::usage, "converge writes -o LEFT -o RIGHT (two pictures), or one -o picture or video");
    for (const auto &out : o.outputs) {
        const std::string ext = extension_of(out);
        if (!is_picture_extension(ext) && !is_video_extension(ext))
            throw Error(Exit::usage, "-o " + out + ": expected a .png or .jpg picture, or a .mp4, .mkv, .avi or .mov video");
        if (video_in != is_video_extension(ext))
            throw Error(Exit::usage, std::string("-o ") + out + ": " +
                                         (video_in ? "a video comes in, so a video goes out (.mp4, .mkv, .avi, .mov)"
                                                   : "pictures come in, so pictures go out (.png, .jpg)"));
    }
    if (o.outputs.size() == 2 && (video_in || o.anaglyph))
        throw Error(Exit::usage, std::string("two -o are the two views of a pair of pictures") +
                                     (o.anaglyph ? "; --anaglyph writes one" : "; a video goes out side by side"));
    if (o.quality < 1 || o.quality > 100) throw Error(Exit::out_of_range, "--quality must be 1 .. 100");
    if (!video_in && (!o.codec.empty() || o.crf || !o.preset.empty()))
        throw Error(Exit::usage, "--codec, --crf and --preset are for video output");
    if (o.crf && !(std::isfinite(*o.crf) && *o.crf >= 0 && *o.crf <= 63))
        throw Error(Exit::out_of_range, "--crf must be 0 .. 63");
    const OutputForm form = o.anaglyph ? OutputForm::anaglyph
                            : o.outputs.size() == 2 ? OutputForm::pair
                                                    : OutputForm::side_by_side;
    OutputSet outputs;
    for (const auto &in : input.paths) outputs.guard(in);
    for (const auto &out : o.outputs) outputs.check(out);
    TakeOptions measured;
    measured.tuning = tuning;
    measured.align = o.align;
    measured.calibration = std::move(cal);
    measured.undistort = o.undistort;
    measured.note_alignment = true;
    // A take is measured as `sequence` measures it.
    measured.watch_every = video_in ? 4 : 0;
    Take take(std::move(measured));

    if (!video_in) return converge_pair(o, input, form, take, outputs);
    return converge_video(o, input, form, take, outputs);
}

namespace {

// The command's options: its own, and the calibration and tuning group.
struct ConvergeCommand {
    ConvergeOptions options;
    TuningOptions tuning;
};

int converge(ConvergeCommand &c) {
    const Tuning tuning = c.tuning.resolve();
    c.options.align.validate(!c.tuning.calibration.empty());
    c.options.undistort = !c.tuning.no_undistort;
    std::optional<Calibration> cal = c.tuning.load();
    print_notes(cal);
    return run_converge(c.options, tuning, std::move(cal));
}

} // namespace

Subcommand converge_command() {
    auto c = std::make_shared<ConvergeCommand>();
    return {"converge",
            "write the pair converged: the right view rectified and moved by the measured shift, both cropped to "
            "their common columns",
            [c](CLI::App &sub) {
                sub.footer(std::string("\n") + converge_help() + "\n" + exit_code_table());
                c->options.input.add_to(sub, InputUse::pair_or_video);
                sub.add_option("-o,--output", c->options.outputs, "-o LEFT.png -o RIGHT.png, or one side-by-side picture or video "
                                                          "(.png, .jpg; .mp4, .mkv, .avi, .mov)")
                    ->allow_extra_args(false)
                    ->type_name("FILE");
                sub.add_flag("--anaglyph", c->options.anaglyph, "write one red/cyan anaglyph (picture or video) instead");
                sub.add_flag("--split-shift", c->options.split_shift, "move each view by half the shift, in opposite directions");
                sub.add_option("--codec", c->options.codec, "video encoder or codec by ffmpeg's names (libx264, h264, hevc, ffv1, mjpeg, "
                                                    "...); default: as ffmpeg chooses for the container (H.264 for .mp4 and "
                                                    ".mov), lossless FFV1 for .mkv")
                    ->type_name("NAME");
                sub.add_option("--crf", c->options.crf, "the encoder's constant rate factor, as ffmpeg's -crf (libx264: 0 lossless .. 51, "
                                                "default 23)")
                    ->type_name("N");
                sub.add_option("--preset", c->options.preset, "the encoder's preset, as ffmpeg's -preset (libx264: ultrafast .. veryslow, "
                                                      "default medium)")
                    ->type_name("NAME");
                sub.add_option("--quality", c->options.quality, "JPEG quality of .jpg pictures and of MJPEG video, 1 .. 100")
                    ->capture_default_str();
                c->tuning.add_to(sub);
                c->options.align.add_to(sub);
            },
            [c] { return converge(*c); }};
}

} // namespace parvex::cli
