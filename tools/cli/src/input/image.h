// Reading pictures into 8-bit luma planes, and the small image records that
// the rest of the tool passes around.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace parvex::cli {

// A packed 8-bit plane, row stride == width.
struct Gray {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;

    Gray() = default;
    Gray(uint32_t w, uint32_t h, uint8_t fill = 0)
        : width(w), height(h), pixels(static_cast<size_t>(w) * h, fill) {}
    uint8_t at(uint32_t x, uint32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    uint8_t &at(uint32_t x, uint32_t y) { return pixels[static_cast<size_t>(y) * width + x]; }
};

// BT.601 luma of an 8-bit RGB sample, rounded to nearest:
// Y = 0.299 R + 0.587 G + 0.114 B, in 16-bit fixed point whose weights sum to 65536.
inline uint8_t luma601(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}

// The largest frame the tool reads: the library's working buffers (4 bytes
// per pixel for its lookup tables) must stay below 4 GiB.
constexpr uint64_t kMaxFramePixels = (uint64_t{1} << 30) - 1;

// Reads a PNG, JPEG or PGM/PPM file (recognised by its first bytes, not by its
// name) into 8-bit luma. Colour is converted with BT.601 weights, alpha is
// dropped, samples of more than 8 bits are reduced to 8. Throws Error(unreadable) when
// the file cannot be opened and Error(bad_image) when it does not decode.
Gray read_image(const std::string &path);

// The bytes of an image file, read as read_image reads them (regular files
// only); throws Error(unreadable).
std::vector<uint8_t> read_image_bytes(const std::string &path);

// Decodes an in-memory file; `name` is used in messages.
Gray decode_image(const std::vector<uint8_t> &bytes, const std::string &name);

// The same decode in colour: 8-bit BGR, three channels; grey files give
// three equal channels, and the luma of each pixel is what decode_image gives.
cv::Mat decode_colour_image(const std::vector<uint8_t> &bytes, const std::string &name);

// Writes a binary PGM (used by the demo and the tests to hand images to the tool).
void write_pgm(const std::string &path, const Gray &image);

} // namespace parvex::cli
