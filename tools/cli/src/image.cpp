/*
 * Decodes PNG, JPEG and binary PGM/PPM bytes to 8-bit grey, splits side-by-side frames and writes
 * PGM. read_image loads a file and decode_image picks the decoder from the leading bytes, not from
 * the file name. Each decoder checks the dimensions before it allocates pixels, and colour goes
 * through luma601. The PNG and JPEG libraries report errors by a long jump, which the row decoders
 * turn into false plus a message; their callers then throw through bad.
 */
#include "image.h"

#include "errors.h"
#include "output.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace parvex::cli {
namespace {

// Larger frames than this are refused before any allocation: the library takes
// at most 65535 pixels per side anyway.
constexpr uint32_t kMaxSide = 65535;

// Being noreturn, it lets decode_image end without a return value.
[[noreturn]] void bad(const std::string &name, const std::string &what) {
    throw Error(Exit::bad_image, name + ": " + what);
}

void check_size(uint64_t w, uint64_t h, const std::string &name) {
    if (w == 0 || h == 0) bad(name, "image has no pixels");
    // The sides are tested before the product. PNM header numbers have at most 9 digits, so w * h
    // cannot overflow 64 bits either.
    if (w > kMaxSide || h > kMaxSide || w * h > kMaxFramePixels)
        bad(name, "image of " + std::to_string(w) + " x " + std::to_string(h) +
                      " pixels is larger than 65535 on a side or 2^30 pixels in all");
}

// ---- PGM / PPM (binary P5 and P6) -------------------------------------------

Gray decode_pnm(const std::vector<uint8_t> &b, const std::string &name) {
    // Starts after the two magic bytes; decode_image has already checked that they are there,
    // which also makes b[1] below valid.
    size_t pos = 2;
    auto skip_space = [&] {
        while (pos < b.size()) {
            // A comment runs up to its newline, which the next round then skips as white space.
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
        // Reaching 10 digits means the number is too long, whether or not more digits follow.
        if (digits == 0 || digits == 10) bad(name, std::string("bad PNM header (") + field + ")");
        return v;
    };
    const bool colour = b[1] == '6';
    const uint64_t w = number("width");
    const uint64_t h = number("height");
    const uint64_t maxval = number("maxval");
    if (pos >= b.size() || !(b[pos] == ' ' || b[pos] == '\t' || b[pos] == '\n' || b[pos] == '\r'))
        bad(name, "bad PNM header");
    // Exactly one byte is skipped, since the first sample may itself have the value of a space or
    // newline.
    ++pos; // the single whitespace before the samples
    check_size(w, h, name);
    if (maxval == 0 || maxval > 65535) bad(name, "bad PNM maxval " + std::to_string(maxval));
    const uint64_t channels = colour ? 3 : 1;
    const uint64_t bytes_per = maxval > 255 ? 2 : 1;
    // Can exceed 32 bits: 2^30 pixels of three 2-byte samples need about 6.4 billion bytes.
    const uint64_t need = w * h * channels * bytes_per;
    if (b.size() - pos < need) bad(name, "file ends inside the pixel data");

    Gray out(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    const uint8_t *p = b.data() + pos;
    auto sample = [&](uint64_t index) -> uint32_t {
        // Two-byte samples are stored high byte first.
        uint32_t v = bytes_per == 2 ? (uint32_t{p[2 * index]} << 8) | p[2 * index + 1] : p[index];
        // Samples above maxval are clamped, so the rescaled value stays within 0..255 and the
        // casts to uint8_t lose nothing. With maxval 100, a sample of 50 gives (12750 + 50) / 100
        // = 128.
        if (v > maxval) v = static_cast<uint32_t>(maxval);
        // Rescale to 0..255, rounding to nearest.
        return static_cast<uint32_t>((v * 255u + maxval / 2) / maxval);
    };
    const uint64_t n = w * h;
    for (uint64_t i = 0; i < n; ++i) {
        if (colour) {
            out.pixels[i] = luma601(static_cast<uint8_t>(sample(3 * i)),
                                    static_cast<uint8_t>(sample(3 * i + 1)),
                                    static_cast<uint8_t>(sample(3 * i + 2)));
        } else {
            out.pixels[i] = static_cast<uint8_t>(sample(i));
        }
    }
    return out;
}

// ---- PNG -----------------------------------------------------------------------

struct PngReader {
    const std::vector<uint8_t> *bytes;
    // Never passes the end of bytes, so the subtraction in png_read_from_memory cannot wrap.
    size_t pos;
};

// libpng's read callback: it must deliver exactly count bytes, so a shortfall goes to png_error,
// which does not return.
void png_read_from_memory(png_structp png, png_bytep out, png_size_t count) {
    auto *r = static_cast<PngReader *>(png_get_io_ptr(png));
    if (r->bytes->size() - r->pos < count) png_error(png, "file ends early");
    std::memcpy(out, r->bytes->data() + r->pos, count);
    r->pos += count;
}

// A plain array owned by decode_png, so the message survives the jump out of libpng.
struct PngFailure {
    char message[200];
};

// libpng requires that an error handler does not return. The text is copied, cut to fit if needed,
// before the jump.
void png_on_error(png_structp png, png_const_charp msg) {
    auto *f = static_cast<PngFailure *>(png_get_error_ptr(png));
    std::snprintf(f->message, sizeof f->message, "%s", msg);
    png_longjmp(png, 1);
}

// Replaces libpng's default handler, which would print to stderr.
void png_on_warning(png_structp, png_const_charp) {}

// All C++ objects that need destruction live outside the setjmp frame.
bool decode_png_rows(const std::vector<uint8_t> &b, std::vector<uint8_t> &rgb, uint32_t &w,
                     uint32_t &h, PngFailure &failure, const std::string &name) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_on_error,
                                             png_on_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    PngReader reader{&b, 0};
    std::vector<png_bytep> rows;
    // Errors raised by the libpng calls below land here; the message is already in failure, and
    // only the read structs remain to be freed.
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
    (void)name;
    // These transforms bring every layout to 8-bit RGB: 16-bit samples keep their high byte, alpha
    // is dropped without blending, and palette, low-depth and grey images are expanded.
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_packing(png);
    png_set_palette_to_rgb(png);
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
    // Needed before png_get_rowbytes, which otherwise would still describe the layout in the file.
    png_read_update_info(png, info);
    // Guards the buffer below: libpng writes whole rows, so a row of any other length would not
    // fit the 3 bytes per pixel laid out there.
    if (png_get_rowbytes(png, info) != static_cast<size_t>(pw) * 3) {
        std::snprintf(failure.message, sizeof failure.message, "unsupported PNG layout");
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    rgb.assign(static_cast<size_t>(pw) * ph * 3, 0);
    rows.resize(ph);
    // png_read_image wants a pointer for every row at once; they all point into the one contiguous
    // buffer.
    for (png_uint_32 y = 0; y < ph; ++y) rows[y] = rgb.data() + static_cast<size_t>(y) * pw * 3;
    png_read_image(png, rows.data());
    // Reads on to the end of the file, so an error after the pixel data still rejects the image.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    w = pw;
    h = ph;
    return true;
}

Gray decode_png(const std::vector<uint8_t> &b, const std::string &name) {
    std::vector<uint8_t> rgb;
    uint32_t w = 0, h = 0;
    PngFailure failure{};
    // Stands in when libpng's structs cannot be created and no handler has set a message.
    std::snprintf(failure.message, sizeof failure.message, "cannot decode PNG");
    if (!decode_png_rows(b, rgb, w, h, failure, name)) bad(name, std::string("PNG: ") + failure.message);
    Gray out(w, h);
    for (size_t i = 0; i < out.pixels.size(); ++i)
        out.pixels[i] = luma601(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    return out;
}

// ---- JPEG ----------------------------------------------------------------------

struct JpegError {
    // Must stay the first member: jpeg_on_error casts the library's pointer to this manager back
    // to the whole JpegError.
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Takes the place of libjpeg's default error_exit, which would end the process. The message is
// formatted before the jump, while cinfo is still intact.
void jpeg_on_error(j_common_ptr cinfo) {
    auto *e = reinterpret_cast<JpegError *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

void jpeg_no_output(j_common_ptr) {}

bool decode_jpeg_rows(const std::vector<uint8_t> &b, std::vector<uint8_t> &pixels, uint32_t &w,
                      uint32_t &h, int &channels, JpegError &err) {
    // Zeroed so that jpeg_destroy_decompress can cope even if creation itself fails.
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&err.mgr);
    // Set after jpeg_std_error, which fills in the default handlers and would overwrite these.
    err.mgr.error_exit = jpeg_on_error;
    err.mgr.output_message = jpeg_no_output;
    // Armed before jpeg_create_decompress, because that call can already report an error.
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
    // Grey files stay grey; everything else (YCbCr, CMYK, ...) is decoded to
    // RGB and converted with the same weights as every other format.
    cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    // The output fields are valid only once jpeg_start_decompress has run.
    channels = cinfo.output_components;
    w = cinfo.output_width;
    h = cinfo.output_height;
    pixels.assign(static_cast<size_t>(w) * h * static_cast<size_t>(channels), 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels.data() + static_cast<size_t>(cinfo.output_scanline) * w *
                                           static_cast<size_t>(channels);
        // Each call advances output_scanline by the rows it delivered, which moves the loop and
        // the row pointer on.
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

Gray decode_jpeg(const std::vector<uint8_t> &b, const std::string &name) {
    std::vector<uint8_t> pixels;
    uint32_t w = 0, h = 0;
    int channels = 0;
    JpegError err{};
    if (!decode_jpeg_rows(b, pixels, w, h, channels, err))
        bad(name, std::string("JPEG: ") + err.message);
    if (channels != 1 && channels != 3) bad(name, "JPEG: unsupported colour layout");
    Gray out(w, h);
    for (size_t i = 0; i < out.pixels.size(); ++i)
        out.pixels[i] = channels == 1 ? pixels[i]
                                      : luma601(pixels[3 * i], pixels[3 * i + 1], pixels[3 * i + 2]);
    return out;
}

} // namespace

// The size tests come first so that short input never has bytes read past its end; input matching
// no signature throws.
Gray decode_image(const std::vector<uint8_t> &b, const std::string &name) {
    static const uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (b.size() >= 8 && std::memcmp(b.data(), png_sig, 8) == 0) return decode_png(b, name);
    if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return decode_jpeg(b, name);
    if (b.size() >= 3 && b[0] == 'P' && (b[1] == '5' || b[1] == '6')) return decode_pnm(b, name);
    bad(name, "not a PNG, JPEG or binary PGM/PPM image");
}

Gray read_image(const std::string &path) {
    // The path also serves as the name in decoding errors.
    const std::string bytes = read_input_file(path);
    return decode_image(std::vector<uint8_t>(bytes.begin(), bytes.end()), path);
}

void split_side_by_side(const Gray &frame, Gray &left, Gray &right, const std::string &name) {
    if (frame.width % 2 != 0 || frame.width < 2)
        throw Error(Exit::size_mismatch, name + ": a side-by-side frame needs an even width, not " +
                                             std::to_string(frame.width));
    const uint32_t half = frame.width / 2;
    // Both views are replaced before the copy, so frame must not be the same object as either. A
    // 1280-wide frame gives two of 640: columns 0..639 and 640..1279.
    left = Gray(half, frame.height);
    right = Gray(half, frame.height);
    for (uint32_t y = 0; y < frame.height; ++y) {
        const uint8_t *row = frame.pixels.data() + static_cast<size_t>(y) * frame.width;
        std::memcpy(left.pixels.data() + static_cast<size_t>(y) * half, row, half);
        std::memcpy(right.pixels.data() + static_cast<size_t>(y) * half, row + half, half);
    }
}

void write_pgm(const std::string &path, const Gray &image) {
    std::string text = "P5\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
    // The samples are appended as raw bytes; a std::string keeps zeros among them.
    text.append(image.pixels.begin(), image.pixels.end());
    write_text_file(path, text);
}

} // namespace parvex::cli
