/*
 * Turns the analysis options typed on the command line into the settings a take is measured with.
 * Registration binds each option to a field, parsing fills the fields, and only then can they be
 * resolved into a tuning and the calibration files loaded. Both results go, with the alignment
 * options, into one TakeOptions. Values that can be judged without a frame are refused here by
 * throwing Error, before a picture is needed. The last functions report the calibration to the
 * user.
 */
#include "commands/options.h"

#include "input/frames.h"
#include "report/errors.h"
#include "report/messages.h"
#include "measure/undistort.h"

#include <CLI/CLI.hpp>

#include <cmath>

namespace parvex::cli {

// CLI11 keeps references to the bound fields and writes them while parsing, so this object must
// stay alive and in place until the parse is over. Must run before resolve(), which reads the
// option pointers set here.
void TuningOptions::add_to(CLI::App &app) {
    auto *g = app.add_option_group("Calibration and tuning");
    // One file per --calib, so that the images after it are never taken
    // for calibration files; OpenCV's pair is given as two --calib.
    g->add_option("--calib", calibration,
                  "calibration: a JSON file (P1 and P2, or K1, K2, R and T; FILE.json:KEY for one nested under "
                  "KEY), or OpenCV's intrinsics and extrinsics files (YAML, XML or JSON) as --calib "
                  "intrinsics.yml --calib extrinsics.yml; without it the pair is taken as rectified")
        ->allow_extra_args(false)
        ->type_name("FILE");
    // Acts in two places: load() passes the calibration to note_uncorrected_distortion, and
    // take_options() clears `undistort`.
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
    // The pointer is kept because the bound string alone can't tell a typed value from the
    // default; resolve() asks its count().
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

// Call after parsing. Starts from the library's defaults and overwrites them field by field; the
// whole-degree and extent checks come before their narrowing casts, the remaining range checks at
// the end on the finished tuning.
Tuning TuningOptions::resolve() const {
    Tuning t = Tuning::defaults();
    // The library keeps the display's angle of view in whole degrees
    // (the other angles are fractional): 30 and 30.0 are accepted, 30.5
    // is refused rather than rounded behind the user's back.
    auto whole = [](double v, const char *name, double lo, double hi) {
        // With 1 .. 180, 30.0 equals its floor and passes, 30.5 differs from its floor 30 and
        // throws, and 0 falls below the lower bound. Whatever passes fits the cast to uint32_t.
        if (!std::isfinite(v) || v != std::floor(v) || v < lo || v > hi)
            throw Error(Exit::out_of_range, std::string(name) + " must be a whole number of degrees " +
                                                std::to_string(static_cast<long long>(lo)) + " .. " +
                                                std::to_string(static_cast<long long>(hi)) +
                                                " (the library takes whole degrees)");
        return v;
    };
    t.angle_of_view = static_cast<uint32_t>(whole(angle_of_view, "--angle-of-view", 1, 180));
    // Checked before the casts to uint16_t, which would turn an out-of-range extent into a
    // different, plausible one: 65566 would become 30.
    if (search_neg < 0 || search_neg > 4095 || search_pos < 0 || search_pos > 4095)
        throw Error(Exit::out_of_range, "--search-neg and --search-pos must be 0 .. 4095");
    t.search_neg = static_cast<uint16_t>(search_neg);
    t.search_pos = static_cast<uint16_t>(search_pos);
    // Counts occurrences, not values: typing --search-neg 30 is a choice by hand even though 30 is
    // the library's default.
    const bool manual = search_neg_option->count() > 0 || search_pos_option->count() > 0;
    if (search != "auto" && search != "default")
        throw Error(Exit::usage, "--search \"" + search + "\": expected auto or default");
    // Any typed --search conflicts with a typed extent, `default` included; an untyped one gives
    // way silently.
    if (manual && search_option->count() > 0)
        throw Error(Exit::usage, "--search " + search + " and --search-neg/--search-pos exclude each other");
    t.search_auto = !manual && search == "auto";
    t.equalize = equalize;
    t.match_brightness = !no_brightness_match;
    // Narrowed to float unchecked; the validation at the end judges the values as the library will
    // get them.
    t.angular_disparity = static_cast<float>(angular_disparity);
    t.lpf_weight = static_cast<float>(lpf_weight);
    t.effect = static_cast<float>(effect);
    t.display_distance = static_cast<float>(display_distance);
    t.full_height = !half_height;
    // An empty string leaves the window as the defaults have it. Here only the form is checked,
    // four numbers separated by commas; whether the window fits depends on the frame.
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

void TuningOptions::validate_tuning_values(const Tuning &t) {
    // A frame large enough for any window and extent: only the values are checked here.
    Tuning copy = t;
    // Dropped from the copy only, so the caller's tuning keeps its window.
    copy.window.reset();
    validate_tuning(copy, 65535, 65535);
}

// Returns nullopt when no --calib was given, which callers take to mean an already rectified pair.
// One file and OpenCV's pair go through the same call, as a list of one or two names.
std::optional<Calibration> TuningOptions::load() const {
    if (calibration.empty()) return std::nullopt;
    if (calibration.size() > 2) throw Error(Exit::usage, "--calib takes one file, or two for OpenCV's pair");
    Calibration cal = load_calibration(calibration);
    if (no_undistort) note_uncorrected_distortion(cal);
    return cal;
}
// What a take needs from the command line: the tuning, lens and alignment
// options, and the calibration loaded from them.
TakeOptions take_options(const TuningOptions &typed, const Tuning &tuning, const AlignOptions &align,
                         std::optional<Calibration> calibration, uint32_t watch_every) {
    TakeOptions t;
    t.tuning = tuning;
    t.align = align;
    // The parameter is taken by value and moved on, so a caller can hand over its calibration
    // without a copy or keep its own.
    t.calibration = std::move(calibration);
    t.undistort = !typed.no_undistort;
    t.watch_every = watch_every;
    // Follows from the interval: 4 turns alignment notes on, 0 turns them off together with the
    // watching.
    t.note_alignment = watch_every != 0;
    return t;
}

// Prints nothing without a calibration; otherwise all notes come before the first warning.
void print_notes(const std::optional<Calibration> &cal) {
    if (!cal) return;
    for (const auto &n : cal->notes) note(n);
    for (const auto &w : cal->warnings) warn(w);
}

std::string describe_calibration(const std::optional<Calibration> &cal) {
    return cal ? "calibration " + cal->source : "no calibration (taken as rectified)";
}

} // namespace parvex::cli
