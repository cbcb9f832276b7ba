// Benchmarks of the per-frame work, single-threaded: the whole run and each
// stage, with the plain and the fast kernels in the same process, OpenCV's
// remap and block matcher on the same frames when available, and the memcpy
// floor of the bytes one run reads and writes. After the runs a summary
// table of ratios is printed.
//
//   parvex_bench [--pair=LEFT.pgm,RIGHT.pgm] [--kernels=NAME] [Google Benchmark options]
//
// e.g. --benchmark_filter=1920x1080. A pair of binary PGM files (8-bit, same
// size) is measured as a third scene, as if already rectified: both cameras
// get the same projection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernels/table.h"
#include "parvex.h"
#include "scene.h"

#if !defined(PARVEX_LOG_STDERR)
#include <android/log.h>
#endif

#if defined(PARVEX_BENCH_OPENCV)
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

enum class SceneKind { high, medium, low, pair };

struct Case {
    uint32_t width;
    uint32_t height;
    bool full_height;
    SceneKind kind;

    const char *scene() const {
        switch (kind) {
            case SceneKind::high: return "high";
            case SceneKind::medium: return "medium";
            case SceneKind::low: return "low";
            case SceneKind::pair: break;
        }
        return "pair";
    }
    std::string name() const {
        return std::to_string(width) + "x" + std::to_string(height) + (full_height ? "/full/" : "/half/") + scene();
    }
};

// The table measured as "fast": the chosen one unless --kernels= names another.
size_t g_fast_table = 0;

// The pair given on the command line, if any.
parvex::scene::Scene g_pair;

// A binary PGM (P5, maxval 255); false when the file is not one.
bool read_pgm(const char *path, uint32_t *width, uint32_t *height, std::vector<uint8_t> *samples) {
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    unsigned w = 0, h = 0, maxval = 0;
    const bool header = std::fscanf(file, "P5 %u %u %u", &w, &h, &maxval) == 3 && maxval == 255 &&
                        std::fgetc(file) != EOF && w > 0 && h > 0;
    bool ok = false;
    if (header) {
        samples->resize(size_t{w} * h);
        ok = std::fread(samples->data(), 1, samples->size(), file) == samples->size();
        *width = w;
        *height = h;
    }
    std::fclose(file);
    return ok;
}

bool load_pair(const std::string &paths) {
    const size_t comma = paths.find(',');
    if (comma == std::string::npos) return false;
    uint32_t lw = 0, lh = 0, rw = 0, rh = 0;
    if (!read_pgm(paths.substr(0, comma).c_str(), &lw, &lh, &g_pair.left) ||
        !read_pgm(paths.substr(comma + 1).c_str(), &rw, &rh, &g_pair.right) || lw != rw || lh != rh) {
        return false;
    }
    g_pair.width = lw;
    g_pair.height = lh;
    // Both cameras K [I | 0]: the library's rectification is then the identity.
    const float focal = parvex::scene::focal_length(lw);
    g_pair.left_projection = {focal, 0, 0, 0, 0, focal, 0, 0, 0, 0, 1, 0};
    g_pair.right_projection = g_pair.left_projection;
    return true;
}

// One configured context and its stereo pair, built on first use.
struct Frame {
    parvex::scene::Scene scene;
    s3d_context_t *ctx = nullptr;
    std::vector<uint16_t> histogram;  // as the matcher leaves it
    uint32_t key_points = 0;
    uint64_t traffic = 0;  // bytes one run must read and write
    std::vector<uint8_t> copy_from, copy_to;
#if defined(PARVEX_BENCH_OPENCV)
    cv::Mat map1, map2;  // fixed-point maps of the lookup tables
#endif

    ~Frame() {
        if (ctx != nullptr) s3d_destroy(ctx);
    }
};

void run_once(Frame &f) {
    uint32_t range = 0;
    float shift = 0, ratio = 0;
    s3d_run_convergence(f.ctx, f.scene.left.data(), f.scene.width, f.scene.right.data(), f.scene.width,
                        &range, &shift, &ratio);
}

Frame &frame(const Case &c) {
    static std::map<std::string, std::unique_ptr<Frame>> frames;
    std::unique_ptr<Frame> &slot = frames[c.name()];
    if (slot) return *slot;
    slot = std::make_unique<Frame>();
    Frame &f = *slot;
    if (c.kind == SceneKind::pair) {
        f.scene = g_pair;
    } else {
        f.scene = parvex::scene::render(c.kind == SceneKind::high     ? parvex::scene::high_texture_layout(c.width, c.height)
                                        : c.kind == SceneKind::medium ? parvex::scene::medium_texture_layout(c.width, c.height)
                                                                      : parvex::scene::low_texture_layout(c.width, c.height));
    }
    s3d_create(&f.ctx);
    const s3d_config_t config{c.width, c.height, c.full_height ? 1u : 0u, f.scene.left_projection.data(),
                              f.scene.right_projection.data()};
    if (s3d_config(f.ctx, &config) != S3D_SUCCESS) std::abort();
    run_once(f);  // every buffer now holds this frame's data
    const s3d_context_t &ctx = *f.ctx;
    const size_t plane = size_t{ctx.analysis_width} * ctx.analysis_height;
    f.histogram.assign(ctx.histogram, ctx.histogram + ctx.histogram_bins);
    f.key_points = static_cast<uint32_t>(
        std::count_if(ctx.key_point_map, ctx.key_point_map + plane, [](uint8_t v) { return v != 0; }));
    // Reads: both inputs, the warp's source and tables, the detector's image,
    // the pruner's two maps, the matcher's key-point map. Writes: both
    // analysis planes, the rectified plane, the three maps.
    const uint64_t input = uint64_t{c.width} * c.height;
    f.traffic = 2 * input + 13 * uint64_t{plane} + 6 * uint64_t{plane};
    f.copy_from.assign(f.traffic / 2, 1);
    f.copy_to.assign(f.traffic / 2, 0);
#if defined(PARVEX_BENCH_OPENCV)
    cv::Mat map_x(static_cast<int>(ctx.analysis_height), static_cast<int>(ctx.analysis_width), CV_32FC1);
    cv::Mat map_y(map_x.size(), CV_32FC1);
    for (size_t i = 0; i < plane; ++i) {
        map_x.ptr<float>()[i] = static_cast<float>(ctx.lookup_x[i]) / 16.0f;
        map_y.ptr<float>()[i] = static_cast<float>(ctx.lookup_y[i]) / 16.0f;
    }
    cv::convertMaps(map_x, map_y, f.map1, f.map2, CV_16SC2);
#endif
    return f;
}

enum class Kernels { plain, fast };
const char *kernel_name(Kernels k) { return k == Kernels::plain ? "plain" : "fast"; }

// Runs the timed loop with the requested kernels, restoring the switch.
template <typename Body>
void with_kernels(benchmark::State &state, Kernels k, Body &&body) {
    parvex::testing::use_kernel_table(k == Kernels::plain ? 0 : g_fast_table);
    for (auto _ : state) body();
    parvex::testing::use_kernel_table(parvex::testing::kernel_table_count());
}

void bench_run(benchmark::State &state, Case c, Kernels k) {
    Frame &f = frame(c);
    with_kernels(state, k, [&] { run_once(f); });
    state.counters["key_points"] = f.key_points;
}

void bench_planes(benchmark::State &state, Case c, Kernels k) {
    Frame &f = frame(c);
    s3d_context_t *ctx = f.ctx;
    const uint32_t w = ctx->input_width;
    with_kernels(state, k, [&] {
        if (ctx->full_height) {
            // The run's row copy.
            for (uint32_t r = 0; r < ctx->input_height; ++r) {
                lib3d_os_memcpy(ctx->left_analysis + size_t{r} * w, f.scene.left.data() + size_t{r} * w, w);
                lib3d_os_memcpy(ctx->right_analysis + size_t{r} * w, f.scene.right.data() + size_t{r} * w, w);
            }
        } else {
            s3d_subsample_image(f.scene.left.data(), ctx->left_analysis, w, ctx->input_height, w,
                                ctx->analysis_width, ctx->analysis_height);
            s3d_subsample_image(f.scene.right.data(), ctx->right_analysis, w, ctx->input_height, w,
                                ctx->analysis_width, ctx->analysis_height);
        }
        benchmark::ClobberMemory();
    });
}

void bench_warp(benchmark::State &state, Case c, Kernels k) {
    Frame &f = frame(c);
    s3d_context_t *ctx = f.ctx;
    with_kernels(state, k, [&] {
        s3d_corr_analysis_img(ctx->right_analysis, ctx->analysis_width, ctx->analysis_height, ctx->lookup_x,
                              ctx->lookup_y, ctx->right_rectified);
        benchmark::ClobberMemory();
    });
}

void bench_key_points(benchmark::State &state, Case c, Kernels k) {
    Frame &f = frame(c);
    with_kernels(state, k, [&] {
        s3d_get_key_points(f.ctx, f.ctx->left_analysis, &f.ctx->edge_map);
        benchmark::ClobberMemory();
    });
}

void bench_prune(benchmark::State &state, Case c, Kernels k) {
    Frame &f = frame(c);
    with_kernels(state, k, [&] {
        s3d_prune_key_points(f.ctx, &f.ctx->edge_map);
        benchmark::ClobberMemory();
    });
}

void bench_match(benchmark::State &state, Case c, Kernels k) {
    Frame &f = frame(c);
    with_kernels(state, k, [&] {
        s3d_get_disparity_vectors(f.ctx, f.ctx->left_analysis, f.ctx->right_rectified);
        benchmark::ClobberMemory();
    });
    state.counters["key_points"] = f.key_points;
}

void bench_estimate(benchmark::State &state, Case c, Kernels k) {
    Frame &f = frame(c);
    s3d_context_t *ctx = f.ctx;
    with_kernels(state, k, [&] {
        // The estimate trims the histogram in place: start from the matcher's.
        std::copy(f.histogram.begin(), f.histogram.end(), ctx->histogram);
        s3d_process_disparity(ctx);
        benchmark::ClobberMemory();
    });
}

void bench_floor(benchmark::State &state, Case c) {
    Frame &f = frame(c);
    for (auto _ : state) {
        std::memcpy(f.copy_to.data(), f.copy_from.data(), f.copy_from.size());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(f.traffic);
}

#if defined(PARVEX_BENCH_OPENCV)
cv::Mat plane_of(uint8_t *data, const s3d_context_t &ctx) {
    return cv::Mat(static_cast<int>(ctx.analysis_height), static_cast<int>(ctx.analysis_width), CV_8UC1, data);
}

void bench_cv_remap(benchmark::State &state, Case c) {
    Frame &f = frame(c);
    const cv::Mat src = plane_of(f.ctx->right_analysis, *f.ctx);
    cv::Mat dst(src.size(), CV_8UC1);
    for (auto _ : state) {
        cv::remap(src, dst, f.map1, f.map2, cv::INTER_LINEAR);
        benchmark::ClobberMemory();
    }
}

void bench_cv_stereo_bm(benchmark::State &state, Case c) {
    Frame &f = frame(c);
    const cv::Mat left = plane_of(f.ctx->left_analysis, *f.ctx);
    const cv::Mat right = plane_of(f.ctx->right_rectified, *f.ctx);
    cv::Ptr<cv::StereoBM> matcher = cv::StereoBM::create(32, 7);
    cv::Mat disparity;
    for (auto _ : state) {
        matcher->compute(left, right, disparity);
        benchmark::ClobberMemory();
    }
}

// The histogram of the block matcher's valid disparities in its own steps
// of 1/16 pixel: what a matcher of every pixel still has to do to reach the
// figure the library's histogram gives.
void bench_cv_hist(benchmark::State &state, Case c) {
    Frame &f = frame(c);
    const cv::Mat left = plane_of(f.ctx->left_analysis, *f.ctx);
    const cv::Mat right = plane_of(f.ctx->right_rectified, *f.ctx);
    cv::Mat disparity;
    cv::StereoBM::create(32, 7)->compute(left, right, disparity);
    // Four partial counts taken in turn (so that a run of equal values does
    // not wait on one bin), the invalid values into a bin of their own.
    constexpr int kBins = 32 * 16 + 2, kInvalid = kBins - 1;
    std::vector<uint32_t> partial(4 * kBins), bins(kBins);
    for (auto _ : state) {
        std::fill(partial.begin(), partial.end(), 0u);
        for (int y = 0; y < disparity.rows; ++y) {
            const int16_t *row = disparity.ptr<int16_t>(y);
            for (int x = 0; x < disparity.cols; ++x) {
                const int v = row[x];
                ++partial[(x & 3) * kBins + (v < 0 ? kInvalid : std::min(v, kInvalid - 1))];
            }
        }
        for (int b = 0; b < kBins; ++b)
            bins[b] = partial[b] + partial[kBins + b] + partial[2 * kBins + b] + partial[3 * kBins + b];
        benchmark::DoNotOptimize(bins.data());
        benchmark::ClobberMemory();
    }
}
#endif

// ---- summary ------------------------------------------------------------------

// Keeps, per benchmark, the fastest repetition (--benchmark_repetitions=N):
// on a shared machine the other repetitions measure the neighbours too.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;  // wall time per iteration

    void ReportRuns(const std::vector<Run> &reports) override {
        for (const Run &run : reports) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const double time = run.GetAdjustedRealTime();  // every benchmark reports in ms
            const auto it = ms.find(run.run_name.function_name);
            if (it == ms.end() || time < it->second) ms[run.run_name.function_name] = time;
        }
        ConsoleReporter::ReportRuns(reports);
    }
};

// A table cell with the given number of decimals, "-" for a missing figure.
std::string cell(double value, int decimals = 2) {
    if (!(value > 0)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void print_summary(const Collector &collector, const std::vector<Case> &cases) {
    auto get = [&](const std::string &name) {
        const auto it = collector.ms.find(name);
        return it == collector.ms.end() ? 0.0 : it->second;
    };
    auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
    std::printf("\nkernels: %s\n\n", parvex::testing::kernel_table(g_fast_table).name);
    std::printf("| frame | scene | key points | run plain ms | run fast ms | plain / fast | warp fast ms | cv::remap ms |"
                " remap / warp | remap+BM+hist ms | (remap+BM+hist) / run | floor ms | run / floor |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Case &c : cases) {
        const std::string n = c.name();
        const double plain = get("run/" + n + "/plain"), fast = get("run/" + n + "/fast");
        const double warp = get("warp/" + n + "/fast"), remap = get("cv_remap/" + n);
        const double bm = get("cv_stereo_bm/" + n) + get("cv_hist/" + n), floor_ms = get("floor/" + n);
        if (fast == 0) continue;
        // The key points of a frame, and their share of the analysis plane.
        const Frame &f = frame(c);
        const double pixels = double{f.ctx->analysis_width} * f.ctx->analysis_height;
        char key_points[48];
        std::snprintf(key_points, sizeof key_points, "%.1f k (%.2f %%)", f.key_points / 1000.0,
                      100.0 * f.key_points / pixels);
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                    n.substr(0, n.rfind('/')).c_str(), c.scene(), key_points, cell(plain).c_str(),
                    cell(fast).c_str(), cell(ratio(plain, fast), 1).c_str(), cell(warp).c_str(),
                    cell(remap).c_str(), cell(ratio(remap, warp), 2).c_str(),
                    cell(remap + bm > remap ? remap + bm : 0).c_str(),
                    cell(ratio(remap + bm > remap ? remap + bm : 0, fast), 1).c_str(), cell(floor_ms).c_str(),
                    cell(ratio(fast, floor_ms), 2).c_str());
    }
    std::printf("\n| frame | scene | stage | plain ms | fast ms | plain / fast |\n|---|---|---|---|---|---|\n");
    for (const Case &c : cases) {
        const std::string n = c.name();
        for (const char *stage : {"planes", "warp", "key_points", "prune", "match", "estimate"}) {
            const double plain = get(std::string(stage) + "/" + n + "/plain");
            const double fast = get(std::string(stage) + "/" + n + "/fast");
            if (fast == 0) continue;
            std::printf("| %s | %s | %s | %s | %s | %s |\n", n.substr(0, n.rfind('/')).c_str(),
                        c.scene(), stage, cell(plain, 3).c_str(),
                        cell(fast, 3).c_str(), cell(ratio(plain, fast), 1).c_str());
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
#if !defined(PARVEX_LOG_STDERR)
    // The estimate's per-frame trace is still formatted, but not printed
    // between the results.
    __android_log_set_logger([](const struct __android_logger_data *, const char *) {});
#endif
#if defined(PARVEX_BENCH_OPENCV)
    cv::setNumThreads(0);  // single-threaded, like the library
#endif
    std::vector<Case> cases;
    for (const auto &size : {std::pair<uint32_t, uint32_t>{640, 480}, {1280, 720}, {1920, 1080}})
        for (bool full : {true, false})
            for (SceneKind kind : {SceneKind::high, SceneKind::medium, SceneKind::low}) cases.push_back({size.first, size.second, full, kind});
    // --pair=LEFT,RIGHT and --kernels=NAME (c, sse2, avx2 or neon, as this
    // processor runs them), taken out before the benchmark library sees the options.
    g_fast_table = parvex::testing::kernel_table_count() - 1;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option.rfind("--kernels=", 0) == 0) {
            size_t t = 0;
            while (t < parvex::testing::kernel_table_count() && option.substr(10) != parvex::testing::kernel_table(t).name) ++t;
            if (t == parvex::testing::kernel_table_count()) {
                std::fprintf(stderr, "parvex_bench: %s: no such kernel table here\n", option.c_str());
                return 2;
            }
            g_fast_table = t;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            --i;
            continue;
        }
        if (option.rfind("--pair=", 0) != 0) continue;
        if (!load_pair(option.substr(7))) {
            std::fprintf(stderr, "parvex_bench: %s: two binary PGM files of one size expected\n", option.c_str());
            return 2;
        }
        for (bool full : {true, false}) cases.push_back({g_pair.width, g_pair.height, full, SceneKind::pair});
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        --i;
    }

    using Stage = void (*)(benchmark::State &, Case, Kernels);
    const std::pair<const char *, Stage> stages[] = {
        {"run", bench_run},   {"planes", bench_planes}, {"warp", bench_warp},         {"key_points", bench_key_points},
        {"prune", bench_prune}, {"match", bench_match}, {"estimate", bench_estimate},
    };
    for (const Case &c : cases) {
        for (const auto &stage : stages)
            for (Kernels k : {Kernels::plain, Kernels::fast}) {
                const std::string name = std::string(stage.first) + "/" + c.name() + "/" + kernel_name(k);
                const Stage fn = stage.second;
                benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) { fn(s, c, k); })
                    ->Unit(benchmark::kMillisecond);
            }
        benchmark::RegisterBenchmark(("floor/" + c.name()).c_str(), [=](benchmark::State &s) { bench_floor(s, c); })
            ->Unit(benchmark::kMillisecond);
#if defined(PARVEX_BENCH_OPENCV)
        benchmark::RegisterBenchmark(("cv_remap/" + c.name()).c_str(),
                                     [=](benchmark::State &s) { bench_cv_remap(s, c); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("cv_stereo_bm/" + c.name()).c_str(),
                                     [=](benchmark::State &s) { bench_cv_stereo_bm(s, c); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("cv_hist/" + c.name()).c_str(), [=](benchmark::State &s) { bench_cv_hist(s, c); })
            ->Unit(benchmark::kMillisecond);
#endif
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    print_summary(collector, cases);
    benchmark::Shutdown();
    return 0;
}
