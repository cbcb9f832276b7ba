#include "commands/converge.h"

#include "report/errors.h"
#include "input/frames.h"
#include "input/image.h"
#include "report/messages.h"
#include "output/output.h"
#include "report/progress.h"
#include "report/report.h"
#include "measure/undistort.h"
#include "input/video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

namespace parvex::cli {

namespace {

std::string size_text(uint32_t w, uint32_t h) { return std::to_string(w) + " x " + std::to_string(h); }

bool is_picture_extension(const std::string &ext) { return ext == "png" || ext == "jpg" || ext == "jpeg"; }
bool is_video_extension(const std::string &ext) {
    return ext == "mp4" || ext == "mkv" || ext == "avi" || ext == "mov";
}

// OpenCV's writers print their refusals on standard error themselves; the
// tool says it in one line of its own.
class QuietStandardError {
public:
    QuietStandardError() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    ~QuietStandardError() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    QuietStandardError(const QuietStandardError &) = delete;
    QuietStandardError &operator=(const QuietStandardError &) = delete;

private:
    int saved_ = -1;
};

struct VideoFormat {
    std::string fourcc;
    int backend;
};

VideoFormat video_format(const std::string &path, const std::string &codec) {
    const std::string ext = extension_of(path);
    std::string fourcc = codec;
    if (fourcc.empty()) fourcc = ext == "mkv" ? "FFV1" : ext == "avi" ? "MJPG" : "avc1";
    // OpenCV's own MJPEG writer takes a quality; it writes AVI only.
    const int backend = fourcc == "MJPG" && ext == "avi" ? cv::CAP_OPENCV_MJPEG : cv::CAP_FFMPEG;
    return {fourcc, backend};
}

bool open_writer(cv::VideoWriter &writer, const std::string &temp, const VideoFormat &format, double fps,
                 uint32_t width, uint32_t height, int quality) {
    quiet_video_library();
    const std::string &f = format.fourcc;
    QuietStandardError quiet;
    try {
        if (!writer.open(temp, format.backend, cv::VideoWriter::fourcc(f[0], f[1], f[2], f[3]), fps,
                         cv::Size(static_cast<int>(width), static_cast<int>(height))))
            return false;
        if (format.backend == cv::CAP_OPENCV_MJPEG) writer.set(cv::VIDEOWRITER_PROP_QUALITY, quality);
        return true;
    } catch (const cv::Exception &) {
        return false;
    }
}

[[noreturn]] void cannot_write_video(const std::string &path, const VideoFormat &format) {
    throw Error(Exit::cannot_write, path + ": cannot write: no " + format.fourcc + " encoder for " +
                                        (extension_of(path).empty() ? "this" : "." + extension_of(path)) +
                                        " files here (see --codec)");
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
    std::vector<uchar> bytes;
    const std::string ext = extension_of(path);
    bool ok = false;
    try {
        ok = cv::imencode("." + ext, image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    } catch (const cv::Exception &) {
        ok = false;
    }
    if (!ok) throw Error(Exit::cannot_write, path + ": cannot encode the picture");
    write_text_file(path, std::string(bytes.begin(), bytes.end()));
}

std::string shift_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%+.3f px", s);
    return buf;
}

} // namespace

const char *converge_help() {
    return "Outputs and their sizes, for views of W x H (after --layout) and a shift s (px, the library's, per frame):\n"
           "  The right view is rectified by --calib and moved by s (toward higher columns when s > 0); both views\n"
           "  keep only the columns both cover, so a pair keeps K = W - ceil(|s|) columns of H rows (fewer when\n"
           "  the rectification leaves columns at an edge uncovered), the left view in whole pixels.\n"
           "  --split-shift moves each view by s/2 instead (same width).\n"
           "  -o L.png -o R.png: the two views, each K x H.\n"
           "  -o OUT.png (or .jpg): both side by side, 2K x H; with --anaglyph one K x H picture.\n"
           "  -o OUT.mp4 (.mkv, .avi, .mov): a video at the input's frame rate, shifts following the library's\n"
           "  low-pass filter; one crop for the whole take, K = W - ceil(max(0, largest s)) - ceil(max(0,\n"
           "  -smallest s)) (W - ceil(largest |s|) with --split-shift), less uncovered columns, K and H rounded\n"
           "  down to even; side by side 2K x H, or the K x H anaglyph.\n";
}

Framing framing_for(uint32_t width, uint32_t height, const std::vector<float> &shifts, bool split, bool even,
                    double a, double b) {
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
    if (lo == std::floor(lo)) {
        out_left = left(cv::Rect(static_cast<int>(lo), 0, size.width, size.height)).clone();
    } else {
        const cv::Matx23d move(1, 0, lo, 0, 1, 0);
        cv::warpAffine(left, out_left, move, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    }
    // Output pixel (x, y) of the right view shows the rectified right view at
    // (x + ro, y), which is the right view at H (x + ro, y).
    const cv::Matx33d to_right = cv::Matx33d(h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8]) *
                                 cv::Matx33d(1, 0, ro, 0, 1, 0, 0, 0, 1);
    cv::warpPerspective(right, out_right, to_right, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                        cv::BORDER_CONSTANT, cv::Scalar::all(0));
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
    if (!o.codec.empty()) {
        if (!video_in) throw Error(Exit::usage, "--codec is for video output");
        if (o.codec.size() != 4 || !std::all_of(o.codec.begin(), o.codec.end(), [](char c) { return c > ' ' && c < 127; }))
            throw Error(Exit::usage, "--codec \"" + o.codec + "\": expected a four-character code such as avc1, FFV1 or MJPG");
    }
    const OutputForm form = o.anaglyph ? OutputForm::anaglyph
                            : o.outputs.size() == 2 ? OutputForm::pair
                                                    : OutputForm::side_by_side;
    OutputSet outputs;
    for (const auto &in : input.paths) outputs.guard(in);
    for (const auto &out : o.outputs) outputs.check(out);
    // The rectification, known once the first pair is aligned.
    const Mat3 identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    auto homography = [&]() -> const Mat3 & { return cal ? cal->left_to_right : identity; };

    if (!video_in) {
        StereoPair pair;
        open_source(input, {true})->next(pair);
        if (o.align.swap) pair.swap_views();
        Gray &left = pair.left, &right = pair.right;
        cv::Mat &cl = pair.left_colour, &cr = pair.right_colour;
        const std::string &left_name = pair.left_name, &right_name = pair.right_name;
        // Lenses corrected first: the homography holds for pinhole views.
        LensCorrection lens(cal ? &*cal : nullptr, o.undistort);
        lens.apply(left, right);
        lens.apply(cl, 0);
        lens.apply(cr, 1);
        validate_tuning(tuning, left.width, left.height);
        const AlignmentReport alignment = align_pair(o.align, left, right, cal);
        note_alignment(alignment);
        const Mat3 &h = homography();
        Analyzer analyzer(left.width, left.height, tuning, cal ? &*cal : nullptr);
        analyzer.set_row_check(row_check_of(alignment, left.width, left.height));
        const FrameResult r = analyzer.run(left, right);
        warn_about(r, analyzer); // as analyze warns: a shift the scene does not vouch for
        double a = 0, b = 0;
        covered_columns(h, left.width, left.height, a, b);
        const Framing framing = framing_for(left.width, left.height, {r.shift_px}, o.split_shift, false, a, b);
        cv::Mat ol, orr;
        converge_views(cl, cr, h, framing, r.shift_px, ol, orr);
        if (form == OutputForm::pair) {
            write_picture(o.outputs[0], ol, o.quality);
            write_picture(o.outputs[1], orr, o.quality);
        } else {
            write_picture(o.outputs[0], compose(form, ol, orr), o.quality);
        }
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

    // Video: the first pass runs the library on every frame, so that the
    // crop can hold the take's largest shift; the second decodes the take
    // again and writes it.
    const std::string input_name = input.name();
    std::unique_ptr<VideoSource> source = open_video(input);
    const std::string &out_path = o.outputs[0];
    const VideoFormat format = video_format(out_path, o.codec);
    const double fps = source->fps() > 0 ? source->fps() : 25;
    PendingFile file(out_path);
    {
        // The encoder is tried before the work, on the frame's size.
        cv::VideoWriter probe;
        const bool ok = open_writer(probe, file.temp_path(), format, fps, std::max(2u, source->width() & ~1u),
                                    std::max(2u, source->height() & ~1u), o.quality);
        probe.release();
        std::remove(file.temp_path().c_str());
        if (!ok) cannot_write_video(out_path, format);
    }

    LensCorrection lens(cal ? &*cal : nullptr, o.undistort);
    std::vector<float> shifts;
    std::unique_ptr<Analyzer> analyzer;
    VerdictCounts verdicts;
    StereoPair pair;
    Gray &left = pair.left, &right = pair.right;
    uint32_t view_w = 0, view_h = 0;
    {
        const ProgressText text(source->size_hint());
        while (source->next(pair)) {
            if (o.align.swap) pair.swap_views();
            lens.apply(left, right);
            if (!analyzer) {
                // The rig stays as it is through a take: the first pair is
                // checked (and with --auto-align aligned) for all of them.
                validate_tuning(tuning, left.width, left.height);
                const AlignmentReport alignment = align_pair(o.align, left, right, cal);
                note_alignment(alignment);
                analyzer = std::make_unique<Analyzer>(left.width, left.height, tuning, cal ? &*cal : nullptr);
                analyzer->set_row_check(row_check_of(alignment, left.width, left.height));
                analyzer->watch_scene(4); // measured as `sequence` measures the take
                view_w = left.width;
                view_h = left.height;
            }
            const FrameResult r = analyzer->run(left, right);
            warn_about(r, *analyzer);
            shifts.push_back(r.shift_px);
            verdicts.add(r);
            progress(text(shifts.size(), "analysing, shift " + shift_text(r.shift_px)));
        }
        progress_done();
    }
    if (shifts.empty()) throw Error(Exit::unreadable, input_name + ": no frame in the video");
    const Mat3 &h = homography();
    double a = 0, b = 0;
    covered_columns(h, view_w, view_h, a, b);
    const Framing framing = framing_for(view_w, view_h, shifts, o.split_shift, true, a, b);
    const uint32_t out_w = form == OutputForm::anaglyph ? framing.width : 2 * framing.width;

    source = open_video(input, {true});
    cv::VideoWriter writer;
    if (!open_writer(writer, file.temp_path(), format, fps, out_w, framing.height, o.quality))
        cannot_write_video(out_path, format);
    {
        const ProgressText text(shifts.size());
        cv::Mat ol, orr;
        cv::Mat &cl = pair.left_colour, &cr = pair.right_colour;
        size_t n = 0;
        while (source->next(pair)) {
            if (n == shifts.size()) break;
            if (o.align.swap) pair.swap_views();
            lens.apply(cl, 0);
            lens.apply(cr, 1);
            converge_views(cl, cr, h, framing, shifts[n], ol, orr);
            try {
                writer.write(compose(form, ol, orr));
            } catch (const cv::Exception &) {
                throw Error(Exit::cannot_write, out_path + ": cannot write frame " + std::to_string(n + 1));
            }
            ++n;
            progress(text(n, "writing " + out_path), n == shifts.size());
        }
        progress_done();
        if (n != shifts.size())
            throw Error(Exit::bad_image, input_name + ": decodes to " + std::to_string(n) + " frames the second time, " +
                                             std::to_string(shifts.size()) + " the first");
    }
    writer.release();
    struct stat st {};
    if (stat(file.temp_path().c_str(), &st) != 0 || st.st_size == 0)
        throw Error(Exit::cannot_write, out_path + ": cannot write: the " + format.fourcc + " encoder wrote nothing");
    file.commit();
    const auto [lo, hi] = std::minmax_element(shifts.begin(), shifts.end());
    std::string counts;
    for (const Verdict v : {Verdict::within, Verdict::too_deep, Verdict::not_yet_within, Verdict::no_data})
        counts += (counts.empty() ? "" : ", ") + std::to_string(verdicts.count[static_cast<int>(v)]) + " " +
                  verdict_name(v);
    std::cout << input_name << ": " << shifts.size() << " frames (" << counts << "), shift " << shift_text(*lo) << " .. " << shift_text(*hi) << "; " << size_text(out_w, framing.height) << " "
              << (form == OutputForm::anaglyph ? "anaglyph" : "side-by-side") << " " << format.fourcc
              << " video written to " << out_path << "\n";
    flush_standard_output();
    outputs.commit();
    return 0;
}

} // namespace parvex::cli
