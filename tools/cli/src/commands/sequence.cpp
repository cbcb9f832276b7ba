// `parvex sequence`: a take (folder, video, two videos or raw frames) as one
// CSV or JSON line per frame, with a plot on request.
#include "commands/command.h"
#include "commands/options.h"
#include "input/read_ahead.h"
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

#include <unistd.h>

#include <chrono>
#include <deque>
#include <exception>
#include <cstdio>
#include <iostream>
#include <memory>

namespace parvex::cli {

namespace {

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
    // Decoded (and made luma) a few frames ahead of the analysis; raw
    // frames, which cost nothing to decode, are read as they come (a live
    // stream is not waited on for frames after a failure).
    const std::unique_ptr<StereoSource> source =
        input.kind == InputKind::raw ? open_source(input) : read_ahead(open_source(input));
    const ProgressText progress_text(source->size_hint());

    // The progress line lives on the terminal's last line; when the results
    // go to the same terminal it is cleared before each of them.
    const bool shared_terminal = isatty(STDOUT_FILENO);
    // The pairs read ahead of the one measured, which the take is told of
    // so that their runs' first stages go on beside the frames before
    // them (not for raw frames: a live stream's line waits for nothing
    // after its frame). What reading one says, and its failure, comes when
    // its turn does, as when read then.
    struct Read {
        StereoPair pair;
        std::vector<KeptMessage> said;
    };
    const size_t ahead = input.kind == InputKind::raw ? 0 : Analyzer::kMostAhead;
    // Before the take, so that its work on them ends before they go.
    std::deque<Read> window;
    std::vector<KeptMessage> last_said; // of the read that ended the input, or failed
    std::exception_ptr read_error;
    bool more = true;
    StereoPair done; // the last pair measured, for the next read to fill again
    Take take(take_options(o.tuning, tuning, o.align, std::move(cal), 4));
    const auto started = std::chrono::steady_clock::now();
    // Per-frame records only for the plot: a long stream without one keeps
    // nothing per frame, only counts.
    std::vector<FrameResult> plotted;
    if (!o.json) {
        std::cout << csv_header();
        flush_standard_output();
    }
    auto fill = [&] {
        while (more && !read_error && window.size() <= ahead) {
            window.emplace_back();
            Read &read = window.back();
            read.pair = std::move(done);
            done = StereoPair();
            keep_messages_here(&read.said);
            try {
                more = source->next(read.pair);
                if (more && window.size() > 1) take.coming(read.pair);
            } catch (...) {
                read_error = std::current_exception();
            }
            keep_messages_here(nullptr);
            if (!more || read_error) {
                last_said = std::move(read.said);
                window.pop_back();
            }
        }
    };
    auto next = [&] {
        done = std::move(window.front().pair);
        window.pop_front();
        fill();
    };
    for (fill(); !window.empty(); next()) {
        say_kept(window.front().said);
        StereoPair &pair = window.front().pair;
        FrameResult r = take.add(pair);
        if (input.is_video()) r.time_s = pair.time_s;
        if (!o.plot.empty()) plotted.push_back(r);
        if (shared_terminal) progress_done();
        {
            const SignalsHeld held; // the line and its count together
            if (o.json) {
                // The first line also carries the alignment the take rests on,
                // and it and every line whose extents were chosen again the
                // survey that chose them.
                nlohmann::json line = frame_json(r);
                if (r.frame == 1) line["alignment"] = alignment_json(take.alignment());
                if (r.frame == 1 || r.resurveyed)
                    line["survey"] = survey_json(r.frame == 1 ? take.analyzer().first_survey()
                                                              : take.analyzer().last_survey(),
                                                 take.analyzer().surveys());
                std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
            } else {
                std::cout << csv_line(r, input.name());
            }
            flush_standard_output();
            frames_done(take.frames());
        }
        char note[64];
        std::snprintf(note, sizeof note, "%-10s shift %+8.3f px ", state_name(r.state), static_cast<double>(r.shift_px));
        progress(progress_text(r.frame, note));
    }
    say_kept(last_said);
    if (read_error) std::rethrow_exception(read_error);
    progress_done();
    if (take.frames() == 0) throw Error(Exit::unreadable, "no frame in the input");
    take.end();
    if (!o.plot.empty()) write_plot(o.plot, plotted);
    outputs.commit();
    summary(sequence_summary(
        take.verdicts(), std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    return 0;
}

} // namespace

Subcommand sequence_command() {
    auto o = std::make_shared<SequenceOptions>();
    return {"sequence", "analyse a sequence of pairs, one CSV or JSON line per frame",
            [o](CLI::App &sub) {
                o->input.add_to(sub, InputUse::sequence);
                sub.add_flag("--json", o->json, "one JSON object per line instead of CSV");
                sub.add_option("--plot", o->plot, "write a plot of shift, range and comfort limit over the frames")
                    ->type_name("FILE.svg|FILE.png");
                o->tuning.add_to(sub);
                o->align.add_to(sub);
            },
            [o] { return sequence(*o); }};
}

} // namespace parvex::cli
