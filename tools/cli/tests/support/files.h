// Helpers for the tool's tests: temporary folders, files, encoders for test
// images, and running the parvex executable.
#pragma once

#include "input/image.h"
#include "report/errors.h"

#include <cstdint>
#include <string>
#include <vector>

namespace parvex::cli::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    // Names of the files in the folder, sorted.
    std::vector<std::string> files() const;

private:
    std::string path_;
};

// Runs `f` and returns the exit code of the Error it throws (ok if none),
// keeping the message for inspection.
template <typename F>
Exit code_of(F f, std::string *message = nullptr) {
    try {
        f();
    } catch (const Error &e) {
        if (message) *message = e.what();
        return e.code();
    }
    return Exit::ok;
}

// Names of the files in a folder, sorted.
std::vector<std::string> files_in(const std::string &dir);
void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// Encoders for test images. `samples` holds width x height x channels bytes
// (or 2 bytes per sample, big-endian, for 16-bit PNG).
std::string encode_png(uint32_t width, uint32_t height, int channels, int bit_depth,
                       const std::vector<uint8_t> &samples, bool interlaced = false);
// Four channels are CMYK, with the Adobe marker (whose files store inverted
// inks) unless `adobe_marker` is false.
std::string encode_jpeg(uint32_t width, uint32_t height, int channels, const std::vector<uint8_t> &samples,
                        int quality = 95, bool adobe_marker = true);
// A PNG chunk (length, type, data, CRC) for hand-made files.
std::string png_chunk(const std::string &type, const std::string &data);
std::string encode_pgm(const Gray &image);

// Size of a PNG file after a full decode, or {0, 0} when it does not decode.
struct Size {
    uint32_t width = 0, height = 0;
};
Size png_size(const std::string &path);
// Width and height in points of an SVG file written by Cairo, or {0, 0}
// unless it is a complete SVG document.
Size svg_size(const std::string &path);

struct RunResult {
    int exit_code = -1;
    std::string out, err;
};
// How the shell runs the tool, beyond capturing its output.
struct Shell {
    std::string before;    // commands run first in the same shell, e.g. "ulimit -d 262144"
    std::string stdout_to; // a file that takes standard output instead (out stays empty)
    std::string pipe_to;   // a command that reads standard output; out is what it prints
};
// The tool's executable.
const char *tool_executable();

// Runs the tool with arguments (each quoted for the shell) and optional
// standard input from a file.
RunResult run_tool(const std::vector<std::string> &args, const std::string &stdin_path = "",
                   const Shell &shell = {});

} // namespace parvex::cli::testing
