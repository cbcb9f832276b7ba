/*
 * Supplies the tests with scratch folders, encoded images, size checks on written pictures, and
 * runs of the tool through the shell. The encoders return the file's bytes as a string, which
 * write_file can store. png_size and svg_size report {0, 0} for a file they don't accept, so that
 * a test needs only one comparison. run_tool collects output, errors and exit code as files in a
 * TempDir of its own and reads them back before that folder goes.
 */
#include "files.h"

#include "output/draw.h"

#include <gtest/gtest.h>

#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <algorithm>

#include <jpeglib.h>

namespace parvex::cli::testing {

namespace fs = std::filesystem;

namespace {
// The font caches of the pictures, released once all tests have run.
class DrawingCaches : public ::testing::Environment {
public:
    void TearDown() override { release_drawing_caches(); }
};
// The initializer registers the environment before main runs; the pointer itself is not needed
// afterwards. GoogleTest takes ownership and deletes the object.
[[maybe_unused]] ::testing::Environment *const drawing_caches =
    ::testing::AddGlobalTestEnvironment(new DrawingCaches);
} // namespace

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "parvex-cli-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real name only after this call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code reports failure without throwing; an exception leaving a
    // destructor would end the program.
    fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::files() const { return files_in(path_); }

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no specified order, so sorting is what lets tests compare whole
    // lists.
    std::sort(names.begin(), names.end());
    return names;
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string. png_size, svg_size and run_tool count on
// this instead of checking first.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string &path) { return fs::exists(path); }

namespace {
void png_write_to_string(png_structp png, png_bytep data, png_size_t length) {
    // libpng delivers the file in pieces; the pointer is the `out` string that encode_png
    // registered with png_set_write_fn.
    static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<const char *>(data), length);
}
void png_flush_nothing(png_structp) {}
} // namespace

std::string encode_png(uint32_t w, uint32_t h, int channels, int bit_depth, const std::vector<uint8_t> &samples,
                       bool interlaced) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, where it becomes an exception once the
    // structures are released.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("png encode failed");
    }
    png_set_write_fn(png, &out, png_write_to_string, png_flush_nothing);
    const int type = channels == 1   ? PNG_COLOR_TYPE_GRAY
                     : channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                     : channels == 3 ? PNG_COLOR_TYPE_RGB
                                     : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(png, info, w, h, bit_depth, type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Adam7 takes seven passes. Each pass is given all rows in full, and libpng picks the pixels
    // that belong to it.
    const int passes = interlaced ? png_set_interlace_handling(png) : 1;
    // Bytes in a row: 5 RGB pixels at 16 bits make 5 * 3 * 2 = 30.
    const size_t row = static_cast<size_t>(w) * static_cast<size_t>(channels) * (bit_depth == 16 ? 2 : 1);
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < h; ++y)
            png_write_row(png, const_cast<png_bytep>(samples.data() + y * row));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::string png_chunk(const std::string &type, const std::string &data) {
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // CRC-32 as PNG defines it: it starts with all bits set, covers type and data but not the
    // length, and is inverted at the end. In the loop, 0 - (crc & 1) is a mask of all ones when
    // the low bit is set, which applies the polynomial without a branch.
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : type + data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc ^ 0xffffffffu);
}

std::string encode_jpeg(uint32_t w, uint32_t h, int channels, const std::vector<uint8_t> &samples, int quality,
                        bool adobe_marker) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates and enlarges the buffer itself. `buffer` and `size` are final only after
    // jpeg_finish_compress, and the memory is then ours to free.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = channels;
    cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : channels == 4 ? JCS_CMYK : JCS_RGB;
    // The defaults depend on the colour space set above and overwrite the quality and the Adobe
    // flag, so both of those must be set after this call.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (channels == 4) cinfo.write_Adobe_marker = adobe_marker ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    // jpeg_write_scanlines advances next_scanline, which ends the loop.
    while (cinfo.next_scanline < h) {
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + static_cast<size_t>(cinfo.next_scanline) * w * channels);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string out(reinterpret_cast<char *>(buffer), size);
    std::free(buffer);
    return out;
}

std::string encode_pgm(const Gray &image) {
    std::string s = "P5\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
    s.append(image.pixels.begin(), image.pixels.end());
    return s;
}

Size png_size(const std::string &path) {
    const std::string bytes = read_file(path);
    static const char sig[] = "\x89PNG\r\n\x1a\n";
    // The signature is checked first, so that a picture in another format does not pass as a PNG.
    if (bytes.size() < 8 || bytes.compare(0, 8, sig, 8) != 0) return {};
    try {
        const Gray g = decode_image(std::vector<uint8_t>(bytes.begin(), bytes.end()), path);
        return {g.width, g.height};
    } catch (...) {
        return {};
    }
}

Size svg_size(const std::string &path) {
    const std::string text = read_file(path);
    // Demanding both the XML declaration and the closing tag turns away a file that was cut short.
    if (text.rfind("<?xml", 0) != 0 || text.find("</svg>") == std::string::npos) return {};
    const size_t svg = text.find("<svg");
    if (svg == std::string::npos) return {};
    // Only the root element's tag is searched, so sizes of inner elements cannot be taken for the
    // document's.
    const std::string tag = text.substr(svg, text.find('>', svg) - svg);
    auto attribute = [&](const char *name) -> uint32_t {
        // The leading space keeps a name such as stroke-width from matching width. stod stops at
        // the unit and the cast drops the fraction: "360.75pt" gives 360.
        const std::string key = std::string(" ") + name + "=\"";
        const size_t at = tag.find(key);
        return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stod(tag.substr(at + key.size())));
    };
    return {attribute("width"), attribute("height")};
}

const char *tool_executable() {
#ifdef PARVEX_EXE
    return PARVEX_EXE;
#else
    return "parvex";
#endif
}

RunResult run_tool(const std::vector<std::string> &args, const std::string &stdin_path, const Shell &shell) {
#ifdef PARVEX_EXE
    TempDir capture;
    auto quote = [](const std::string &a) {
        std::string q = "'";
        // Nothing is special inside single quotes except the quote itself, so it closes the
        // string, adds an escaped quote and reopens: it's becomes 'it'\''s'.
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    std::string tool = quote(PARVEX_EXE);
    for (const auto &a : args) tool += " " + quote(a);
    // Without an input file the tool reads an immediate end of file instead of waiting on the
    // terminal.
    tool += stdin_path.empty() ? " </dev/null" : " <" + quote(stdin_path);
    tool += " 2>" + quote(capture / "err");
    // The tool's exit code is kept in a file, so that a pipe does not hide it.
    std::string cmd = shell.before.empty() ? "" : shell.before + "; ";
    if (!shell.pipe_to.empty()) {
        // The braces put the tool and the echo on the left of the pipe, so $? is the tool's own
        // code, while the pipeline's status would be that of `pipe_to`.
        cmd += "{ " + tool + "; echo $? >" + quote(capture / "code") + "; } | " + shell.pipe_to + " >" +
               quote(capture / "out");
    } else {
        tool += " >" + quote(shell.stdout_to.empty() ? capture / "out" : shell.stdout_to);
        cmd += tool + "; echo $? >" + quote(capture / "code");
    }
    const int status = std::system(cmd.c_str());
    RunResult r;
    const std::string code = read_file(capture / "code");
    // `status` is the shell's, the file holds the tool's. A tool killed by a signal appears as 128
    // plus its number, e.g. 139 for signal 11. -1 means that the shell did not exit normally or
    // that no code was written.
    r.exit_code = WIFEXITED(status) && !code.empty() ? std::atoi(code.c_str()) : -1;
    r.out = read_file(capture / "out");
    r.err = read_file(capture / "err");
    return r;
#else
    (void)args;
    (void)stdin_path;
    (void)shell;
    throw std::runtime_error("built without the tool");
#endif
}

} // namespace parvex::cli::testing
