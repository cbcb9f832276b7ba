#include "commands/demo.h"

#include "commands/command.h"

#include "measure/analysis.h"
#include "measure/take.h"
#include "output/draw.h"
#include "calib/calibration.h"
#include "report/errors.h"
#include "output/output.h"
#include "input/frames.h"
#include "report/report.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#if PARVEX_HAVE_SCENE
#include "scene.h"
#endif

namespace parvex::cli {

#if PARVEX_HAVE_SCENE

namespace {

void make_folder(const std::string &dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir))
        throw Error(Exit::cannot_write, dir + ": cannot create the folder" + (ec ? ": " + ec.message() : ""));
}

Gray to_gray(const std::vector<uint8_t> &pixels, uint32_t w, uint32_t h) {
    Gray g(w, h);
    g.pixels = pixels;
    return g;
}

// The scene's cameras as a stereo calibration would report them: intrinsics
// in corner-origin pixels (principal point at pixel (w >> 1, h >> 1)), the
// right camera's rotation and its baseline.
nlohmann::json calibration_json(const scene::Layout &layout, const scene::Scene &sc) {
    const double F = sc.focal;
    const nlohmann::json K = {{F, 0, static_cast<double>(sc.width >> 1)},
                              {0, F, static_cast<double>(sc.height >> 1)},
                              {0, 0, 1}};
    const auto r = scene::rotation_matrix(layout.rotation);
    const nlohmann::json R = {{r[0], r[1], r[2]}, {r[3], r[4], r[5]}, {r[6], r[7], r[8]}};
    // The right camera's centre lies at (baseline, 0, 0): T = -R C.
    const double b = layout.baseline;
    return {{"K1", K}, {"K2", K}, {"R", R}, {"T", {-b * r[0], -b * r[3], -b * r[6]}}, {"image_size", {sc.width, sc.height}}};
}

// The same calibration as the tool reads it back from the file.
Calibration calibration_of(const nlohmann::json &j) {
    auto mat = [&](const char *key) {
        Mat3 m;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                m[static_cast<size_t>(3 * r + c)] = j[key][static_cast<size_t>(r)][static_cast<size_t>(c)].get<double>();
        return m;
    };
    Calibration cal;
    homography_from_krt(mat("K1"), mat("K2"), mat("R"), cal.left_to_right);
    cal.image_size = std::array<uint32_t, 2>{j["image_size"][0].get<uint32_t>(), j["image_size"][1].get<uint32_t>()};
    cal.source = "calibration.json";
    return cal;
}

// The frames of a take over which the nearest plane comes nearer: 7 to 14,
// or the second half of a shorter take, so that every take shows it.
struct Approach {
    long long first, last;
};
Approach approach_of(long long take) { return take >= 14 ? Approach{7, 14} : Approach{take / 2 + 1, take}; }

// The take: the nearest plane comes 8 pixels nearer over the approach and
// stays there, so the plot shows the low-pass filter following it.
scene::Layout take_frame(const scene::Layout &base, long long frame, Approach a) {
    scene::Layout layout = base;
    size_t nearest = 0;
    for (size_t i = 1; i < layout.layers.size(); ++i)
        if (layout.layers[i].disparity < layout.layers[nearest].disparity) nearest = i;
    const double t = std::clamp(static_cast<double>(frame - (a.first - 1)) / static_cast<double>(a.last - a.first + 1),
                                0.0, 1.0);
    layout.layers[nearest].disparity -= 8.0 * t;
    layout.seed = base.seed + static_cast<uint64_t>(frame); // fresh sensor noise per frame
    return layout;
}

// What the geometry predicts: the comfort limit from the display settings
// alone, shift and range from the planes' disparities.
struct Prediction {
    double shift, range, limit;
    const char *state;
};

Prediction predict(const scene::Scene &sc, const Tuning &tuning, uint32_t width) {
    Prediction p;
    p.shift = sc.expected_shift(tuning.effect);
    p.range = sc.expected_range();
    p.limit = static_cast<double>(tuning.angular_disparity) * width / tuning.angle_of_view;
    // One run from a fresh context: a range below 90 % of the limit enters
    // WITHIN, one above it leaves the state where every take starts.
    p.state = p.range < 0.9 * p.limit ? "WITHIN" : "NO_HISTORY";
    return p;
}

void print_json(const DemoOptions &o, const FrameResult &r, const Prediction &p, const scene::Scene &sc,
                const std::vector<FrameResult> &take) {
    nlohmann::json j = frame_json(r);
    auto number = [](double v) { return shortest_double(static_cast<float>(v)); };
    j["predicted"] = {{"shift_px", number(p.shift)},
                      {"range_px", number(p.range)},
                      {"comfort_limit_px", number(p.limit)},
                      {"state", p.state}};
    nlohmann::json planes = nlohmann::json::array();
    for (size_t i = 0; i < sc.disparities.size(); ++i)
        planes.push_back({{"disparity_px", number(sc.disparities[i])}, {"visible_pixels", sc.visible_pixels[i]}});
    j["planes"] = planes;
    nlohmann::json frames = nlohmann::json::array();
    for (const auto &f : take) frames.push_back(frame_json(f));
    j["take"] = frames;
    j["folder"] = o.out_dir;
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

void print_text(const DemoOptions &o, const FrameResult &r, const Prediction &p, const scene::Scene &sc,
                const scene::Layout &layout, const std::vector<FrameResult> &take, uint32_t width, uint32_t height) {
    std::printf("Synthetic scene, %u x %u: %zu planes at disparities", width, height, sc.disparities.size());
    for (double d : sc.disparities) std::printf(" %.2f", d);
    std::printf(" px;\nright camera turned by yaw %.2f, pitch %.2f, roll %.2f degrees, undone by its calibration.\n\n",
                layout.rotation.yaw, layout.rotation.pitch, layout.rotation.roll);
    std::printf("%-18s %12s %12s\n", "", "measured", "predicted");
    std::printf("%-18s %12.3f %12.3f\n", "shift, px", static_cast<double>(r.shift_px), p.shift);
    std::printf("%-18s %12.3f %12.3f\n", "range, px", r.has_data ? eighths_to_px(r.range) : 0.0, p.range);
    std::printf("%-18s %12.3f %12.3f\n", "comfort limit, px", eighths_to_px(r.comfort_limit), p.limit);
    std::printf("%-18s %12s %12s\n", "state", state_name(r.state), p.state);
    std::printf("%-18s %12.4f\n", "depth ratio", static_cast<double>(r.depth_ratio));
    std::printf("%-18s %12u\n", "key points", r.key_points);
    std::printf("%-18s %12u\n", "disparities", r.disparities);
    if (!take.empty()) {
        const Approach a = approach_of(o.take);
        if (a.first == 1)
            std::printf("\nA take of 1 frame in which the nearest plane comes 8 px nearer at once:\n");
        else if (a.first == a.last)
            std::printf("\nA take of %zu frames in which the nearest plane comes 8 px nearer at once, at frame %lld:\n",
                        take.size(), a.first);
        else
            std::printf("\nA take of %zu frames in which the nearest plane comes 8 px nearer over frames %lld to %lld:\n",
                        take.size(), a.first, a.last);
        std::cout << table_header();
        for (const auto &f : take) std::cout << table_line(f);
    }
    std::printf("\nPictures in %s/: overlay.png, anaglyph.png, histogram.png (and .svg)%s;\n"
                "the pair itself as left.png and right.png, with calibration.json. The same again:\n"
                "  %s analyze %s/left.png %s/right.png --calib %s/calibration.json\n",
                o.out_dir.c_str(), take.empty() ? "" : ", take.png", o.program.c_str(), o.out_dir.c_str(),
                o.out_dir.c_str(), o.out_dir.c_str());
}

} // namespace

int run_demo(const DemoOptions &o) {
    uint32_t width = 0, height = 0;
    parse_size(o.size, width, height, "--size");
    if (width < 64 || height < 32 || width > 4096 || height > 4096)
        throw Error(Exit::out_of_range, "--size must be 64x32 .. 4096x4096");
    if (o.take < 0 || o.take > 1000) throw Error(Exit::out_of_range, "--take must be 0 .. 1000");
    const scene::Layout layout = scene::demo_layout(width, height);
    const scene::Scene sc = scene::render(layout);
    const Gray left = to_gray(sc.left, width, height), right = to_gray(sc.right, width, height);
    // The tool's defaults: the library's tuning, the extents surveyed.
    Tuning tuning = Tuning::defaults();
    tuning.search_auto = true;
    // The pair goes through the tool's calibration path, as with
    // `parvex analyze --calib calibration.json`.
    const nlohmann::json cal_json = calibration_json(layout, sc);
    const Calibration cal = calibration_of(cal_json);

    // The scene's geometry is known: no alignment to check, and nothing to
    // warn of.
    TakeOptions measured;
    measured.tuning = tuning;
    measured.calibration = cal;
    measured.check_alignment = false;
    measured.warn = false;

    // The pair: analysed once, with everything the pictures show.
    Take still(measured);
    StereoPair pair;
    pair.left = left;
    pair.right = right;
    FrameDetail detail;
    const FrameResult r = still.add(pair, &detail);
    const Analyzer &analyzer = still.analyzer();

    // The take, on a context of its own, measured as `sequence` measures one.
    std::vector<FrameResult> take;
    if (o.take > 0) {
        measured.watch_every = 4;
        Take moving(measured);
        for (long long f = 1; f <= o.take; ++f) {
            const scene::Scene frame = scene::render(take_frame(layout, f, approach_of(o.take)));
            StereoPair p;
            p.left = to_gray(frame.left, width, height);
            p.right = to_gray(frame.right, width, height);
            take.push_back(moving.add(p));
        }
    }

    make_folder(o.out_dir);
    const std::string dir = o.out_dir + "/";
    OutputSet outputs;
    for (const char *name : {"left.png", "right.png", "calibration.json", "overlay.png", "anaglyph.png",
                             "histogram.png", "histogram.svg"})
        outputs.check(dir + name);
    if (o.take > 0) outputs.check(dir + "take.png");
    const PictureContext pc = analyzer.geometry();
    write_png(dir + "left.png", left);
    write_png(dir + "right.png", right);
    write_text_file(dir + "calibration.json", cal_json.dump(2) + "\n");
    write_overlay(dir + "overlay.png", left, pc, detail, r);
    write_anaglyph(dir + "anaglyph.png", pc, detail, r);
    write_histogram(dir + "histogram.png", pc, detail, r);
    write_histogram(dir + "histogram.svg", pc, detail, r);
    if (!take.empty()) write_plot(dir + "take.png", take);

    const Prediction p = predict(sc, tuning, width);
    if (o.json)
        print_json(o, r, p, sc, take);
    else
        print_text(o, r, p, sc, layout, take, width, height);
    flush_standard_output();
    outputs.commit();
    return 0;
}

#else

int run_demo(const DemoOptions &) {
    throw Error(Exit::internal, "this build has no scene generator, so there is no demo");
}

#endif

Subcommand demo_command(const std::string &program) {
    auto o = std::make_shared<DemoOptions>();
    o->program = program;
    return {"demo", "render a synthetic stereo scene, analyse it and write the pictures",
            [o](CLI::App &sub) {
                sub.add_option("--out", o->out_dir, "folder for the pictures")->capture_default_str();
                sub.add_option("--size", o->size, "size of the rendered scene")->type_name("WxH")->capture_default_str();
                sub.add_option("--take", o->take, "frames of a take in which a plane comes nearer, for take.png (0: none)")
                    ->capture_default_str();
                sub.add_flag("--json", o->json, "print one JSON object instead of text");
            },
            [o] { return run_demo(*o); }};
}

} // namespace parvex::cli
