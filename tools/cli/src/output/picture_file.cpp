/*
 * Turns an 8-bit cv::Mat into the bytes of a PNG or JPEG file held in memory. Each public function
 * checks the picture with encodable(), then hands it to a writer that feeds the C library row by
 * row. Both libraries report errors through a callback that must not return, so it jumps back to
 * the writer's setjmp point, where the library's state is destroyed and false is returned. The
 * caller sees a failure as an empty string.
 */
#include "output/picture_file.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <new>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace parvex::cli {
namespace {

// ---- PNG -----------------------------------------------------------------------

// Appends to the string; a failed allocation becomes libpng's own error, so
// no exception crosses its frames.
void png_append(png_structp png, png_bytep data, png_size_t count) {
    auto *out = static_cast<std::string *>(png_get_io_ptr(png));
    try {
        out->append(reinterpret_cast<const char *>(data), count);
    } catch (const std::bad_alloc &) {
        png_error(png, "out of memory");
    }
}

// A string needs no flushing. With null in its place libpng would use its own flush, which takes
// the io pointer for a FILE.
void png_flush(png_structp) {}

void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void png_quiet(png_structp, png_const_charp) {}

// All C++ objects live outside the setjmp frame.
bool write_png_rows(const cv::Mat &picture, std::string &out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, png_append, png_flush);
    // Fast settings: these are pictures to look at, written once.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, Z_BEST_SPEED);
    // Z_RLE looks only for repeats of the byte just before. The Sub filter feeds it: a flat grey
    // row 7 7 7 7 becomes 7 0 0 0, a run of zeros.
    png_set_compression_strategy(png, Z_RLE);
    const bool colour = picture.channels() == 3;
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.cols), static_cast<png_uint_32>(picture.rows), 8,
                 colour ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    // OpenCV keeps colour as BGR and PNG stores RGB; libpng swaps the bytes of each row as it
    // writes.
    if (colour) png_set_bgr(png);
    for (int y = 0; y < picture.rows; ++y) png_write_row(png, picture.ptr<uint8_t>(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// ---- JPEG ----------------------------------------------------------------------

struct JpegFailure {
    // Must stay the first member: jpeg_fail gets a pointer to mgr and casts it to the whole struct
    // to reach jump.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegFailure *>(cinfo->err)->jump, 1); }

void jpeg_quiet(j_common_ptr) {}

// libjpeg allocates the buffer with malloc; the caller frees it.
bool write_jpeg_rows(const cv::Mat &picture, int quality, unsigned char **buffer, unsigned long *size) {
    jpeg_compress_struct cinfo{};
    JpegFailure failure{};
    cinfo.err = jpeg_std_error(&failure.mgr);
    failure.mgr.error_exit = jpeg_fail;
    failure.mgr.output_message = jpeg_quiet;
    // Set before jpeg_create_compress, which can already fail through error_exit. cinfo was zeroed
    // above, so destroying it then finds nothing to free.
    if (setjmp(failure.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, buffer, size);
    cinfo.image_width = static_cast<JDIMENSION>(picture.cols);
    cinfo.image_height = static_cast<JDIMENSION>(picture.rows);
    const bool colour = picture.channels() == 3;
    cinfo.input_components = colour ? 3 : 1;
    cinfo.in_color_space = colour ? JCS_EXT_BGR : JCS_GRAYSCALE;
    // Reads in_color_space, so it comes after that is set; it also resets the quality, so
    // jpeg_set_quality comes after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.ptr<uint8_t>(static_cast<int>(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// The writers read rows as bytes and know only grey and three-channel layouts; a 16-bit or
// four-channel picture would be misread, so it is refused here.
bool encodable(const cv::Mat &picture) {
    return !picture.empty() && picture.depth() == CV_8U && (picture.channels() == 1 || picture.channels() == 3);
}

} // namespace

std::string encode_png(const cv::Mat &picture) {
    std::string out;
    if (!encodable(picture) || !write_png_rows(picture, out)) return {};
    return out;
}

std::string encode_jpeg(const cv::Mat &picture, int quality) {
    if (!encodable(picture)) return {};
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    const bool ok = write_jpeg_rows(picture, quality, &buffer, &size);
    std::string out;
    if (ok) {
        try {
            out.assign(reinterpret_cast<const char *>(buffer), size);
        } catch (const std::bad_alloc &) {
            out.clear();
        }
    }
    std::free(buffer);
    return out;
}

} // namespace parvex::cli
