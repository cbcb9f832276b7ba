// Printing results: a table for people, JSON and CSV for programs, the
// verdict in words, and the warnings about what a frame's results rest on.
// The field names are part of the tool's interface and stay stable.
#pragma once

#include "measure/analysis.h"

#include <nlohmann/json.hpp>

#include <string>

namespace parvex::cli {

// Below this many collected disparities the estimate is not to be trusted:
// its 5 % trims then take at most two from each end, so a couple of stray
// matches set the range (and below 20 nothing is trimmed at all).
constexpr uint32_t kFewDisparities = 50;

// A frame searched wider than the library's default extents whose scan area
// leaves out more than this fraction of the window's columns has lost a band
// to its search.
constexpr double kBandFraction = 0.15;

// What the library's state means for a frame, in four kinds.
enum class Verdict {
    no_data,        // nothing collected (the library says EXCEEDED)
    within,         // WITHIN: inside the comfort limit, or held there by the hysteresis
    too_deep,       // EXCEEDED with data: the range left the limit, and has not come back below 90 % of it
    not_yet_within, // NO_HISTORY with data: not once within the limit since the take (or configuration) began
};
Verdict verdict_of(const FrameResult &r);
// A short name of the kind: "no data", "within", "too deep", "not yet within".
const char *verdict_name(Verdict v);
// The verdict in plain words, with the figures it rests on, e.g. "too deep
// for the display (range 92.3 px, limit 85.3 px)".
std::string verdict_text(const FrameResult &r);

// One frame's results as a JSON object, a CSV line and a table line: the
// fields of report/fields.h.
nlohmann::json frame_json(const FrameResult &r);

// A survey of the search extents (null for none: extents chosen by hand),
// with the number of surveys the take has made so far.
nlohmann::json survey_json(const std::optional<Survey> &survey, uint32_t surveys);

// The settings a run used, as a JSON object (the extents those of the first
// frame, and the survey that chose them, null when chosen by hand).
nlohmann::json tuning_json(const Tuning &t, const Analyzer &analyzer);

std::string csv_header();
// `input`: the input's name, its own column.
std::string csv_line(const FrameResult &r, const std::string &input);

std::string table_header();
std::string table_line(const FrameResult &r);

// How the search extents were chosen, for the line above the table.
std::string describe_search(const Analyzer &analyzer);

// Warnings about one frame's results, each said once per take: matches piled
// at a search limit, too few disparities, a band of the frame dropped; and a
// note whenever the extents were chosen again. Call after every frame;
// `swapped` says that the views were exchanged with --swap.
void warn_about(const FrameResult &r, const Analyzer &analyzer, bool swapped = false);

// A sequence's closing line: frames, time, frames per second, and how many
// frames had each verdict.
std::string sequence_summary(const std::vector<FrameResult> &frames, double seconds);
// The same from counts, for a stream too long to keep its frames.
struct VerdictCounts {
    uint64_t frames = 0;
    uint64_t count[4] = {0, 0, 0, 0}; // by Verdict
    void add(const FrameResult &r);
};
std::string sequence_summary(const VerdictCounts &counts, double seconds);

} // namespace parvex::cli
