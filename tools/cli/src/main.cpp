// parvex: analyse stereo pairs and sequences with libparvex, and show what
// was measured. This file only dispatches: the tool's own options, one
// CLI11 subcommand per entry of the table in commands/, and every error
// mapped to its exit code.
#include "commands/command.h"
#include "output/draw.h"
#include "output/output.h"
#include "report/errors.h"
#include "report/messages.h"
#include "report/progress.h"
#include "input/video.h"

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

namespace {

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

    // One CLI11 subcommand per entry of the table, each with the exit codes
    // below its help.
    std::vector<Subcommand> table = subcommands(argc > 0 && argv[0] ? argv[0] : "parvex");
    std::vector<CLI::App *> parsed;
    for (Subcommand &c : table) {
        CLI::App *sub = app.add_subcommand(c.name, c.help);
        sub->footer(std::string("\n") + exit_code_table());
        c.options(*sub);
        parsed.push_back(sub);
    }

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
        for (size_t i = 0; i < table.size(); ++i)
            if (*parsed[i]) return table[i].run();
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
#ifdef __GLIBC__
    // Decoder, reader, analysis, side-job and writer threads each took a
    // heap of their own, and each kept what it freed: two heaps hold a
    // 1080p take in some 110 MB less, as fast.
    mallopt(M_ARENA_MAX, 2);
#endif
    parvex::cli::remove_pending_files_on_signals();
    // OpenCV's work in the tool is small beside the library's; its worker
    // pool, which cannot always start under memory pressure (and then aborts
    // the process from a worker), stays unused.
    cv::setNumThreads(0);
    const int code = parvex::cli::with_output_flushed(parvex::cli::main_cli(argc, argv));
    parvex::cli::release_drawing_caches();
    return code;
}
