// Writers of stereo photo files for the tool's tests: the multi-picture
// JPEG's MPF segments (MP header, MP Index IFD with its MP Entries, each
// image's MP Attribute IFD) and the JPS APP3 marker, over JPEG streams that a
// real encoder made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace parvex::cli::testing {

// One image of a multi-picture file: its JPEG stream, the MP type code of its
// MP Entry (0x020002 is a disparity image, 0x030000 a baseline MP primary
// image, 0x010001 a large thumbnail) and its individual image number (0: no
// MP Attribute IFD entry for it).
struct MpImage {
    std::string jpeg;
    uint32_t type = 0x020002;
    uint32_t number = 0;
};

// A multi-picture file and where its fields lie, for tests that damage them.
struct MpFile {
    std::string bytes;
    bool big_endian = false;
    size_t header = 0;      // the first image's MP header (offsets count from here)
    size_t index_ifd = 0;   // its MP Index IFD (the entry count)
    size_t entries = 0;     // its first MP Entry (16 bytes each)
    std::vector<size_t> starts; // every image's first byte

    // Writes a 16- or 32-bit field in the file's byte order.
    void put16(size_t at, uint32_t value);
    void put32(size_t at, uint32_t value);
};

// The images after each other, each with an APP2 "MPF" segment after its
// JFIF APP0: the first with the MP Index IFD and its own attributes, the
// others with their attributes.
MpFile encode_mpo(const std::vector<MpImage> &images, bool big_endian = false);

// `jpeg` with a JPS APP3 marker after its JFIF APP0: the identifier, a
// descriptor block of four bytes holding `descriptor` (media type in bits
// 0-7, layout in 8-15, flags in 16-23, separation in 24-31) and a comment.
std::string with_jps_marker(const std::string &jpeg, uint32_t descriptor);

// JPS descriptors.
namespace jps {
constexpr uint32_t stereo = 0x01, side_by_side = 0x0200, over_under = 0x0300, interleaved = 0x0100,
                   anaglyph = 0x0400, half_height = 0x010000, half_width = 0x020000, left_first = 0x040000;
} // namespace jps

} // namespace parvex::cli::testing
