/*
 * Runs the analyzer on a generated stereo scene whose geometry is known and sets the measured
 * result beside the predicted one. run_demo renders the pair once, feeds it to a single Analyzer
 * several times, writes the pair and its pictures into the output folder, then prints either one
 * JSON object or a text table. The pictures of the analysis and the comparison rest on the last
 * frame, while the frame plot takes all results. Without PARVEX_HAVE_SCENE the same entry point
 * only throws.
 */
#include "demo.h"

#include "analysis.h"
#include "draw.h"
#include "errors.h"
#include "report.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#if PARVEX_HAVE_SCENE
#include "scene.h"
#endif

namespace parvex::cli {

#if PARVEX_HAVE_SCENE

namespace {

constexpr uint32_t kWidth = 960, kHeight = 540;
// Must stay at least 1: the last run fills the detail and results.back() is read after the loop.
constexpr int kFrames = 8;

void make_folder(const std::string &dir) {
    // The error_code overload reports failure through ec; a folder that already exists is no
    // error.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir))
        throw Error(Exit::cannot_write, dir + ": cannot create the folder" + (ec ? ": " + ec.message() : ""));
}

} // namespace

int run_demo(const DemoOptions &o) {
    const scene::Spec spec = scene::demo_spec(kWidth, kHeight);
    const scene::Scene sc = scene::render(spec);
    Gray left(sc.width, sc.height), right(sc.width, sc.height);
    left.pixels = sc.left;
    right.pixels = sc.right;

    const Tuning tuning = Tuning::defaults();
    Projections p;
    std::copy(sc.left_projection.begin(), sc.left_projection.end(), p.left);
    std::copy(sc.right_projection.begin(), sc.right_projection.end(), p.right);
    Analyzer analyzer(sc.width, sc.height, tuning, p);

    std::vector<FrameResult> results;
    FrameDetail detail;
    // Every run gets the same pair, so differences between the results can only come from what the
    // analyzer carries over. Only the last run fills detail, which therefore matches r below.
    for (int i = 0; i < kFrames; ++i) results.push_back(analyzer.run(left, right, i + 1 == kFrames ? &detail : nullptr));
    const FrameResult &r = results.back();

    make_folder(o.out_dir);
    const std::string dir = o.out_dir + "/";
    const PictureContext pc = PictureContext::from(analyzer.context());
    write_png(dir + "left.png", left);
    write_png(dir + "right.png", right);
    write_overlay(dir + "overlay.png", left, pc, detail, r);
    write_anaglyph(dir + "anaglyph.png", pc, detail, r);
    write_histogram(dir + "histogram.png", pc, detail, r);
    write_histogram(dir + "histogram.svg", pc, detail, r);
    write_plot(dir + "frames.png", results);

    // What the geometry predicts: the comfort limit from the display
    // settings alone, shift and range from the planes' disparities.
    const double predicted_shift = sc.expected_shift(tuning.effect);
    const double predicted_range = sc.expected_range();
    const double predicted_limit =
        static_cast<double>(tuning.angular_disparity) * kWidth / tuning.angle_of_view;
    // The prediction turns to EXCEEDED at nine tenths of the limit: with a limit of 24 px, a range
    // of 21.5 is WITHIN and 21.6 is not.
    const bool predicted_within = predicted_range < 0.9 * predicted_limit;

    // The pictures are already written by now, so both output forms leave the same files behind.
    if (o.json) {
        nlohmann::json j = frame_json(r);
        nlohmann::json frames = nlohmann::json::array();
        for (const auto &f : results) frames.push_back(frame_json(f));
        j["frames"] = frames;
        j["predicted"] = {{"shift_px", predicted_shift},
                          {"range_px", predicted_range},
                          {"comfort_limit_px", predicted_limit},
                          {"state", predicted_within ? "WITHIN" : "EXCEEDED"}};
        nlohmann::json planes = nlohmann::json::array();
        for (size_t i = 0; i < sc.disparities.size(); ++i)
            planes.push_back({{"disparity_px", sc.disparities[i]}, {"visible_pixels", sc.visible_pixels[i]}});
        j["planes"] = planes;
        j["folder"] = o.out_dir;
        std::cout << j.dump(2) << "\n";
        return 0;
    }
    std::printf("Synthetic scene: %u x %u, %zu planes at disparities", sc.width, sc.height, sc.disparities.size());
    for (double d : sc.disparities) std::printf(" %.2f", d);
    std::printf(" px, right camera turned by yaw %.2f, pitch %.2f, roll %.2f degrees\n\n", spec.rotation.yaw,
                spec.rotation.pitch, spec.rotation.roll);
    std::cout << table_header();
    for (const auto &f : results) std::cout << table_line(f);
    std::printf("\n%-18s %12s %12s\n", "", "measured", "predicted");
    std::printf("%-18s %12.3f %12.3f\n", "shift, px", static_cast<double>(r.shift_px), predicted_shift);
    // The measured range and limit are held in eighths of a pixel, so 52 prints as 6.500; a frame
    // without data shows a range of 0.
    std::printf("%-18s %12.3f %12.3f\n", "range, px", r.has_data ? r.range / 8.0 : 0.0, predicted_range);
    std::printf("%-18s %12.3f %12.3f\n", "comfort limit, px", r.comfort_limit / 8.0, predicted_limit);
    std::printf("%-18s %12s %12s\n", "state", state_name(r.state), predicted_within ? "WITHIN" : "EXCEEDED");
    std::printf("\nPictures in %s/: overlay.png, anaglyph.png, histogram.png (and .svg), frames.png;\n"
                "the pair itself as left.png and right.png.\n",
                o.out_dir.c_str());
    return 0;
}

#else

// Keeps the signature of the full build, so callers compile unchanged and learn of the lack at run
// time.
int run_demo(const DemoOptions &) {
    throw Error(Exit::internal, "this build has no scene generator, so there is no demo");
}

#endif

} // namespace parvex::cli
