// What several subcommands share: the calibration and tuning options, as
// typed and as the take needs them.
#pragma once

#include "calib/calibration.h"
#include "measure/align.h"
#include "measure/analysis.h"
#include "measure/take.h"

#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace parvex::cli {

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

    // Registers the group "Calibration and tuning" on a subcommand.
    void add_to(CLI::App &app);
    // The tuning record; throws Error(usage / out_of_range).
    Tuning resolve() const;
    // The calibration given, or none; throws as load_calibration does.
    std::optional<Calibration> load() const;

private:
    static void validate_tuning_values(const Tuning &t);
};

// What a take needs from the command line: the tuning, lens and alignment
// options, and the calibration loaded from them (notes and warnings said).
TakeOptions take_options(const TuningOptions &typed, const Tuning &tuning, const AlignOptions &align,
                         std::optional<Calibration> calibration, uint32_t watch_every);

// The calibration's notes and warnings, said once.
void print_notes(const std::optional<Calibration> &cal);
std::string describe_calibration(const std::optional<Calibration> &cal);

} // namespace parvex::cli
