// Stereo photos that hold both views in one file:
//
// - MPO, the multi-picture JPEG of stereo cameras: the first image's APP2
//   "MPF" segment holds an MP Index IFD whose MP Entries give every image's
//   type, size and offset (from the MP header); each image's own MPF segment
//   holds its MP Attribute IFD with its individual image number. For the
//   multi-frame disparity type the images are numbered from the leftmost
//   viewpoint (1) rightwards, so image 1 is the left view.
// - JPS, a JPEG of both views side by side, cross-eyed (the right view on the
//   left half) unless its APP3 "_JPSJPS_" descriptor says otherwise: stereo
//   or mono, side by side or over-under, left view first, squeezed views.
//
// The markers are read over bytes with every offset and count checked against
// the segment or file that holds it; the JPEGs are decoded as every other
// JPEG (input/image.h), so the luma is the same.
#pragma once

#include "input/frames.h"
#include "input/image.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace parvex::cli {

enum class StereoPhotoKind { none, mpo, jps };

// What a file's markers say of its two views.
struct StereoPhoto {
    StereoPhotoKind kind = StereoPhotoKind::none;

    // MPO: the byte ranges of the left and right views' JPEG streams in the
    // file, with their MP Entry numbers (1 for the first image).
    struct Image {
        size_t offset = 0, size = 0;
        uint32_t entry = 0;
    };
    Image left, right;
    uint32_t images = 0;   // MP Entries in the file
    uint32_t views = 0;    // of which disparity images
    bool numbered = false; // ordered by the images' numbers (else by the entries' order)

    // JPS: how the frame holds the views, and whether the right view comes
    // first (on the left or on top).
    Layout layout = Layout::sbs;
    bool right_first = true;
    bool descriptor = false; // the file has the JPS marker
};

// The MP type codes of an MP Entry's individual image attribute (its low 24 bits).
namespace mp_type {
constexpr uint32_t baseline_primary = 0x030000;
constexpr uint32_t large_thumbnail_vga = 0x010001;
constexpr uint32_t large_thumbnail_hd = 0x010002;
constexpr uint32_t panorama = 0x020001;
constexpr uint32_t disparity = 0x020002;
constexpr uint32_t multi_angle = 0x020003;
} // namespace mp_type

// What kind of stereo photo the bytes are, by their markers (an MPF index, a
// JPS descriptor) and else by the name (*.mpo, *.jps, any case); `none` for
// anything that is not a JPEG. Never throws: only looks.
StereoPhotoKind stereo_photo_kind(const std::vector<uint8_t> &bytes, const std::string &name);

// Reads the markers of a file of that kind. Throws Error(bad_image) for
// markers that are malformed or point outside the file, and
// Error(size_mismatch) for a file that holds no stereo pair: an MPO of one
// image or of no two disparity images (a primary image with its thumbnail),
// a mono, interleaved or anaglyph JPS.
StereoPhoto parse_stereo_photo(const std::vector<uint8_t> &bytes, const std::string &name);

// True for an MPO that holds two views (so that splitting its first image by
// a layout would be a mistake). Never throws.
bool is_stereo_mpo(const std::vector<uint8_t> &bytes);

// The two views of a stereo photo in luma, with their names for messages
// ("photo.mpo (image 1)", "photo.jps (right half)"), into `pair` (its other
// fields are left as they are). A JPS's views are of the layout its marker
// gives; MPO views must be of one size (Error(size_mismatch)). Throws as
// parse_stereo_photo and decode_image do.
void decode_stereo_photo(const std::vector<uint8_t> &bytes, const std::string &name, StereoPair &pair);

// The same from a file (read as read_image reads it).
void read_stereo_photo(const std::string &path, StereoPair &pair);

// One image file in luma, as read_image reads it: one view of a pair
// (`separate`), or a frame holding both views in `layout`. A stereo MPO is
// refused (Error(usage)): it holds both views as two images, and its first
// image alone, taken for one view or split by a layout, would measure one
// view against itself.
Gray read_layout_frame(const std::string &path, Layout layout);

// True when `path` names a stereo photo by its name or, for a JPEG, by its
// markers (of anything else only the first bytes are read; a file that
// cannot be read is not one). For inputs given as one file without a layout.
bool looks_like_stereo_photo(const std::string &path);

// True for a name ending in .mpo or .jps (any case).
bool has_stereo_photo_name(const std::string &name);

} // namespace parvex::cli
