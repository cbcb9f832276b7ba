#include "input/image.h"

#include "report/errors.h"
#include "output/output.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

namespace parvex::cli {
namespace {

// Larger frames than this are refused before any allocation: the library takes
// at most 65535 pixels per side anyway.
constexpr uint32_t kMaxSide = 65535;

[[noreturn]] void bad(const std::string &name, const std::string &what) {
    throw Error(Exit::bad_image, name + ": " + what);
}

void check_size(uint64_t w, uint64_t h, const std::string &name) {
    if (w == 0 || h == 0) bad(name, "image has no pixels");
    if (w > kMaxSide || h > kMaxSide || w * h > kMaxFramePixels)
        bad(name, "image of " + std::to_string(w) + " x " + std::to_string(h) +
                      " pixels is larger than 65535 on a side or 2^30 pixels in all");
}

struct Rgb {
    uint8_t r, g, b;
};

// The colour of a CMYK sample. Files with an Adobe marker (as written by most
// programs) store inverted inks, 255 meaning none.
Rgb cmyk_rgb(const uint8_t *p, bool inverted) {
    uint32_t ink[4];
    for (int i = 0; i < 4; ++i) ink[i] = inverted ? p[i] : 255u - p[i];
    auto channel = [&](int i) { return static_cast<uint8_t>((ink[i] * ink[3] + 127) / 255); };
    return {channel(0), channel(1), channel(2)};
}

// Where a decoder puts its rows: 8-bit luma (Gray) or colour (cv::Mat, BGR).
// reserve() takes address space only, before any row comes, and reports a
// failed allocation instead of throwing (it runs inside setjmp frames);
// rows arrive in order, each once, as RGB, grey or CMYK samples.
struct LumaRows {
    Gray &out;
    bool reserve(uint32_t w, uint32_t h) {
        out.width = w;
        out.height = h;
        try {
            out.pixels.reserve(size_t{w} * h);
            return true;
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    uint8_t *row(size_t y) {
        out.pixels.resize(size_t{out.width} * (y + 1));
        return out.pixels.data() + size_t{out.width} * y;
    }
    void rgb(size_t y, const uint8_t *s) {
        uint8_t *d = row(y);
        for (size_t x = 0; x < out.width; ++x) d[x] = luma601(s[3 * x], s[3 * x + 1], s[3 * x + 2]);
    }
    void grey(size_t y, const uint8_t *s) { std::memcpy(row(y), s, out.width); }
    void cmyk(size_t y, const uint8_t *s, bool inverted) {
        uint8_t *d = row(y);
        for (size_t x = 0; x < out.width; ++x) {
            const Rgb c = cmyk_rgb(&s[4 * x], inverted);
            d[x] = luma601(c.r, c.g, c.b);
        }
    }
};

struct ColourRows {
    cv::Mat &out;
    bool reserve(uint32_t w, uint32_t h) {
        try {
            out.create(static_cast<int>(h), static_cast<int>(w), CV_8UC3);
            return true;
        } catch (const std::bad_alloc &) {
            return false;
        } catch (const cv::Exception &) {
            return false;
        }
    }
    uint8_t *row(size_t y) { return out.ptr<uint8_t>(static_cast<int>(y)); }
    void rgb(size_t y, const uint8_t *s) {
        uint8_t *d = row(y);
        for (int x = 0; x < out.cols; ++x, d += 3, s += 3) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    }
    void grey(size_t y, const uint8_t *s) {
        uint8_t *d = row(y);
        for (int x = 0; x < out.cols; ++x, d += 3) d[0] = d[1] = d[2] = s[x];
    }
    void cmyk(size_t y, const uint8_t *s, bool inverted) {
        uint8_t *d = row(y);
        for (int x = 0; x < out.cols; ++x, d += 3) {
            const Rgb c = cmyk_rgb(&s[4 * x], inverted);
            d[0] = c.b;
            d[1] = c.g;
            d[2] = c.r;
        }
    }
};

// ---- PGM / PPM (binary P5 and P6) -------------------------------------------

template <typename Rows>
void decode_pnm(const std::vector<uint8_t> &b, const std::string &name, Rows &&out) {
    size_t pos = 2;
    auto skip_space = [&] {
        while (pos < b.size()) {
            if (b[pos] == '#') {
                while (pos < b.size() && b[pos] != '\n') ++pos;
            } else if (b[pos] == ' ' || b[pos] == '\t' || b[pos] == '\n' || b[pos] == '\r') {
                ++pos;
            } else {
                break;
            }
        }
    };
    auto number = [&](const char *field) -> uint64_t {
        skip_space();
        uint64_t v = 0;
        size_t digits = 0;
        while (pos < b.size() && b[pos] >= '0' && b[pos] <= '9' && digits < 10) {
            v = v * 10 + static_cast<uint64_t>(b[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits == 10) bad(name, std::string("bad PNM header (") + field + ")");
        return v;
    };
    const bool colour = b[1] == '6';
    const uint64_t w = number("width");
    const uint64_t h = number("height");
    const uint64_t maxval = number("maxval");
    if (pos >= b.size() || !(b[pos] == ' ' || b[pos] == '\t' || b[pos] == '\n' || b[pos] == '\r'))
        bad(name, "bad PNM header");
    ++pos; // the single whitespace before the samples
    check_size(w, h, name);
    if (maxval == 0 || maxval > 65535) bad(name, "bad PNM maxval " + std::to_string(maxval));
    const uint64_t channels = colour ? 3 : 1;
    const uint64_t bytes_per = maxval > 255 ? 2 : 1;
    const uint64_t need = w * h * channels * bytes_per;
    if (b.size() - pos < need) bad(name, "file ends inside the pixel data");

    if (!out.reserve(static_cast<uint32_t>(w), static_cast<uint32_t>(h))) throw std::bad_alloc();
    const uint8_t *p = b.data() + pos;
    auto sample = [&](uint64_t index) -> uint8_t {
        uint32_t v = bytes_per == 2 ? (uint32_t{p[2 * index]} << 8) | p[2 * index + 1] : p[index];
        if (v > maxval) v = static_cast<uint32_t>(maxval);
        // Rescale to 0..255, rounding to nearest.
        return static_cast<uint8_t>((v * 255u + maxval / 2) / maxval);
    };
    const uint64_t row_samples = w * channels;
    std::vector<uint8_t> row(row_samples);
    for (uint64_t y = 0; y < h; ++y) {
        for (uint64_t i = 0; i < row_samples; ++i) row[i] = sample(y * row_samples + i);
        if (colour) {
            out.rgb(y, row.data());
        } else {
            out.grey(y, row.data());
        }
    }
}

// Runs an allocation inside a setjmp frame, where an exception must not
// leave the decoder's state behind: false when memory ran out.
template <typename F>
bool allocated(F allocate) {
    try {
        allocate();
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// ---- PNG -----------------------------------------------------------------------

struct PngReader {
    const std::vector<uint8_t> *bytes;
    size_t pos;
};

void png_read_from_memory(png_structp png, png_bytep out, png_size_t count) {
    auto *r = static_cast<PngReader *>(png_get_io_ptr(png));
    if (r->bytes->size() - r->pos < count) png_error(png, "file ends early");
    std::memcpy(out, r->bytes->data() + r->pos, count);
    r->pos += count;
}

struct PngFailure {
    char message[200];
    bool no_memory;
};

void png_on_error(png_structp png, png_const_charp msg) {
    auto *f = static_cast<PngFailure *>(png_get_error_ptr(png));
    std::snprintf(f->message, sizeof f->message, "%s", msg);
    f->no_memory = strcasestr(msg, "memory") != nullptr;
    png_longjmp(png, 1);
}

// Ancillary-chunk warnings (colour profiles, text) do not touch the pixels;
// everything that does is an error of libpng's own.
void png_on_warning(png_structp, png_const_charp) {}

// Deflate gives at most 1032 bytes for one: a 258-byte match in two bits.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Decodes row by row, so that what is allocated follows the rows the file
// really holds (interlaced files, whose passes revisit every row, take a
// whole RGB image). All C++ objects live outside the setjmp frame.
template <typename Rows>
bool decode_png_rows(const std::vector<uint8_t> &b, Rows &out, std::vector<uint8_t> &rgb, PngFailure &failure) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_on_error,
                                             png_on_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    PngReader reader{&b, 0};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, png_read_from_memory);
    png_read_info(png, info);
    const png_uint_32 pw = png_get_image_width(png, info);
    const png_uint_32 ph = png_get_image_height(png, info);
    if (pw == 0 || ph == 0 || pw > kMaxSide || ph > kMaxSide || uint64_t{pw} * ph > kMaxFramePixels) {
        std::snprintf(failure.message, sizeof failure.message,
                      "image of %u x %u pixels is outside 1 .. 65535 on a side or above 2^30 pixels", pw, ph);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // The compressed samples cannot be fewer than the claimed size allows.
    const uint64_t bits = uint64_t{pw} * png_get_channels(png, info) * png_get_bit_depth(png, info);
    const uint64_t samples = (bits + 7) / 8 * ph;
    if (samples > kMaxDeflateRatio * b.size()) {
        std::snprintf(failure.message, sizeof failure.message,
                      "a %u x %u image cannot be held in a file of %zu bytes", pw, ph, b.size());
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_packing(png);
    png_set_palette_to_rgb(png);
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t row_bytes = static_cast<size_t>(pw) * 3;
    if (png_get_rowbytes(png, info) != row_bytes) {
        std::snprintf(failure.message, sizeof failure.message, "unsupported PNG layout");
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Address space only, until the rows come; the rows then never reallocate.
    if (!out.reserve(pw, ph) || !allocated([&] { rgb.assign(passes > 1 ? row_bytes * ph : row_bytes, 0); })) {
        failure.no_memory = true;
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    if (passes > 1) {
        for (int pass = 0; pass < passes; ++pass)
            for (png_uint_32 y = 0; y < ph; ++y) png_read_row(png, rgb.data() + row_bytes * y, nullptr);
        for (png_uint_32 y = 0; y < ph; ++y) out.rgb(y, rgb.data() + row_bytes * y);
    } else {
        for (png_uint_32 y = 0; y < ph; ++y) {
            png_read_row(png, rgb.data(), nullptr);
            out.rgb(y, rgb.data());
        }
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

template <typename Rows>
void decode_png(const std::vector<uint8_t> &b, const std::string &name, Rows &&out) {
    std::vector<uint8_t> rgb;
    PngFailure failure{};
    std::snprintf(failure.message, sizeof failure.message, "cannot decode PNG");
    if (!decode_png_rows(b, out, rgb, failure)) {
        if (failure.no_memory) throw std::bad_alloc();
        bad(name, std::string("PNG: ") + failure.message);
    }
}

// ---- JPEG ----------------------------------------------------------------------

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool no_memory;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
    auto *e = reinterpret_cast<JpegError *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    e->no_memory = cinfo->err->msg_code == JERR_OUT_OF_MEMORY;
    std::longjmp(e->jump, 1);
}

void jpeg_on_error(j_common_ptr cinfo) { jpeg_fail(cinfo); }

// A warning is corrupt or missing data ("Premature end of JPEG file",
// "Corrupt JPEG data"), which libjpeg would paint over with grey: an error
// here. Trace messages (levels 0 and up) are ignored.
void jpeg_on_message(j_common_ptr cinfo, int level) {
    if (level < 0) jpeg_fail(cinfo);
}

void jpeg_no_output(j_common_ptr) {}

template <typename Rows>
bool decode_jpeg_rows(const std::vector<uint8_t> &b, Rows &out, std::vector<uint8_t> &row, JpegError &err) {
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_on_error;
    err.mgr.emit_message = jpeg_on_message;
    err.mgr.output_message = jpeg_no_output;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, b.data(), static_cast<unsigned long>(b.size()));
    jpeg_read_header(&cinfo, TRUE);
    if (cinfo.image_width == 0 || cinfo.image_height == 0 || cinfo.image_width > kMaxSide ||
        cinfo.image_height > kMaxSide || uint64_t{cinfo.image_width} * cinfo.image_height > kMaxFramePixels) {
        std::snprintf(err.message, sizeof err.message,
                      "image of %u x %u pixels is outside 1 .. 65535 on a side or above 2^30 pixels",
                      cinfo.image_width, cinfo.image_height);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // Every 8 x 8 block of every component is coded, in at least one bit of
    // a Huffman code. (An arithmetic-coded file could hold less; one that
    // does is refused the same way.)
    uint64_t blocks = 0;
    for (int c = 0; c < cinfo.num_components; ++c)
        blocks += uint64_t{cinfo.comp_info[c].width_in_blocks} * cinfo.comp_info[c].height_in_blocks;
    if (blocks > uint64_t{8} * b.size()) {
        std::snprintf(err.message, sizeof err.message, "a %u x %u image cannot be held in a file of %zu bytes",
                      cinfo.image_width, cinfo.image_height, b.size());
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // Grey stays grey, CMYK (and YCCK) is read as inks and converted here,
    // everything else is decoded to RGB; all with the same luma weights.
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const int channels = cinfo.output_components;
    if (channels != (cmyk ? 4 : cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 3)) {
        std::snprintf(err.message, sizeof err.message, "unsupported colour layout");
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    const bool inverted = cinfo.saw_Adobe_marker;
    const uint32_t w = cinfo.output_width;
    // Address space only, until the rows come; the rows then never reallocate.
    if (!out.reserve(w, cinfo.output_height) ||
        !allocated([&] { row.resize(size_t{w} * static_cast<size_t>(channels)); })) {
        err.no_memory = true;
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        const size_t y = cinfo.output_scanline;
        JSAMPROW r = row.data();
        if (jpeg_read_scanlines(&cinfo, &r, 1) != 1) {
            std::snprintf(err.message, sizeof err.message, "no data for row %zu", y);
            jpeg_destroy_decompress(&cinfo);
            return false;
        }
        if (channels == 1) {
            out.grey(y, row.data());
        } else if (cmyk) {
            out.cmyk(y, row.data(), inverted);
        } else {
            out.rgb(y, row.data());
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

template <typename Rows>
void decode_jpeg(const std::vector<uint8_t> &b, const std::string &name, Rows &&out) {
    std::vector<uint8_t> row;
    JpegError err{};
    if (!decode_jpeg_rows(b, out, row, err)) {
        if (err.no_memory) throw std::bad_alloc();
        bad(name, std::string("JPEG: ") + err.message);
    }
}

// The file's format by its first bytes, and its rows into `out`.
template <typename Rows>
void decode_any(const std::vector<uint8_t> &b, const std::string &name, Rows &&out) {
    static const uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (b.size() >= 8 && std::memcmp(b.data(), png_sig, 8) == 0) return decode_png(b, name, out);
    if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return decode_jpeg(b, name, out);
    if (b.size() >= 3 && b[0] == 'P' && (b[1] == '5' || b[1] == '6')) return decode_pnm(b, name, out);
    bad(name, "not a PNG, JPEG or binary PGM/PPM image");
}

} // namespace

Gray decode_image(const std::vector<uint8_t> &b, const std::string &name) {
    Gray out;
    decode_any(b, name, LumaRows{out});
    return out;
}

cv::Mat decode_colour_image(const std::vector<uint8_t> &b, const std::string &name) {
    cv::Mat out;
    decode_any(b, name, ColourRows{out});
    return out;
}

std::vector<uint8_t> read_image_bytes(const std::string &path) {
    // Without blocking: a FIFO with no writer would hold the open forever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw Error(Exit::unreadable, path + ": cannot open: " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw Error(Exit::unreadable, path + ": cannot open: " + std::strerror(errno));
    // Only regular files: pipes, devices and folders may never end or never
    // start, and an image is read whole.
    if (!S_ISREG(st.st_mode))
        throw Error(Exit::unreadable, path + (S_ISDIR(st.st_mode) ? ": is a folder, not an image file"
                                                                 : ": not a regular file (a pipe or a device)"));
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (true) {
        if (got == bytes.size()) bytes.resize(got + (1 << 16)); // a file that grew
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(Exit::unreadable, path + ": cannot read: " + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

Gray read_image(const std::string &path) { return decode_image(read_image_bytes(path), path); }

void write_pgm(const std::string &path, const Gray &image) {
    std::string text = "P5\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
    text.append(image.pixels.begin(), image.pixels.end());
    write_text_file(path, text);
}

} // namespace parvex::cli
