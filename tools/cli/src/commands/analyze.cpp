// `parvex analyze`: one stereo pair (or one pair run N times as a still
// take), printed as a table or JSON, with the pictures on request.
#include "commands/command.h"
#include "commands/options.h"
#include "input/source.h"
#include "measure/take.h"
#include "output/draw.h"
#include "output/output.h"
#include "report/errors.h"
#include "report/messages.h"
#include "report/progress.h"
#include "report/report.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>

namespace parvex::cli {

namespace {

// Filled by the option parser through references to these members; analyze only reads it.
struct AnalyzeOptions {
    InputOptions input;
    std::string overlay, anaglyph, histogram;
    long long frames = 1;
    bool json = false;
    TuningOptions tuning;
    AlignOptions align;
};

// Checks the options before it reads a picture, runs the pair through one Take, then writes the
// pictures and prints the results. Errors leave as exceptions, so the return value is 0 whenever
// it returns.
int analyze(const AnalyzeOptions &o) {
    const InputSpec input = o.input.parse("analyze");
    if (o.frames < 1 || o.frames > 100000) throw Error(Exit::out_of_range, "--frames must be 1 .. 100000");
    if (!o.overlay.empty()) check_picture_name("--overlay", o.overlay, false);
    if (!o.anaglyph.empty()) check_picture_name("--anaglyph", o.anaglyph, false);
    if (!o.histogram.empty()) check_picture_name("--histogram", o.histogram, true);
    const Tuning tuning = o.tuning.resolve();
    OutputSet outputs;
    // All input paths are registered before the first output is checked, so each check comes after
    // the full list of inputs.
    for (const auto &in : input.paths) outputs.guard(in);
    for (const std::string *out : {&o.overlay, &o.anaglyph, &o.histogram})
        if (!out->empty()) outputs.check(*out);
    o.align.validate(!o.tuning.calibration.empty());
    std::optional<Calibration> cal = o.tuning.load();

    StereoPair pair;
    // Takes a single pair from the source; later runs reuse it.
    open_source(input)->next(pair);
    const Gray &left = pair.left;
    const std::string &left_name = pair.left_name, &right_name = pair.right_name;
    print_notes(cal);
    // Done before the first run, so a picture size that is refused costs no analysis.
    if (!o.overlay.empty()) check_picture_size(o.overlay, overlay_size(left.width, left.height));
    if (!o.anaglyph.empty()) check_picture_size(o.anaglyph, anaglyph_size(left.width, left.height));

    // cal is moved from here on and must not be read again. The code below asks the take for the
    // calibration in use.
    Take take(take_options(o.tuning, tuning, o.align, std::move(cal), 0));
    const bool pictures = !o.overlay.empty() || !o.anaglyph.empty() || !o.histogram.empty();
    std::vector<FrameResult> results;
    FrameDetail detail;
    const ProgressText progress_text(static_cast<size_t>(o.frames));
    for (long long i = 0; i < o.frames; ++i) {
        const bool last = i + 1 == o.frames;
        // Detail is requested only for the last run, and only when a picture is wanted. With three
        // runs and an overlay, runs 0 and 1 pass null and run 2 fills detail, so the pictures show
        // the same run as r.
        FrameDetail *d = last && pictures ? &detail : nullptr;
        // The first run hands the pair over with add, and the later ones go through repeat. The
        // order matters, since each run starts from the state the one before left.
        results.push_back(i == 0 ? take.add(pair, d) : take.repeat(pair, d));
        if (o.frames >= 50) progress(progress_text(static_cast<size_t>(i + 1), "runs"), last);
    }
    progress_done();
    take.end();
    // The lower limit of 1 on --frames guarantees at least one result.
    const FrameResult &r = results.back();
    const Analyzer &analyzer = take.analyzer();
    const AlignmentReport &alignment = take.alignment();
    const std::optional<Calibration> &used = take.calibration();
    const PictureContext pc = analyzer.geometry();
    if (!o.overlay.empty()) write_overlay(o.overlay, left, pc, detail, r);
    if (!o.anaglyph.empty()) write_anaglyph(o.anaglyph, pc, detail, r);
    if (!o.histogram.empty()) write_histogram(o.histogram, pc, detail, r);

    if (o.json) {
        // The top level describes the last run. The "frames" array further down lists every run in
        // order, the last one included again.
        nlohmann::json j = frame_json(r);
        // The calibration is null both when none was used and under --auto-align, where the
        // alignment does not come from a file.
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
    // Comes before the commit, so if the flush throws, the commit is not reached.
    flush_standard_output();
    outputs.commit();
    return 0;
}

} // namespace

Subcommand analyze_command() {
    // Shared by both lambdas: the first binds the options to the members of this object and the
    // second reads them after parsing. The captured pointers keep it alive after this function
    // returns, which the bound references need.
    auto o = std::make_shared<AnalyzeOptions>();
    return {"analyze", "analyse one stereo pair and print the results",
            [o](CLI::App &sub) {
                sub.alias("analyse");
                o->input.add_to(sub, InputUse::pair);
                sub.add_option("--frames", o->frames,
                               "run the same pair N times on one context, each run from the state the one before left (low-pass "
                               "filter and hysteresis carry over), as over N frames of a still scene")
                    ->capture_default_str();
                sub.add_flag("--json", o->json, "print one JSON object instead of the table");
                sub.add_option("--overlay", o->overlay, "write the left view with the collected key points")->type_name("FILE.png");
                sub.add_option("--anaglyph", o->anaglyph, "write a red/cyan anaglyph, without and with the shift")->type_name("FILE.png");
                sub.add_option("--histogram", o->histogram, "write the disparity histogram")->type_name("FILE.svg|FILE.png");
                o->tuning.add_to(sub);
                o->align.add_to(sub);
            },
            [o] { return analyze(*o); }};
}

} // namespace parvex::cli
