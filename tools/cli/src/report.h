// Printing results: a table for people, JSON and CSV for programs. The field
// names are part of the tool's interface and stay stable.
#pragma once

#include "analysis.h"

#include <nlohmann/json.hpp>

#include <string>

namespace parvex::cli {

// One frame's results as a JSON object:
//   frame, state, state_code, shift_px, depth_ratio, comfort_limit_px,
//   range_px (null without data), kept_min_px, kept_max_px (null without
//   data), key_points, disparities.
nlohmann::json frame_json(const FrameResult &r);

// The settings a run used, as a JSON object.
nlohmann::json tuning_json(const Tuning &t, const s3d_context_t &ctx);

std::string csv_header();
std::string csv_line(const FrameResult &r);

std::string table_header();
std::string table_line(const FrameResult &r);

} // namespace parvex::cli
