// The parvex tool's input parsers: pictures (PNG, JPEG, PGM/PPM), stereo
// photos (MPO, JPS), JSON, YAML and XML calibrations (one file or an
// intrinsics/extrinsics pair, or either nested under a key; YAML and XML
// through OpenCV's reader), the raw
// frame stream, and the size and number options. Whatever the bytes, a parser
// either returns something consistent or throws the tool's own Error with an
// input exit code; any other exception would reach the user as an internal
// error and is a fault. A calibration that loads must give projection
// matrices that the library either accepts or refuses with a status. Run with
// -rss_limit_mb=512 (as CI does): memory must follow the input's bytes, not
// the sizes its headers claim.
#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "calib/calibration.h"
#include "report/errors.h"
#include "input/frames.h"
#include "fuzz_support.h"
#include "input/image.h"
#include "input/stereo_photo.h"
#include "parvex.h"

namespace cli = parvex::cli;

namespace {

std::string g_dir;

std::string write_file(const std::string &name, const std::string &bytes) {
    const std::string path = g_dir + "/" + name;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    if (!bytes.empty()) FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    std::fclose(f);
    return path;
}

// Only the codes that describe bad input may come out of a parser.
void expect_input_error(const cli::Error &e, std::initializer_list<cli::Exit> allowed) {
    for (cli::Exit code : allowed) {
        if (e.code() == code) return;
    }
    std::fprintf(stderr, "unexpected exit code %d: %s\n", static_cast<int>(e.code()), e.what());
    std::abort();
}

void image(const std::vector<uint8_t> &bytes) {
    try {
        const cli::Gray g = cli::decode_image(bytes, "fuzz.img");
        FUZZ_CHECK(g.width > 0 && g.height > 0);
        FUZZ_CHECK(g.pixels.size() == size_t{g.width} * g.height);
        cli::Gray left, right;
        try {
            cli::split_views(g, cli::Layout::sbs, left, right, "fuzz.img");
            FUZZ_CHECK(left.width == g.width / 2 && right.width == g.width / 2);
            FUZZ_CHECK(left.pixels.size() == size_t{left.width} * left.height);
        } catch (const cli::Error &e) {
            expect_input_error(e, {cli::Exit::size_mismatch});
        }
    } catch (const cli::Error &e) {
        expect_input_error(e, {cli::Exit::bad_image});
    }
    // The same bytes as a stereo photo: MPF index and MP entries, or a JPS
    // marker (the name only matters for a JPEG with neither).
    try {
        cli::StereoPair pair;
        cli::decode_stereo_photo(bytes, "fuzz.mpo", pair);
        const cli::Gray &left = pair.left, &right = pair.right;
        FUZZ_CHECK(left.width > 0 && left.height > 0);
        FUZZ_CHECK(left.width == right.width && left.height == right.height);
        FUZZ_CHECK(left.pixels.size() == size_t{left.width} * left.height);
        FUZZ_CHECK(right.pixels.size() == left.pixels.size());
    } catch (const cli::Error &e) {
        expect_input_error(e, {cli::Exit::bad_image, cli::Exit::size_mismatch});
    }
}

void calibration(FuzzedDataProvider &in) {
    const bool pair = in.ConsumeBool();
    const uint32_t width = in.ConsumeIntegralInRange<uint32_t>(0, 4000);
    const uint32_t height = in.ConsumeIntegralInRange<uint32_t>(0, 3000);
    const bool full_height = in.ConsumeBool();
    // FILE:KEY reads the calibration nested under KEY.
    const std::string pick = in.ConsumeBool() ? ":rig" : "";
    std::vector<std::string> paths;
    if (pair) {
        const std::string first = in.ConsumeRandomLengthString(8192);
        paths.push_back(write_file("intrinsics.yml", first) + pick);
        paths.push_back(write_file("extrinsics.yml", in.ConsumeRemainingBytesAsString()) + pick);
    } else {
        paths.push_back(write_file(in.ConsumeBool() ? "calibration.json" : "calibration.yml",
                                   in.ConsumeRemainingBytesAsString()) + pick);
    }
    cli::Calibration cal;
    try {
        cal = cli::load_calibration(paths);
    } catch (const cli::Error &e) {
        expect_input_error(e, {cli::Exit::bad_calibration, cli::Exit::unreadable});
        return;
    }
    float left[12], right[12];
    cli::library_projections(&cal, width, height, full_height, left, right);

    // Whatever the numbers, the library answers with a status.
    s3d_context_t *ctx = nullptr;
    FUZZ_CHECK(s3d_create(&ctx) == S3D_SUCCESS);
    s3d_config_t config{};
    config.width = width;
    config.height = height;
    config.full_height = full_height ? 1u : 0u;
    config.left_projection = left;
    config.right_projection = right;
    const s3d_status_t status = s3d_config(ctx, &config);
    FUZZ_CHECK(status == S3D_SUCCESS || status == S3D_ERROR_INVALID_PARAM);
    s3d_destroy(ctx);
}

void raw_stream(FuzzedDataProvider &in) {
    // Mostly frames that the input can fill, sometimes frames as large as
    // --raw accepts: only the bytes that arrive may be held (-rss_limit_mb).
    const bool huge = in.ConsumeBool();
    const uint32_t width = in.ConsumeIntegralInRange<uint32_t>(1, huge ? 65535 : 48);
    const uint32_t height = in.ConsumeIntegralInRange<uint32_t>(1, huge ? 16383 : 32);
    const bool side_by_side = in.ConsumeBool();
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    std::FILE *stream = std::fopen(write_file("frames.raw", bytes).c_str(), "rb");
    FUZZ_CHECK(stream != nullptr);
    try {
        std::unique_ptr<cli::StereoSource> source = cli::raw_source(
            stream, "frames.raw", width, height, side_by_side ? cli::Layout::sbs : cli::Layout::separate);
        cli::StereoPair pair;
        const cli::Gray &left = pair.left, &right = pair.right;
        size_t pairs = 0;
        const uint32_t view_width = side_by_side ? width / 2 : width;
        while (source->next(pair)) {
            FUZZ_CHECK(left.width == view_width && right.width == view_width);
            FUZZ_CHECK(left.height == height && right.height == height);
            FUZZ_CHECK(left.pixels.size() == size_t{view_width} * height);
            FUZZ_CHECK(right.pixels.size() == left.pixels.size());
            FUZZ_CHECK(++pairs <= bytes.size());
        }
        // Whole pairs only: the stream ended on a pair boundary.
        FUZZ_CHECK(pairs * 2 * size_t{view_width} * height == bytes.size());
    } catch (const cli::Error &e) {
        expect_input_error(e, {cli::Exit::truncated_stream, cli::Exit::size_mismatch, cli::Exit::unreadable});
        FUZZ_CHECK(e.code() != cli::Exit::unreadable || bytes.empty()); // "no frame in the file"
    }
    std::fclose(stream);
}

void options(FuzzedDataProvider &in) {
    const std::string text = in.ConsumeRandomLengthString(64);
    uint32_t width = 0, height = 0;
    try {
        cli::parse_size(text, width, height);
        FUZZ_CHECK(width >= 1 && width <= 65535 && height >= 1 && height <= 65535);
    } catch (const cli::Error &e) {
        expect_input_error(e, {cli::Exit::usage, cli::Exit::out_of_range});
    }
    std::vector<uint32_t> numbers;
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 5);
    if (cli::parse_numbers(in.ConsumeRemainingBytesAsString(), ',', count, numbers)) {
        FUZZ_CHECK(numbers.size() == count);
        for (uint32_t v : numbers) FUZZ_CHECK(v <= 999999999u);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    parvex::fuzz::silence_log();
    char pattern[] = "/tmp/parvex-fuzz-XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (dir == nullptr) std::abort();
    g_dir = dir;
    std::atexit([] {
        for (const char *name : {"intrinsics.yml", "extrinsics.yml", "calibration.json",
                                 "calibration.yml", "frames.raw"}) {
            std::remove((g_dir + "/" + name).c_str());
        }
        rmdir(g_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the parser; the rest is its input, so that seed
    // files are real pictures and calibrations behind one byte.
    const std::vector<uint8_t> rest(data + 1, data + size);
    try {
        switch (data[0] % 4) {
            case 0:
                image(rest);
                break;
            case 1: {
                FuzzedDataProvider in(rest.data(), rest.size());
                calibration(in);
                break;
            }
            case 2: {
                FuzzedDataProvider in(rest.data(), rest.size());
                raw_stream(in);
                break;
            }
            default: {
                FuzzedDataProvider in(rest.data(), rest.size());
                options(in);
                break;
            }
        }
    } catch (const cli::Error &e) {
        std::fprintf(stderr, "Error escaped its parser: %s\n", e.what());
        std::abort();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "exception other than the tool's Error: %s\n", e.what());
        std::abort();
    }
    return 0;
}
