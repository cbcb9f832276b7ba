/*
 * Formats a frame's result as a JSON object, a CSV line or a table line, and a run's settings as
 * JSON. Values held in eighths of a pixel are divided by kSubpixel on the way out, while shift_px
 * is passed on as it stands. CSV keeps enough digits to read back the same number; the table
 * rounds for reading.
 */
#include "report.h"

#include <cstdio>
#include <cstdlib>

namespace parvex::cli {

namespace {

// A stored 20 is 2.5 px. Being a double, it also makes each division floating-point, so the
// fraction is kept.
constexpr double kSubpixel = 8.0;

// Shortest text that reads back as the same float.
std::string exact(float v) {
    char buf[32];
    // %g drops trailing zeros, so 0.5 prints as 0.5 even at six digits; 1/3 as a float needs
    // eight, 0.33333334. Nine digits are enough for any finite float, so the last pass succeeds.
    for (int precision = 6; precision <= 9; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(v));
        if (std::strtof(buf, nullptr) == v) break;
    }
    return buf;
}

// Shortest text that reads back as the same double.
std::string exact(double v) {
    char buf[40];
    for (int precision = 6; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

} // namespace

nlohmann::json frame_json(const FrameResult &r) {
    nlohmann::json j;
    j["frame"] = r.frame;
    j["state"] = state_name(r.state);
    j["state_code"] = r.state;
    j["shift_px"] = r.shift_px;
    j["depth_ratio"] = r.depth_ratio;
    j["comfort_limit_px"] = r.comfort_limit / kSubpixel;
    if (r.has_data) {
        j["range_px"] = r.range / kSubpixel;
        j["kept_min_px"] = r.kept_min / kSubpixel;
        j["kept_max_px"] = r.kept_max / kSubpixel;
    } else {
        // The keys stay, as null, so that each frame's object has the same set of keys.
        j["range_px"] = nullptr;
        j["kept_min_px"] = nullptr;
        j["kept_max_px"] = nullptr;
    }
    j["key_points"] = r.key_points;
    j["disparities"] = r.disparities;
    return j;
}

nlohmann::json tuning_json(const Tuning &t, const s3d_context_t &ctx) {
    nlohmann::json j;
    j["angle_of_view"] = t.angle_of_view;
    j["angular_disparity"] = t.angular_disparity;
    j["lpf_weight"] = t.lpf_weight;
    j["effect"] = t.effect;
    j["display_distance"] = t.display_distance;
    j["search_neg"] = t.search_neg;
    j["search_pos"] = t.search_pos;
    j["full_height"] = t.full_height;
    j["analysis_width"] = ctx.analysis_width;
    j["analysis_height"] = ctx.analysis_height;
    // The window in analysis pixels, as the library holds it.
    j["window"] = {{"x", ctx.window.x}, {"y", ctx.window.y}, {"width", ctx.window.width}, {"height", ctx.window.height}};
    return j;
}

std::string csv_header() {
    return "frame,state,state_code,shift_px,depth_ratio,comfort_limit_px,range_px,key_points,disparities\n";
}

std::string csv_line(const FrameResult &r) {
    std::string s = std::to_string(r.frame) + "," + state_name(r.state) + "," + std::to_string(r.state) + "," +
                    exact(r.shift_px) + "," + exact(r.depth_ratio) + "," +
                    exact(r.comfort_limit / kSubpixel) + ",";
    // Without data the field is empty but its comma still follows, so the line keeps its nine
    // columns.
    if (r.has_data) s += exact(r.range / kSubpixel);
    s += "," + std::to_string(r.key_points) + "," + std::to_string(r.disparities) + "\n";
    return s;
}

std::string table_header() {
    return "frame  state       shift px  depth ratio  comfort limit px  range px  key points  disparities\n";
}

std::string table_line(const FrameResult &r) {
    char buf[200];
    char range[32] = "-";
    if (r.has_data) std::snprintf(range, sizeof range, "%.3f", r.range / kSubpixel);
    // The widths match the titles in table_header(), such as 16 for "comfort limit px"; change
    // both together.
    std::snprintf(buf, sizeof buf, "%5u  %-10s  %8.3f  %11.4f  %16.3f  %8s  %10u  %11u\n", r.frame,
                  state_name(r.state), static_cast<double>(r.shift_px), static_cast<double>(r.depth_ratio),
                  r.comfort_limit / kSubpixel, range, r.key_points, r.disparities);
    return buf;
}

} // namespace parvex::cli
