// parvex: analyse stereo pairs and sequences with libparvex, and show what
// was measured.
#include "measure/align.h"
#include "measure/analysis.h"
#include "measure/take.h"
#include "commands/calibrate.h"
#include "calib/calibration.h"
#include "commands/converge.h"
#include "commands/demo.h"
#include "output/draw.h"
#include "report/errors.h"
#include "input/frames.h"
#include "input/source.h"
#include "input/image.h"
#include "report/messages.h"
#include "output/output.h"
#include "report/progress.h"
#include "report/report.h"
#include "input/video.h"
#include "measure/undistort.h"

#include "parvex.h"

#include <CLI/CLI.hpp>
#include <opencv2/core.hpp>

#include <malloc.h>
#include <unistd.h>

#if PARVEX_CLI_LIBLOG
#include <android/log.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>

#ifndef PARVEX_TOOL_VERSION
#define PARVEX_TOOL_VERSION "unknown"
#endif

namespace parvex::cli {

const char *exit_code_table() {
    return "Exit codes:\n"
           "  0  success\n"
           "  1  internal error\n"
           "  2  usage: unknown option, missing argument, malformed value\n"
           "  3  an option value out of range\n"
           "  4  a missing, unreadable or empty input (file, folder or frame stream); images are read from\n"
           "     regular files only, never from a pipe or a device\n"
           "  5  an input that does not decode whole to an 8-bit image (cut short, corrupt, or claiming\n"
           "     more pixels than the file can hold)\n"
           "  6  left and right of different sizes, frames unusable (odd side-by-side width, too small), or a\n"
           "     stereo photo without two views (an MPO of one image, a mono JPS)\n"
           "  7  a calibration that cannot be read or made: a malformed file (the message names the file\n"
           "     and the field), too few usable chessboard pairs, or an alignment that cannot be estimated\n"
           "  8  a raw frame stream that ends in the middle of a frame\n"
           "  9  an output file or standard output that cannot be written\n"
           " 10  the library refused a call\n"
           " 11  not enough memory\n";
}

namespace {

// Tuning options as typed on the command line; converted and range-checked
// once the frame size is known.
struct TuningOptions {
    double angle_of_view, angular_disparity, lpf_weight, effect, display_distance;
    long long search_neg, search_pos;
    std::string search = "auto";
    CLI::Option *search_neg_option = nullptr, *search_pos_option = nullptr, *search_option = nullptr;
    bool equalize = false, no_brightness_match = false;
    std::string window;
    bool half_height = false, no_undistort = false;
    std::vector<std::string> calibration;

    TuningOptions() {
        const Tuning d = Tuning::defaults();
        angle_of_view = d.angle_of_view;
        angular_disparity = d.angular_disparity;
        lpf_weight = d.lpf_weight;
        effect = d.effect;
        display_distance = d.display_distance;
        search_neg = d.search_neg;
        search_pos = d.search_pos;
    }

    void add_to(CLI::App &app) {
        auto *g = app.add_option_group("Calibration and tuning");
        // One file per --calib, so that the images after it are never taken
        // for calibration files; OpenCV's pair is given as two --calib.
        g->add_option("--calib", calibration,
                      "calibration: a JSON file (P1 and P2, or K1, K2, R and T; FILE.json:KEY for one nested under "
                      "KEY), or OpenCV's intrinsics and extrinsics files (YAML, XML or JSON) as --calib "
                      "intrinsics.yml --calib extrinsics.yml; without it the pair is taken as rectified")
            ->allow_extra_args(false)
            ->type_name("FILE");
        g->add_flag("--no-undistort", no_undistort,
                    "keep the lens distortion of a calibration with D1/D2 (the views are undistorted by default)");
        g->add_option("--angle-of-view", angle_of_view,
                      "display's angle of view, whole degrees (1 .. 180; the library takes whole degrees)")
            ->capture_default_str();
        g->add_option("--angular-disparity", angular_disparity,
                      "acceptable angular disparity, degrees (above 0, at most 180)")
            ->capture_default_str();
        g->add_option("--lpf-weight", lpf_weight, "low-pass weight of the previous frame (0 .. 1)")
            ->capture_default_str();
        g->add_option("--effect", effect, "3D effect: where zero disparity lies in the range, 0 lowest .. 1 highest")
            ->capture_default_str();
        g->add_option("--display-distance", display_distance, "viewing distance (stored by the library, unused)")
            ->capture_default_str();
        g->add_option("--window", window, "analysis window X,Y,WIDTH,HEIGHT in frame pixels (default: whole frame)");
        g->add_flag("--half-height", half_height, "analyse at half height (vertical subsampling by 2)");
        search_option = g->add_option("--search", search,
                                      "auto: choose the search extents from the pair (and again when a sequence "
                                      "leaves them); default: the library's own (-30 .. +0 px)")
                            ->type_name("auto|default")
                            ->capture_default_str();
        search_neg_option = g->add_option("--search-neg", search_neg,
                                          "search extent below zero disparity, pixels (chosen by hand; the "
                                          "library's default is 30)");
        search_pos_option = g->add_option("--search-pos", search_pos,
                                          "search extent from zero upward, pixels (chosen by hand; the library's "
                                          "default is 0)");
        g->add_flag("--equalize", equalize,
                    "equalise local contrast (CLAHE) of both views before the analysis, for footage with few key "
                    "points; the device would not see this");
        g->add_flag("--no-brightness-match", no_brightness_match,
                    "analyse the right view as it comes even when its brightness differs from the left's (by "
                    "default a gain or exposure mismatch beyond 28 grey levels is corrected first)");
    }

    Tuning resolve() const {
        Tuning t = Tuning::defaults();
        // The library keeps the display's angle of view in whole degrees
        // (the other angles are fractional): 30 and 30.0 are accepted, 30.5
        // is refused rather than rounded behind the user's back.
        auto whole = [](double v, const char *name, double lo, double hi) {
            if (!std::isfinite(v) || v != std::floor(v) || v < lo || v > hi)
                throw Error(Exit::out_of_range, std::string(name) + " must be a whole number of degrees " +
                                                    std::to_string(static_cast<long long>(lo)) + " .. " +
                                                    std::to_string(static_cast<long long>(hi)) +
                                                    " (the library takes whole degrees)");
            return v;
        };
        t.angle_of_view = static_cast<uint32_t>(whole(angle_of_view, "--angle-of-view", 1, 180));
        if (search_neg < 0 || search_neg > 4095 || search_pos < 0 || search_pos > 4095)
            throw Error(Exit::out_of_range, "--search-neg and --search-pos must be 0 .. 4095");
        t.search_neg = static_cast<uint16_t>(search_neg);
        t.search_pos = static_cast<uint16_t>(search_pos);
        const bool manual = search_neg_option->count() > 0 || search_pos_option->count() > 0;
        if (search != "auto" && search != "default")
            throw Error(Exit::usage, "--search \"" + search + "\": expected auto or default");
        if (manual && search_option->count() > 0)
            throw Error(Exit::usage, "--search " + search + " and --search-neg/--search-pos exclude each other");
        t.search_auto = !manual && search == "auto";
        t.equalize = equalize;
        t.match_brightness = !no_brightness_match;
        t.angular_disparity = static_cast<float>(angular_disparity);
        t.lpf_weight = static_cast<float>(lpf_weight);
        t.effect = static_cast<float>(effect);
        t.display_distance = static_cast<float>(display_distance);
        t.full_height = !half_height;
        if (!window.empty()) {
            std::vector<uint32_t> m;
            if (!parse_numbers(window, ',', 4, m))
                throw Error(Exit::usage, "--window \"" + window + "\": expected X,Y,WIDTH,HEIGHT");
            t.window = s3d_window_t{m[0], m[1], m[2], m[3]};
        }
        // Ranges that do not depend on the frame size are checked at once.
        validate_tuning_values(t);
        return t;
    }

    static void validate_tuning_values(const Tuning &t) {
        // A frame large enough for any window and extent: only the values are checked here.
        Tuning copy = t;
        copy.window.reset();
        validate_tuning(copy, 65535, 65535);
    }

    std::optional<Calibration> load() const {
        if (calibration.empty()) return std::nullopt;
        if (calibration.size() > 2) throw Error(Exit::usage, "--calib takes one file, or two for OpenCV's pair");
        Calibration cal = load_calibration(calibration);
        if (no_undistort) note_uncorrected_distortion(cal);
        return cal;
    }
};

// What a take needs from the command line: the tuning, lens and alignment
// options, and the calibration loaded from them.
TakeOptions take_options(const TuningOptions &typed, const Tuning &tuning, const AlignOptions &align,
                         std::optional<Calibration> calibration, uint32_t watch_every) {
    TakeOptions t;
    t.tuning = tuning;
    t.align = align;
    t.calibration = std::move(calibration);
    t.undistort = !typed.no_undistort;
    t.watch_every = watch_every;
    t.note_alignment = watch_every != 0;
    return t;
}

void print_notes(const std::optional<Calibration> &cal) {
    if (!cal) return;
    for (const auto &n : cal->notes) note(n);
    for (const auto &w : cal->warnings) warn(w);
}

std::string describe_calibration(const std::optional<Calibration> &cal) {
    return cal ? "calibration " + cal->source : "no calibration (taken as rectified)";
}

// ---- analyze ---------------------------------------------------------------

struct AnalyzeOptions {
    InputOptions input;
    std::string overlay, anaglyph, histogram;
    long long frames = 1;
    bool json = false;
    TuningOptions tuning;
    AlignOptions align;
};

int analyze(const AnalyzeOptions &o) {
    const InputSpec input = o.input.parse("analyze");
    if (o.frames < 1 || o.frames > 100000) throw Error(Exit::out_of_range, "--frames must be 1 .. 100000");
    if (!o.overlay.empty()) check_picture_name("--overlay", o.overlay, false);
    if (!o.anaglyph.empty()) check_picture_name("--anaglyph", o.anaglyph, false);
    if (!o.histogram.empty()) check_picture_name("--histogram", o.histogram, true);
    const Tuning tuning = o.tuning.resolve();
    OutputSet outputs;
    for (const auto &in : input.paths) outputs.guard(in);
    for (const std::string *out : {&o.overlay, &o.anaglyph, &o.histogram})
        if (!out->empty()) outputs.check(*out);
    o.align.validate(!o.tuning.calibration.empty());
    std::optional<Calibration> cal = o.tuning.load();

    StereoPair pair;
    open_source(input)->next(pair);
    const Gray &left = pair.left;
    const std::string &left_name = pair.left_name, &right_name = pair.right_name;
    print_notes(cal);
    if (!o.overlay.empty()) check_picture_size(o.overlay, overlay_size(left.width, left.height));
    if (!o.anaglyph.empty()) check_picture_size(o.anaglyph, anaglyph_size(left.width, left.height));

    Take take(take_options(o.tuning, tuning, o.align, std::move(cal), 0));
    const bool pictures = !o.overlay.empty() || !o.anaglyph.empty() || !o.histogram.empty();
    std::vector<FrameResult> results;
    FrameDetail detail;
    const ProgressText progress_text(static_cast<size_t>(o.frames));
    for (long long i = 0; i < o.frames; ++i) {
        const bool last = i + 1 == o.frames;
        FrameDetail *d = last && pictures ? &detail : nullptr;
        results.push_back(i == 0 ? take.add(pair, d) : take.repeat(pair, d));
        if (o.frames >= 50) progress(progress_text(static_cast<size_t>(i + 1), "runs"), last);
    }
    progress_done();
    take.end();
    const FrameResult &r = results.back();
    const Analyzer &analyzer = take.analyzer();
    const AlignmentReport &alignment = take.alignment();
    const std::optional<Calibration> &used = take.calibration();
    const PictureContext pc = analyzer.geometry();
    if (!o.overlay.empty()) write_overlay(o.overlay, left, pc, detail, r);
    if (!o.anaglyph.empty()) write_anaglyph(o.anaglyph, pc, detail, r);
    if (!o.histogram.empty()) write_histogram(o.histogram, pc, detail, r);

    if (o.json) {
        nlohmann::json j = frame_json(r);
        j["input"] = {{"left", left_name}, {"right", right_name}, {"width", left.width}, {"height", left.height},
                      {"calibration", used && !o.align.auto_align ? nlohmann::json(used->source) : nlohmann::json(nullptr)}};
        j["settings"] = tuning_json(tuning, analyzer);
        j["alignment"] = alignment_json(alignment);
        nlohmann::json frames = nlohmann::json::array();
        for (const auto &f : results) frames.push_back(frame_json(f));
        j["frames"] = frames;
        // File names need not be UTF-8: bytes that are not are replaced (U+FFFD).
        std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        const ContextGeometry c = analyzer.geometry();
        std::cout << left_name << " + " << right_name << ": " << left.width << " x " << left.height
                  << ", analysed at " << c.analysis_width << " x " << c.analysis_height << ", "
                  << (o.align.auto_align ? std::string("rectified by --auto-align") : describe_calibration(used))
                  << ", " << describe_search(analyzer) << "\n"
                  << alignment_line(alignment) << table_header();
        for (const auto &f : results) std::cout << table_line(f);
    }
    flush_standard_output();
    outputs.commit();
    return 0;
}

// ---- sequence ----------------------------------------------------------------

struct SequenceOptions {
    InputOptions input;
    std::string plot;
    bool json = false;
    TuningOptions tuning;
    AlignOptions align;
};

int sequence(const SequenceOptions &o) {
    if (!o.plot.empty()) check_picture_name("--plot", o.plot, true);
    const Tuning tuning = o.tuning.resolve();
    OutputSet outputs;
    const InputSpec input = o.input.parse("sequence");
    for (const auto &in : input.paths) outputs.guard(in);
    if (!o.plot.empty()) outputs.check(o.plot);
    o.align.validate(!o.tuning.calibration.empty());
    std::optional<Calibration> cal = o.tuning.load();
    print_notes(cal);
    const std::unique_ptr<StereoSource> source = open_source(input);
    const ProgressText progress_text(source->size_hint());

    // The progress line lives on the terminal's last line; when the results
    // go to the same terminal it is cleared before each of them.
    const bool shared_terminal = isatty(STDOUT_FILENO);
    Take take(take_options(o.tuning, tuning, o.align, std::move(cal), 4));
    const auto started = std::chrono::steady_clock::now();
    // Per-frame records only for the plot: a long stream without one keeps
    // nothing per frame, only counts.
    std::vector<FrameResult> plotted;
    StereoPair pair;
    if (!o.json) {
        std::cout << csv_header();
        flush_standard_output();
    }
    while (source->next(pair)) {
        FrameResult r = take.add(pair);
        if (input.is_video()) r.time_s = pair.time_s;
        if (!o.plot.empty()) plotted.push_back(r);
        if (shared_terminal) progress_done();
        {
            const SignalsHeld held; // the line and its count together
            if (o.json)
                std::cout << frame_json(r).dump() << "\n";
            else
                std::cout << csv_line(r);
            flush_standard_output();
            frames_done(take.frames());
        }
        char note[64];
        std::snprintf(note, sizeof note, "%-10s shift %+8.3f px ", state_name(r.state), static_cast<double>(r.shift_px));
        progress(progress_text(r.frame, note));
    }
    progress_done();
    if (take.frames() == 0) throw Error(Exit::unreadable, "no frame in the input");
    take.end();
    if (!o.plot.empty()) write_plot(o.plot, plotted);
    outputs.commit();
    summary(sequence_summary(
        take.verdicts(), std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    return 0;
}

// The library logs a trace line per frame to the Android log, which on a
// Linux host prints to standard error. The tool shows those lines only with
// --verbose, so that its own output stays readable.
bool g_verbose = false;

#if PARVEX_CLI_LIBLOG
// The library's messages end in a newline, and the host's stderr logger adds
// its own: each goes out once, without the trailing ones.
void log_one_line(const struct __android_logger_data *data, const char *message) {
    std::string line = message ? message : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    __android_log_stderr_logger(data, line.c_str());
}
#endif


} // namespace

namespace {

// Positionals show in the usage line by what they hold (LEFT RIGHT), as set
// with type_name, rather than by their name and count.
class Formatter : public CLI::Formatter {
public:
    std::string make_option_usage(const CLI::Option *opt) const override {
        if (opt->get_positional() && !opt->get_type_name().empty()) return opt->get_type_name();
        return CLI::Formatter::make_option_usage(opt);
    }
};

int main_cli(int argc, char **argv) {
    CLI::App app{"parvex: measure stereo convergence with libparvex and show what was measured.", "parvex"};
    app.formatter(std::make_shared<Formatter>());
    app.footer(std::string("\n") + exit_code_table());
    app.require_subcommand(1, 1);
    float lib_version = 0, api_version = 0;
    s3d_get_version(&lib_version, &api_version);
    char version[96];
    std::snprintf(version, sizeof version, "parvex %s (library %.1f)", PARVEX_TOOL_VERSION,
                  static_cast<double>(lib_version));
    app.set_version_flag("--version", version);
    app.add_flag("-v,--verbose", g_verbose, "show the library's log messages on standard error");
    bool be_quiet = false;
    app.add_flag("-q,--quiet", be_quiet, "no notes, warnings or progress line on standard error (errors still show)");
    app.fallthrough();

    AnalyzeOptions ao;
    auto *an = app.add_subcommand("analyze", "analyse one stereo pair and print the results");
    an->alias("analyse");
    an->footer(std::string("\n") + exit_code_table());
    ao.input.add_to(*an, InputUse::pair);
    an->add_option("--frames", ao.frames,
                   "run the same pair N times on one context, each run from the state the one before left (low-pass "
                   "filter and hysteresis carry over), as over N frames of a still scene")
        ->capture_default_str();
    an->add_flag("--json", ao.json, "print one JSON object instead of the table");
    an->add_option("--overlay", ao.overlay, "write the left view with the collected key points")->type_name("FILE.png");
    an->add_option("--anaglyph", ao.anaglyph, "write a red/cyan anaglyph, without and with the shift")->type_name("FILE.png");
    an->add_option("--histogram", ao.histogram, "write the disparity histogram")->type_name("FILE.svg|FILE.png");
    ao.tuning.add_to(*an);
    ao.align.add_to(*an);

    SequenceOptions so;
    auto *sq = app.add_subcommand("sequence", "analyse a sequence of pairs, one CSV or JSON line per frame");
    sq->footer(std::string("\n") + exit_code_table());
    so.input.add_to(*sq, InputUse::sequence);
    sq->add_flag("--json", so.json, "one JSON object per line instead of CSV");
    sq->add_option("--plot", so.plot, "write a plot of shift, range and comfort limit over the frames")
        ->type_name("FILE.svg|FILE.png");
    so.tuning.add_to(*sq);
    so.align.add_to(*sq);

    ConvergeOptions co;
    TuningOptions ct;
    auto *cg = app.add_subcommand("converge", "write the pair converged: the right view rectified and moved by the "
                                              "measured shift, both cropped to their common columns");
    cg->footer(std::string("\n") + converge_help() + "\n" + exit_code_table());
    co.input.add_to(*cg, InputUse::pair_or_video);
    cg->add_option("-o,--output", co.outputs, "-o LEFT.png -o RIGHT.png, or one side-by-side picture or video "
                                              "(.png, .jpg; .mp4, .mkv, .avi, .mov)")
        ->allow_extra_args(false)
        ->type_name("FILE");
    cg->add_flag("--anaglyph", co.anaglyph, "write one red/cyan anaglyph (picture or video) instead");
    cg->add_flag("--split-shift", co.split_shift, "move each view by half the shift, in opposite directions");
    cg->add_option("--codec", co.codec, "video encoder or codec by ffmpeg's names (libx264, h264, hevc, ffv1, mjpeg, "
                                        "...); default: as ffmpeg chooses for the container (H.264 for .mp4 and "
                                        ".mov), lossless FFV1 for .mkv")
        ->type_name("NAME");
    cg->add_option("--crf", co.crf, "the encoder's constant rate factor, as ffmpeg's -crf (libx264: 0 lossless .. 51, "
                                    "default 23)")
        ->type_name("N");
    cg->add_option("--preset", co.preset, "the encoder's preset, as ffmpeg's -preset (libx264: ultrafast .. veryslow, "
                                          "default medium)")
        ->type_name("NAME");
    cg->add_option("--quality", co.quality, "JPEG quality of .jpg pictures and of MJPEG video, 1 .. 100")
        ->capture_default_str();
    ct.add_to(*cg);
    co.align.add_to(*cg);

    DemoOptions dopt;
    if (argc > 0 && argv[0]) dopt.program = argv[0];
    auto *dm = app.add_subcommand("demo", "render a synthetic stereo scene, analyse it and write the pictures");
    dm->footer(std::string("\n") + exit_code_table());
    dm->add_option("--out", dopt.out_dir, "folder for the pictures")->capture_default_str();
    dm->add_option("--size", dopt.size, "size of the rendered scene")->type_name("WxH")->capture_default_str();
    dm->add_option("--take", dopt.take, "frames of a take in which a plane comes nearer, for take.png (0: none)")
        ->capture_default_str();
    dm->add_flag("--json", dopt.json, "print one JSON object instead of text");

    CalibrateOptions copt;
    auto *cb = add_calibrate_command(app, copt);

    std::string help_topic;
    auto *hp = app.add_subcommand("help", "print the help of the tool or of one subcommand");
    hp->add_option("subcommand", help_topic, "the subcommand to describe")->type_name("[SUBCOMMAND]");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // The help to see is the subcommand's; a first word that names no
        // subcommand is said to be one (the tool's own options take no value).
        std::string what = e.what(), see = "parvex";
        for (const CLI::App *sub : app.get_subcommands()) see += " " + sub->get_name();
        if (app.get_subcommands().empty())
            for (int i = 1; i < argc; ++i)
                if (argv[i][0] != '-') {
                    what = std::string("no subcommand \"") + argv[i] + "\"";
                    break;
                }
        std::cerr << "parvex: " << what << " (see " << see << " --help)\n";
        return static_cast<int>(Exit::usage);
    }

    set_quiet(be_quiet);
    quiet_video_library(g_verbose);
#if PARVEX_CLI_LIBLOG
    // Only messages above this priority get through; the library logs at
    // ANDROID_LOG_ERROR.
    if (!g_verbose) __android_log_set_minimum_priority(ANDROID_LOG_FATAL);
    __android_log_set_logger(log_one_line);
#endif
    if (*hp) {
        if (help_topic.empty()) {
            std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
            return 0;
        }
        try {
            std::cout << app.get_subcommand(help_topic)->help(app.get_name());
            return 0;
        } catch (const CLI::OptionNotFound &) {
            std::cerr << "parvex: help: no subcommand \"" << help_topic << "\" (see parvex --help)\n";
            return static_cast<int>(Exit::usage);
        }
    }
    try {
        if (*an) return analyze(ao);
        if (*sq) return sequence(so);
        if (*cg) {
            const Tuning tuning = ct.resolve();
            co.align.validate(!ct.calibration.empty());
            co.undistort = !ct.no_undistort;
            std::optional<Calibration> cal = ct.load();
            print_notes(cal);
            return run_converge(co, tuning, std::move(cal));
        }
        if (*dm) return run_demo(dopt);
        if (*cb) return run_calibrate(copt);
        return static_cast<int>(Exit::usage);
    } catch (const Error &e) {
        std::cout << std::flush;
        progress_done();
        std::cerr << "parvex: " << e.what() << "\n";
        return static_cast<int>(e.code());
    } catch (const std::bad_alloc &) {
        std::cout << std::flush;
        progress_done();
        std::cerr << "parvex: not enough memory\n";
        return static_cast<int>(Exit::no_memory);
    } catch (const cv::Exception &e) {
        std::cout << std::flush;
        progress_done();
        if (e.code == cv::Error::StsNoMem) {
            std::cerr << "parvex: not enough memory\n";
            return static_cast<int>(Exit::no_memory);
        }
        std::cerr << "parvex: internal error: " << e.what() << "\n";
        return static_cast<int>(Exit::internal);
    } catch (const std::exception &e) {
        std::cerr << "parvex: internal error: " << e.what() << "\n";
        return static_cast<int>(Exit::internal);
    }
}

// A run that succeeded fails when its output did not reach standard output
// (--help and --version included); after a failure the first message stands.
int with_output_flushed(int code) {
    try {
        flush_standard_output();
    } catch (const Error &e) {
        if (code != 0) return code;
        std::cerr << "parvex: " << e.what() << "\n";
        return static_cast<int>(e.code());
    }
    return code;
}

} // namespace

} // namespace parvex::cli

int main(int argc, char **argv) {
    // Frames come and go at the same few sizes: their buffers stay in the
    // heap for the next frame, instead of each being mapped afresh (and its
    // pages faulted in again) and unmapped, which cost a video run a
    // quarter of its time.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    parvex::cli::remove_pending_files_on_signals();
    // OpenCV's work in the tool is small beside the library's; its worker
    // pool, which cannot always start under memory pressure (and then aborts
    // the process from a worker), stays unused.
    cv::setNumThreads(0);
    const int code = parvex::cli::with_output_flushed(parvex::cli::main_cli(argc, argv));
    parvex::cli::release_drawing_caches();
    return code;
}
