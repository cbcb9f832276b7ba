// Stereo photos: multi-picture JPEGs (MPO) and JPS files, made over libjpeg's
// JPEG streams with the standard markers. Which view is left, what is
// refused, and that hostile markers and cut files stay inside their bytes.
#include "files.h"
#include "input/image.h"
#include "input/stereo_photo.h"
#include "report/errors.h"
#include "stereo_photos.h"
#include "support/allocator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#if PARVEX_HAVE_SCENE
#include "scene.h"
#endif

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace parvex::cli {
namespace {

using testing::MpFile;
using testing::MpImage;
namespace jps = testing::jps;

using testing::code_of;

// Test files are built and spliced as strings, while the readers take byte vectors; the copy runs
// from begin to end, so zero bytes inside a JPEG are kept.
std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A colour picture that differs from every other `seed`'s everywhere.
std::string picture(uint32_t w, uint32_t h, unsigned seed) {
    // Three interleaved bytes a pixel, rows from the top without padding, so channel c of pixel
    // (x, y) sits at (y * w + x) * 3 + c.
    std::vector<uint8_t> rgb(size_t{w} * h * 3);
    // Each value is 40 * seed plus a remainder of 0 to 89. Pixel (1, 0) of seed 1 is 47, 54, 61,
    // and seed 4 reaches 249 at most. A seed of 5 could reach 289 and would wrap in the cast to a
    // byte.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                rgb[(size_t{y} * w + x) * 3 + c] = static_cast<uint8_t>(40 * seed + ((x * (c + 1) * 7 + y * 5 * seed) % 90));
    return testing::encode_jpeg(w, h, 3, rgb, 90);
}

// JPEG is lossy, so an expected view is taken by decoding the same JPEG bytes rather than from the
// pixels that were encoded. That lets the tests compare pixels for equality, with no tolerance.
Gray luma(const std::string &jpeg) { return decode_image(bytes_of(jpeg), "reference"); }

// A refusal leaves this helper as an error, so the tests of refusals call it inside code_of, which
// turns the error into an exit code and a message.
StereoPair decode(const std::string &bytes, const std::string &name) {
    StereoPair v;
    decode_stereo_photo(bytes_of(bytes), name, v);
    return v;
}

// MP type codes for the second field of an MpImage. The third field is the viewpoint number, with
// 0 for an image that has none.
constexpr uint32_t kDisparity = 0x020002, kPrimary = 0x030000, kThumbnail = 0x010001, kPanorama = 0x020001;

// ---- MPO -------------------------------------------------------------------------

TEST(Mpo, LeftIsTheFirstViewpointByNumberOrElseByEntry) {
    // The letters follow the viewpoints: a is numbered 1, b is 2 and c is 3 wherever the numbers
    // are distinct, so a case's expected left and right can be read off its list.
    const std::string a = picture(48, 16, 1), b = picture(48, 16, 2), c = picture(48, 16, 3);
    const std::string thumb = picture(16, 8, 4);
    struct Case {
        const char *name;
        // Listed in the order of the file's MP entries, which need not be the order of the
        // viewpoints.
        std::vector<MpImage> images;
        bool big_endian;
        std::string left, right;
        // Entries count from 1 and include images that are not views: with a thumbnail between
        // them, the two views are entries 1 and 3.
        uint32_t left_entry, right_entry;
        // True when the viewpoint numbers decided the order, false when the order of the entries
        // had to stand in for them.
        bool numbered;
    };
    // With entries numbered 3, 2, 1 the left view is entry 3 and the right is entry 2; the view
    // numbered 3 is left out. Numbers decide only if they tell the views apart: with 1 and 1 the
    // first entry is left, even though it holds picture b here.
    const std::vector<Case> cases = {
        {"numbered, little-endian", {{a, kDisparity, 1}, {b, kDisparity, 2}}, false, a, b, 1, 2, true},
        {"numbered, big-endian", {{a, kDisparity, 1}, {b, kDisparity, 2}}, true, a, b, 1, 2, true},
        {"numbers against the entries' order", {{b, kDisparity, 2}, {a, kDisparity, 1}}, true, a, b, 2, 1, true},
        {"no numbers: the entries' order", {{a, kDisparity, 0}, {b, kDisparity, 0}}, false, a, b, 1, 2, false},
        {"a number repeated: the entries' order", {{b, kDisparity, 1}, {a, kDisparity, 1}}, false, b, a, 1, 2, false},
        {"a thumbnail between the views", {{a, kDisparity, 1}, {thumb, kThumbnail, 0}, {b, kDisparity, 2}}, true, a, b, 1, 3, true},
        {"three viewpoints: the two leftmost", {{c, kDisparity, 3}, {b, kDisparity, 2}, {a, kDisparity, 1}}, false, a, b, 3, 2, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const MpFile file = testing::encode_mpo(k.images, k.big_endian);
        // Parsed under a .jpg name and decoded below under .mpo: the index inside the file makes
        // it an MPO, not the extension.
        const StereoPhoto photo = parse_stereo_photo(bytes_of(file.bytes), "p.jpg");
        ASSERT_EQ(photo.kind, StereoPhotoKind::mpo);
        // Counts each image in the index, thumbnails and unused viewpoints too, so it is 3 for the
        // last two cases.
        EXPECT_EQ(photo.images, k.images.size());
        EXPECT_EQ(photo.left.entry, k.left_entry);
        EXPECT_EQ(photo.right.entry, k.right_entry);
        EXPECT_EQ(photo.numbered, k.numbered);
        const StereoPair v = decode(file.bytes, "p.mpo");
        EXPECT_EQ(v.left.pixels, luma(k.left).pixels);
        EXPECT_EQ(v.right.pixels, luma(k.right).pixels);
        EXPECT_EQ(v.left.width, 48u);
        // The name given to a view carries its entry number, so a message about one view can be
        // traced to an image inside the file.
        EXPECT_EQ(v.left_name, "p.mpo (image " + std::to_string(k.left_entry) + ")");
        EXPECT_EQ(v.right_name, "p.mpo (image " + std::to_string(k.right_entry) + ")");
    }
}

TEST(Mpo, FilesWithoutTwoViewsAreRefused) {
    const std::string a = picture(48, 16, 1), b = picture(48, 16, 2);
    struct Case {
        const char *name;
        std::string bytes, file_name;
        Exit code;
        // Left empty where only the exit code is checked.
        std::string message;
    };
    // size_mismatch stands for a readable file that has no usable pair, bad_image for bytes that
    // are no JPEG at all, such as the PNG. The list of image kinds in a message stops after six:
    // of eight images, the primary and five thumbnails are named and "..." stands for the other
    // two.
    const std::vector<Case> cases = {
        {"one image in its index", testing::encode_mpo({{a, kDisparity, 1}}).bytes, "p.mpo", Exit::size_mismatch,
         "p.mpo: holds one image, not a stereo pair"},
        {"a JPEG named .mpo", a, "p.mpo", Exit::size_mismatch,
         "p.mpo: holds one image (it has no MPF index of images), not a stereo pair"},
        {"a primary image and its thumbnail", testing::encode_mpo({{a, kPrimary, 0}, {picture(16, 8, 3), kThumbnail, 0}}).bytes,
         "p.jpg", Exit::size_mismatch,
         "p.jpg: holds no stereo pair: its 2 images are a baseline MP primary image and a large thumbnail (VGA) (a "
         "stereo MPO holds two disparity images)"},
        {"a panorama", testing::encode_mpo({{a, kPanorama, 1}, {b, kPanorama, 2}}, true).bytes, "p.mpo",
         Exit::size_mismatch, ""},
        {"a primary image and seven thumbnails",
         testing::encode_mpo({{a, kPrimary, 0}, {b, kThumbnail, 0}, {b, kThumbnail, 0}, {b, kThumbnail, 0},
                              {b, kThumbnail, 0}, {b, kThumbnail, 0}, {b, kThumbnail, 0}, {b, kThumbnail, 0}})
             .bytes,
         "p.mpo", Exit::size_mismatch,
         "p.mpo: holds no stereo pair: its 8 images are a baseline MP primary image, a large thumbnail (VGA), a large "
         "thumbnail (VGA), a large thumbnail (VGA), a large thumbnail (VGA), a large thumbnail (VGA), ... (a stereo "
         "MPO holds two disparity images)"},
        {"one disparity image and a primary image", testing::encode_mpo({{a, kPrimary, 0}, {b, kDisparity, 1}}).bytes,
         "p.mpo", Exit::size_mismatch, ""},
        {"views of different sizes", testing::encode_mpo({{a, kDisparity, 1}, {picture(32, 16, 2), kDisparity, 2}}).bytes,
         "p.mpo", Exit::size_mismatch, "p.mpo (image 1) is 48 x 16 but p.mpo (image 2) is 32 x 16"},
        {"a JPEG named .jpg", a, "p.jpg", Exit::size_mismatch, ""},
        {"a PNG named .mpo", testing::encode_png(2, 1, 1, 8, {1, 2}), "p.mpo", Exit::bad_image, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        // code_of fills the message while the comparison is evaluated, so the message is ready
        // both for the failure text and for the check that follows.
        EXPECT_EQ(code_of([&] { decode(c.bytes, c.file_name); }, &message), c.code) << message;
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
    }
    // Any file with an MPF index is still a picture of its first image.
    const MpFile primary = testing::encode_mpo({{a, kPrimary, 0}, {picture(16, 8, 3), kThumbnail, 0}});
    // The ordinary image reader must go on accepting files that the stereo reader refuses.
    // is_stereo_mpo separates the two: an index alone is not enough, the file needs two disparity
    // images.
    EXPECT_EQ(decode_image(bytes_of(primary.bytes), "p.jpg").pixels, luma(a).pixels);
    EXPECT_FALSE(is_stereo_mpo(bytes_of(primary.bytes)));
    EXPECT_TRUE(is_stereo_mpo(bytes_of(testing::encode_mpo({{a, kDisparity, 1}, {b, kDisparity, 2}}).bytes)));
}

TEST(Mpo, HostileMarkersAndCutFilesStayInsideTheFile) {
    const std::string a = picture(48, 16, 1), b = picture(48, 16, 2);
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        // Besides the bytes, MpFile gives the positions of its structures (header, index_ifd,
        // entries, starts). The cases aim at single fields through these, so they hold in both
        // byte orders and for any length of the JPEGs.
        const MpFile good = testing::encode_mpo({{a, kDisparity, 1}, {b, kDisparity, 2}}, big);
        // An MP Entry takes 16 bytes: attributes at 0, image size at 4, image offset at 8, then
        // two 2-byte numbers of dependent images. Hence second + 4 is the second image's size and
        // second + 8 its offset.
        const size_t second = good.entries + 16; // the second MP Entry
        struct Case {
            const char *name;
            size_t at;
            uint32_t value;
            // True writes four bytes at the position, false two; the IFD's entry count is the
            // two-byte field here.
            bool wide;
            Exit code;
        };
        // Image offsets count from the MP header, so bytes.size() - header is the first offset
        // outside the file. An IFD is a 2-byte count, then 12-byte entries with their count at 4
        // and value at 8: index_ifd + 2 + 24 + 4 is the count of the third entry, and + 2 + 36 is
        // the link after three entries. Values near 2^32 catch sums that would wrap in 32 bits.
        // Damage that the views don't depend on, such as that link, must still decode.
        const std::vector<Case> cases = {
            {"image offset past the end", second + 8, 0xfffffff0u, true, Exit::bad_image},
            {"image offset just past the end", second + 8, static_cast<uint32_t>(good.bytes.size() - good.header), true, Exit::bad_image},
            {"image offset into the first image", second + 8, 100, true, Exit::bad_image},
            {"image offset zero", second + 8, 0, true, Exit::bad_image},
            {"image size past the end", second + 4, 0xffffffffu, true, Exit::bad_image},
            {"image size one byte too many", second + 4, static_cast<uint32_t>(good.bytes.size() - good.starts[1] + 1), true, Exit::bad_image},
            {"image size zero", second + 4, 0, true, Exit::bad_image},
            {"index IFD of 65535 entries", good.index_ifd, 0xffff, false, Exit::bad_image},
            {"MP entries counted past the segment", good.index_ifd + 2 + 24 + 4, 0xfffffff0u, true, Exit::bad_image},
            {"MP entries placed past the segment", good.index_ifd + 2 + 24 + 8, 0xfffffff0u, true, Exit::bad_image},
            {"first IFD past the segment", good.header + 4, 0xffffffffu, true, Exit::bad_image},
            {"no byte order", good.header, 0x12345678u, true, Exit::bad_image},
            {"1000 images declared", good.index_ifd + 2 + 12 + 8, 1000, true, Exit::ok},
            {"one image declared", good.index_ifd + 2 + 12 + 8, 1, true, Exit::size_mismatch},
            {"first image's attribute IFD past the segment", good.index_ifd + 2 + 36, 0xfffffff0u, true, Exit::ok},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // Each case starts from a fresh copy, so just one field is wrong at a time.
            MpFile bad = good;
            if (c.wide) {
                bad.put32(c.at, c.value);
            } else {
                bad.put16(c.at, c.value);
            }
            std::string message;
            EXPECT_EQ(code_of([&] { decode(bad.bytes, "p.mpo"); }, &message), c.code) << message;
            if (c.code == Exit::ok) {
                // Being accepted is not enough: the left view must still be the first image,
                // untouched by the damaged field.
                EXPECT_EQ(decode(bad.bytes, "p.mpo").left.pixels, luma(a).pixels);
            }
        }
        // Cut anywhere, the file is refused as a broken image.
        for (size_t n = 0; n < good.bytes.size(); ++n) {
            std::string message;
            const Exit code = code_of([&] { decode(good.bytes.substr(0, n), "p.mpo"); }, &message);
            // ASSERT ends the test at the first wrong length; EXPECT could repeat the same failure
            // for thousands of lengths.
            ASSERT_EQ(code, Exit::bad_image) << n << " bytes: " << message;
        }
    }
}

// ---- JPS -------------------------------------------------------------------------

TEST(Jps, LayoutAndOrderFromTheDescriptorElseCrossEyedSideBySide) {
    const std::string frame = picture(64, 32, 1);
    // The frame is decoded once and the expected views are cut from its pixels. Encoding each half
    // as its own JPEG would be a second lossy step and could change them.
    const Gray whole = luma(frame);
    // Copies the w x h rectangle whose top left corner is (x0, y0); the caller keeps it inside the
    // 64 x 32 frame.
    auto part = [&](uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
        Gray g(w, h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) g.at(x, y) = whole.at(x0 + x, y0 + y);
        return g;
    };
    const Gray left_half = part(0, 0, 32, 32), right_half = part(32, 0, 32, 32);
    const Gray top = part(0, 0, 64, 16), bottom = part(0, 16, 64, 16);
    // The expected stretched views come from split_views itself, so these cases check which layout
    // and order the descriptor selects, not the stretching. `first` picks the left or top half,
    // whichever view that half holds.
    auto stretched = [&](Layout layout, bool first) {
        Gray l, r;
        split_views(whole, layout, l, r, "f");
        return first ? l : r;
    };
    struct Case {
        const char *name;
        std::string bytes, file_name;
        Gray left, right;
        std::string left_view, right_view;
    };
    using testing::with_jps_marker;
    // Without left_first, the left view is the right or bottom half, and a .jps file with no
    // marker is read the same way. The extension matters only without a marker: the marked frame
    // is accepted as p.jpg. A half_height flag on a side by side frame stretches nothing, and the
    // extra bits in the top byte change nothing either.
    const std::vector<Case> cases = {
        {"no marker", frame, "p.JPS", right_half, left_half, "right half", "left half"},
        {"side by side", with_jps_marker(frame, jps::stereo | jps::side_by_side), "p.jpg", right_half, left_half,
         "right half", "left half"},
        {"side by side, left first", with_jps_marker(frame, jps::stereo | jps::side_by_side | jps::left_first),
         "p.jps", left_half, right_half, "left half", "right half"},
        {"over-under", with_jps_marker(frame, jps::stereo | jps::over_under), "p.jps", bottom, top, "bottom half",
         "top half"},
        {"over-under, left first", with_jps_marker(frame, jps::stereo | jps::over_under | jps::left_first), "p.jps",
         top, bottom, "top half", "bottom half"},
        {"side by side, half width", with_jps_marker(frame, jps::stereo | jps::side_by_side | jps::half_width),
         "p.jps", stretched(Layout::sbs_half, false), stretched(Layout::sbs_half, true), "right half, stretched",
         "left half, stretched"},
        {"over-under, half height, left first",
         with_jps_marker(frame, jps::stereo | jps::over_under | jps::half_height | jps::left_first), "p.jps",
         stretched(Layout::tb_half, true), stretched(Layout::tb_half, false), "top half, stretched",
         "bottom half, stretched"},
        {"side by side, half height (the rows are as they are)",
         with_jps_marker(frame, jps::stereo | jps::side_by_side | jps::half_height | 0x7f000000u), "p.jps",
         right_half, left_half, "right half", "left half"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const StereoPair v = decode(c.bytes, c.file_name);
        // Pixels are one flat list, so the size needs its own check: a 32 x 32 half and a 64 x 16
        // half both hold 1024 pixels.
        EXPECT_EQ(v.left.width, c.left.width);
        EXPECT_EQ(v.left.height, c.left.height);
        EXPECT_EQ(v.left.pixels, c.left.pixels);
        EXPECT_EQ(v.right.pixels, c.right.pixels);
        EXPECT_EQ(v.left_name, c.file_name + " (" + c.left_view + ")");
        EXPECT_EQ(v.right_name, c.file_name + " (" + c.right_view + ")");
    }
}

TEST(Jps, DescriptorsWithoutTwoViewsAreRefused) {
    const std::string frame = picture(64, 32, 1);
    using testing::with_jps_marker;
    // The descriptor block's length is two bytes, high byte first, right after the eight
    // characters of the identifier. Index 9 from its start is therefore the low byte.
    std::string short_block = with_jps_marker(frame, jps::stereo | jps::side_by_side);
    short_block[short_block.find("_JPSJPS_") + 9] = 2; // a descriptor block of two bytes
    std::string cut_segment = frame;
    // Position 20 lies behind the 2-byte start marker and the 18-byte JFIF segment that libjpeg
    // writes. The segment length of 12 covers itself, the identifier and a block length that
    // promises 4 bytes, none of which follow inside the segment. The explicit 14 is needed because
    // the text holds zero bytes, which would end it early.
    cut_segment.insert(20, std::string("\xff\xe3\x00\x0c_JPSJPS_\x00\x04", 14));
    struct Case {
        const char *name;
        std::string bytes;
        Exit code;
    };
    // A descriptor that is understood but describes no separable pair (mono, interleaved,
    // anaglyph) gives size_mismatch, as does a width of 63, which has no two equal halves. A
    // descriptor with unknown or missing content gives bad_image.
    const std::vector<Case> cases = {
        {"mono", with_jps_marker(frame, 0x00), Exit::size_mismatch},
        {"interleaved", with_jps_marker(frame, jps::stereo | jps::interleaved), Exit::size_mismatch},
        {"anaglyph", with_jps_marker(frame, jps::stereo | jps::anaglyph), Exit::size_mismatch},
        {"unknown layout", with_jps_marker(frame, jps::stereo | 0x0700), Exit::bad_image},
        {"unknown media type", with_jps_marker(frame, 0x02 | jps::side_by_side), Exit::bad_image},
        {"descriptor block of two bytes", short_block, Exit::bad_image},
        {"segment ending inside the descriptor", cut_segment, Exit::bad_image},
        {"odd width", with_jps_marker(picture(63, 32, 1), jps::stereo | jps::side_by_side), Exit::size_mismatch},
        {"cut short", with_jps_marker(frame, jps::stereo | jps::side_by_side).substr(0, 400), Exit::bad_image},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        EXPECT_EQ(code_of([&] { decode(c.bytes, "p.jps"); }, &message), c.code) << message;
    }
}


// ---- the tool ------------------------------------------------------------------

#if PARVEX_HAVE_SCENE
using nlohmann::json;
using testing::run_tool;

// A rendered pair in luma, encoded by libjpeg as grey JPEGs.
struct Pair {
    // Whole JPEG files as bytes, not pixels, ready to be written to disk or packed into an MPO.
    std::string left, right;
};
Pair rendered(uint64_t seed) {
    scene::Layout layout = scene::demo_layout(320, 240, seed);
    layout.rotation = {};
    const scene::Scene sc = scene::render(layout);
    return {testing::encode_jpeg(320, 240, 1, sc.left), testing::encode_jpeg(320, 240, 1, sc.right)};
}

// Two grey JPEGs side by side (widths of whole blocks decode as they would alone).
std::string side_by_side(const std::string &a, const std::string &b) {
    // Both pictures must have the same size: the loop runs over the height of the first, and the
    // frame is made twice its width. Colour is lost here, as only luma goes into the frame.
    const Gray l = luma(a), r = luma(b);
    std::vector<uint8_t> frame;
    // Each row of the frame is a row of the first picture followed by the same row of the second;
    // at 320 wide, row 1 takes pixels 320 to 639 of both.
    for (uint32_t y = 0; y < l.height; ++y) {
        frame.insert(frame.end(), l.pixels.begin() + y * l.width, l.pixels.begin() + (y + 1) * l.width);
        frame.insert(frame.end(), r.pixels.begin() + y * r.width, r.pixels.begin() + (y + 1) * r.width);
    }
    // This encodes pixels that have already been through JPEG once, so the halves need not equal
    // the original views. Tests that need exact references cut them from this frame with
    // write_halves.
    return testing::encode_jpeg(l.width * 2, l.height, 1, frame);
}

// One frame's views from a decoded frame, as PGM files for a run of LEFT RIGHT.
void write_halves(const std::string &frame_jpeg, Layout layout, const std::string &first, const std::string &second) {
    // The names follow the halves, not the eyes: `first` receives the left or top half. For a
    // cross-eyed frame the caller passes the right view's file first. PGM stores the pixels
    // without loss, so the files hold just what the tool sees in the frame.
    Gray a, b;
    split_views(luma(frame_jpeg), layout, a, b, "frame");
    testing::write_file(first, testing::encode_pgm(a));
    testing::write_file(second, testing::encode_pgm(b));
}

// An analysis's results without the names of its input.
json results(const testing::RunResult &run) {
    // A failed run is recorded with its error text, but the helper goes on; output that is not
    // JSON then makes parse throw, which also fails the test.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    json j = json::parse(run.out);
    // The input names differ between a photo and a pair of files, so they are dropped before whole
    // results are compared.
    j.erase("input");
    return j;
}

TEST(Tool, AStereoPhotoAnalysesAsItsViewsInTheirOrder) {
    testing::TempDir dir;
    const Pair p = rendered(1);
    testing::write_file(dir / "l.jpg", p.left);
    testing::write_file(dir / "r.jpg", p.right);
    const json reference = results(run_tool({"analyze", dir / "l.jpg", dir / "r.jpg", "--json"}));
    // If swapped views gave equal results, the comparisons below would pass even with left and
    // right confused.
    ASSERT_NE(results(run_tool({"analyze", dir / "r.jpg", dir / "l.jpg", "--json"})), reference)
        << "the order of the views must show in the results";

    // An MPO whose numbers put the left view second in its entries.
    testing::write_file(dir / "photo.mpo", testing::encode_mpo({{p.right, kDisparity, 2}, {p.left, kDisparity, 1}}, true).bytes);
    auto run = run_tool({"analyze", dir / "photo.mpo", "--json"});
    EXPECT_EQ(results(run), reference);
    // The names show the choice: viewpoint 1 is the left view and sits in entry 2. The space and
    // "(image 2)" are only text after the path, not part of a file name.
    EXPECT_EQ(json::parse(run.out)["input"]["left"], dir / "photo.mpo (image 2)");
    EXPECT_EQ(json::parse(run.out)["input"]["right"], dir / "photo.mpo (image 1)");
    run = run_tool({"analyze", dir / "photo.mpo"});
    // rfind with position 0 can match only at the start, so this checks how the output begins and
    // leaves the rest open.
    EXPECT_EQ(run.out.rfind(dir / "photo.mpo (image 2) + " + dir / "photo.mpo (image 1): 320 x 240", 0), 0u) << run.out;

    // JPS: cross-eyed without a marker, over-under with the left view on top by its marker.
    const std::string cross = side_by_side(p.right, p.left);
    testing::write_file(dir / "photo.jps", cross);
    // The left half of the cross-eyed frame holds the right view, so cross_r.pgm is named first.
    write_halves(cross, Layout::sbs, dir / "cross_r.pgm", dir / "cross_l.pgm");
    const json cross_reference = results(run_tool({"analyze", dir / "cross_l.pgm", dir / "cross_r.pgm", "--json"}));
    EXPECT_EQ(results(run_tool({"analyze", dir / "photo.jps", "--json"})), cross_reference);
    // --layout reads the frame as the tool's layouts are: the left view on the left.
    EXPECT_EQ(results(run_tool({"analyze", "--layout", "sbs", dir / "photo.jps", "--json"})),
              results(run_tool({"analyze", dir / "cross_r.pgm", dir / "cross_l.pgm", "--json"})));
    Gray l = luma(p.left), r = luma(p.right);
    Gray stacked(320, 480);
    // Rows are stored one after another, so stacking two views is plain appending: the second copy
    // starts at pixel 320 * 240 = 76800, the first of row 240.
    std::copy(l.pixels.begin(), l.pixels.end(), stacked.pixels.begin());
    std::copy(r.pixels.begin(), r.pixels.end(), stacked.pixels.begin() + l.pixels.size());
    const std::string tb = testing::encode_jpeg(320, 480, 1, stacked.pixels);
    testing::write_file(dir / "tb.jpg", testing::with_jps_marker(tb, jps::stereo | jps::over_under | jps::left_first));
    write_halves(tb, Layout::tb, dir / "tb_l.pgm", dir / "tb_r.pgm");
    EXPECT_EQ(results(run_tool({"analyze", dir / "tb.jpg", "--json"})),
              results(run_tool({"analyze", dir / "tb_l.pgm", dir / "tb_r.pgm", "--json"})));

    // What cannot be read as a pair, through the tool.
    testing::write_file(dir / "one.mpo", testing::encode_mpo({{p.left, kDisparity, 1}}).bytes);
    testing::write_file(dir / "camera.jpg", testing::encode_mpo({{p.left, kPrimary, 0}, {p.right, kThumbnail, 0}}).bytes);
    const std::string mpo = testing::read_file(dir / "photo.mpo");
    // The second image ends the file, so losing 100 bytes leaves its index entry pointing past the
    // end while the first image stays whole.
    testing::write_file(dir / "cut.mpo", mpo.substr(0, mpo.size() - 100));
    testing::write_file(dir / "plain.png", testing::encode_png(2, 1, 1, 8, {1, 2}));
    struct Refusal {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // The exit statuses seen from outside: 6 for a file that holds no pair, 5 for a broken one, 2
    // for a command that does not fit its files. An MPO is refused both with --layout, as it has
    // no single frame to split, and as one of two inputs.
    const std::vector<Refusal> refusals = {
        {{"analyze", dir / "one.mpo"}, 6, dir / "one.mpo: holds one image, not a stereo pair"},
        {{"analyze", dir / "camera.jpg"}, 6, dir / "camera.jpg: holds no stereo pair"},
        {{"analyze", dir / "cut.mpo"}, 5, dir / "cut.mpo: MP image 2 reaches past the end of the file"},
        {{"analyze", "--layout", "sbs", dir / "photo.mpo"}, 2, dir / "photo.mpo: an MPO holds its views as two images"},
        {{"analyze", dir / "l.jpg", dir / "photo.mpo"}, 2, dir / "photo.mpo: an MPO holds its views as two images: give it alone"},
        {{"analyze", dir / "plain.png"}, 2, "analyze needs LEFT and RIGHT images, one stereo photo"},
    };
    for (const auto &f : refusals) {
        SCOPED_TRACE(f.args.back());
        run = run_tool(f.args);
        EXPECT_EQ(run.exit_code, f.code) << run.err;
        // Messages are matched as beginnings, so a case may give just the part that matters.
        EXPECT_EQ(run.err.rfind("parvex: " + f.message, 0), 0u) << run.err;
    }
}

// A rendered pair tinted, so that its colours are not its luma.
Pair tinted(uint64_t seed) {
    scene::Layout layout = scene::demo_layout(320, 240, seed);
    layout.rotation = {};
    const scene::Scene sc = scene::render(layout);
    // Grey 100 becomes (100, 110, 155), whose luma is about 112, so output made from luma would
    // not look like the coloured source. The green value is at most 127 + 60 = 187 and fits in a
    // byte.
    auto colour = [](const std::vector<uint8_t> &grey) {
        std::vector<uint8_t> rgb;
        for (uint8_t g : grey) rgb.insert(rgb.end(), {g, static_cast<uint8_t>(g / 2 + 60), static_cast<uint8_t>(255 - g)});
        return rgb;
    };
    return {testing::encode_jpeg(320, 240, 3, colour(sc.left)), testing::encode_jpeg(320, 240, 3, colour(sc.right))};
}

TEST(Tool, ConvergeWritesAStereoPhotosViewsInColour) {
    testing::TempDir dir;
    const Pair p = tinted(2);
    testing::write_file(dir / "l.jpg", p.left);
    testing::write_file(dir / "r.jpg", p.right);
    testing::write_file(dir / "photo.mpo", testing::encode_mpo({{p.right, kDisparity, 2}, {p.left, kDisparity, 1}}).bytes);
    // side_by_side keeps only luma, so this photo is grey. It is therefore compared below with
    // another reading of itself and not with the coloured reference.
    testing::write_file(dir / "photo.jps", testing::with_jps_marker(side_by_side(p.right, p.left), jps::stereo | jps::side_by_side));
    // Runs converge with two -o outputs and returns both PNG files joined, so one comparison
    // covers both views byte for byte. `name` must differ between calls, or a run that wrote
    // nothing could pass on an earlier run's files.
    auto converged = [&](std::vector<std::string> args, const std::string &name) {
        args.insert(args.begin(), "converge");
        args.insert(args.end(), {"-o", dir / (name + "_l.png"), "-o", dir / (name + "_r.png")});
        const auto run = run_tool(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return testing::read_file(dir / (name + "_l.png")) + testing::read_file(dir / (name + "_r.png"));
    };
    const std::string reference = converged({dir / "l.jpg", dir / "r.jpg"}, "reference");
    // Without this, runs that all produced empty files would count as equal.
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(converged({dir / "photo.mpo"}, "mpo"), reference);
    EXPECT_NE(converged({dir / "r.jpg", dir / "l.jpg"}, "swapped"), reference);
    // By its marker the photo is cross-eyed. --layout sbs takes the left half as the left view
    // instead, and --swap turns that round, so both commands must end with the same views.
    EXPECT_EQ(converged({dir / "photo.jps"}, "jps"), converged({"--layout", "sbs", dir / "photo.jps", "--swap"}, "jps_swapped"));
}

// Whether one file is a stereo photo costs a look at its first bytes unless
// it is a JPEG: a large video is not read to find out.
TEST(Tool, OnlyJpegsAreReadToSeeWhetherTheyAreStereoPhotos) {
    if (const char *by = parvex::test::allocator_replaced_by())
        GTEST_SKIP() << by << " replaces the allocator, so the limit would not measure the tool's own";
    testing::TempDir dir;
    testing::write_file(dir / "take.mkv", "");
    // The file must exist before it can be resized, hence the empty write above. The added bytes
    // read as zeros, so its beginning is not that of a JPEG.
    std::filesystem::resize_file(dir / "take.mkv", uint64_t{512} << 20); // no disk: a sparse file
    testing::Shell limited;
    // ulimit counts in KiB: 131072 of them are 128 MiB, a quarter of the 512 MiB file, so loading
    // the file whole into memory would fail.
    limited.before = "ulimit -d 131072"; // 128 MiB of data
    auto run = run_tool({"sequence", dir / "take.mkv"}, "", limited);
    // Exit 4 with the video reader's own message shows that the file got past the check for a
    // stereo photo and was tried as a video.
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_EQ(run.err, "parvex: " + dir / "take.mkv" +
                           ": cannot open as a video (EBML header parsing failed: a file cut short, or not a video)\n");
    run = run_tool({"analyze", dir / "take.mkv"}, "", limited);
    // A single file that is no stereo photo ends in the usage message, reached under the same
    // memory limit.
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err.rfind("parvex: analyze needs LEFT and RIGHT images", 0), 0u) << run.err;
}

TEST(Tool, AFolderOfStereoPhotosIsASequence) {
    testing::TempDir photos, views;
    for (int i = 1; i <= 3; ++i) {
        const Pair p = rendered(static_cast<uint64_t>(i));
        const std::string n = std::to_string(i);
        // The middle take is a JPS between two MPOs, so one sequence mixes both kinds. The .MPO
        // extensions are in capitals, so finding them in the folder must not depend on case.
        if (i == 2) {
            // Cross-eyed, the right view on the left half.
            const std::string cross = side_by_side(p.right, p.left);
            testing::write_file(photos / ("take_" + n + ".jps"), cross);
            // Take 2 needs its references cut from the encoded frame, with the left half written
            // as the right view. Takes 1 and 3 can use the very JPEGs that go into their MPOs.
            write_halves(cross, Layout::sbs, views / ("right_" + n + ".pgm"), views / ("left_" + n + ".pgm"));
        } else {
            testing::write_file(photos / ("take_" + n + ".MPO"),
                                testing::encode_mpo({{p.left, kDisparity, 1}, {p.right, kDisparity, 2}}).bytes);
            testing::write_file(views / ("left_" + n + ".jpg"), p.left);
            testing::write_file(views / ("right_" + n + ".jpg"), p.right);
        }
    }
    // With --json the sequence prints one JSON object a line. Each is parsed by itself and
    // stripped of its input names, which leaves a list in the order of the takes.
    auto lines = [](const testing::RunResult &run) {
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::vector<json> out;
        std::istringstream in(run.out);
        for (std::string line; std::getline(in, line);) {
            json j = json::parse(line);
            j.erase("input");
            out.push_back(j);
        }
        return out;
    };
    const auto expected = lines(run_tool({"sequence", views.path(), "--json"}));
    // Stops here if the reference run lost a take; two equally short lists would otherwise compare
    // as equal, and expected[0] below needs an element.
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(lines(run_tool({"sequence", photos.path(), "--json"})), expected);
    // One photo alone is a take of one pair.
    EXPECT_EQ(lines(run_tool({"sequence", photos / "take_1.MPO", "--json"})), std::vector<json>{expected[0]});
}
#endif

} // namespace
} // namespace parvex::cli
