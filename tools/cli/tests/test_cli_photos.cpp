// Stereo photos: multi-picture JPEGs (MPO) and JPS files, made over libjpeg's
// JPEG streams with the standard markers. Which view is left, what is
// refused, and that hostile markers and cut files stay inside their bytes.
#include "files.h"
#include "input/image.h"
#include "input/stereo_photo.h"
#include "report/errors.h"
#include "stereo_photos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parvex::cli {
namespace {

using testing::MpFile;
using testing::MpImage;
namespace jps = testing::jps;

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

std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A colour picture that differs from every other `seed`'s everywhere.
std::string picture(uint32_t w, uint32_t h, unsigned seed) {
    std::vector<uint8_t> rgb(size_t{w} * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                rgb[(size_t{y} * w + x) * 3 + c] = static_cast<uint8_t>(40 * seed + ((x * (c + 1) * 7 + y * 5 * seed) % 90));
    return testing::encode_jpeg(w, h, 3, rgb, 90);
}

Gray luma(const std::string &jpeg) { return decode_image(bytes_of(jpeg), "reference"); }

struct Views {
    Gray left, right;
    std::string left_name, right_name;
};

Views decode(const std::string &bytes, const std::string &name) {
    Views v;
    decode_stereo_photo(bytes_of(bytes), name, v.left, v.right, v.left_name, v.right_name);
    return v;
}

constexpr uint32_t kDisparity = 0x020002, kPrimary = 0x030000, kThumbnail = 0x010001, kPanorama = 0x020001;

// ---- MPO -------------------------------------------------------------------------

TEST(Mpo, LeftIsTheFirstViewpointByNumberOrElseByEntry) {
    const std::string a = picture(48, 16, 1), b = picture(48, 16, 2), c = picture(48, 16, 3);
    const std::string thumb = picture(16, 8, 4);
    struct Case {
        const char *name;
        std::vector<MpImage> images;
        bool big_endian;
        std::string left, right;
        uint32_t left_entry, right_entry;
        bool numbered;
    };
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
        const StereoPhoto photo = parse_stereo_photo(bytes_of(file.bytes), "p.jpg");
        ASSERT_EQ(photo.kind, StereoPhotoKind::mpo);
        EXPECT_EQ(photo.images, k.images.size());
        EXPECT_EQ(photo.left.entry, k.left_entry);
        EXPECT_EQ(photo.right.entry, k.right_entry);
        EXPECT_EQ(photo.numbered, k.numbered);
        const Views v = decode(file.bytes, "p.mpo");
        EXPECT_EQ(v.left.pixels, luma(k.left).pixels);
        EXPECT_EQ(v.right.pixels, luma(k.right).pixels);
        EXPECT_EQ(v.left.width, 48u);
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
        std::string message;
    };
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
        EXPECT_EQ(code_of([&] { decode(c.bytes, c.file_name); }, &message), c.code) << message;
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
    }
    // Any file with an MPF index is still a picture of its first image.
    const MpFile primary = testing::encode_mpo({{a, kPrimary, 0}, {picture(16, 8, 3), kThumbnail, 0}});
    EXPECT_EQ(decode_image(bytes_of(primary.bytes), "p.jpg").pixels, luma(a).pixels);
    EXPECT_FALSE(is_stereo_mpo(bytes_of(primary.bytes)));
    EXPECT_TRUE(is_stereo_mpo(bytes_of(testing::encode_mpo({{a, kDisparity, 1}, {b, kDisparity, 2}}).bytes)));
}

TEST(Mpo, HostileMarkersAndCutFilesStayInsideTheFile) {
    const std::string a = picture(48, 16, 1), b = picture(48, 16, 2);
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        const MpFile good = testing::encode_mpo({{a, kDisparity, 1}, {b, kDisparity, 2}}, big);
        const size_t second = good.entries + 16; // the second MP Entry
        struct Case {
            const char *name;
            size_t at;
            uint32_t value;
            bool wide;
            Exit code;
        };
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
            MpFile bad = good;
            if (c.wide) {
                bad.put32(c.at, c.value);
            } else {
                bad.put16(c.at, c.value);
            }
            std::string message;
            EXPECT_EQ(code_of([&] { decode(bad.bytes, "p.mpo"); }, &message), c.code) << message;
            if (c.code == Exit::ok) {
                EXPECT_EQ(decode(bad.bytes, "p.mpo").left.pixels, luma(a).pixels);
            }
        }
        // Cut anywhere, the file is refused as a broken image.
        for (size_t n = 0; n < good.bytes.size(); ++n) {
            std::string message;
            const Exit code = code_of([&] { decode(good.bytes.substr(0, n), "p.mpo"); }, &message);
            ASSERT_EQ(code, Exit::bad_image) << n << " bytes: " << message;
        }
    }
}

// ---- JPS -------------------------------------------------------------------------

TEST(Jps, LayoutAndOrderFromTheDescriptorElseCrossEyedSideBySide) {
    const std::string frame = picture(64, 32, 1);
    const Gray whole = luma(frame);
    auto part = [&](uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
        Gray g(w, h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) g.at(x, y) = whole.at(x0 + x, y0 + y);
        return g;
    };
    const Gray left_half = part(0, 0, 32, 32), right_half = part(32, 0, 32, 32);
    const Gray top = part(0, 0, 64, 16), bottom = part(0, 16, 64, 16);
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
        const Views v = decode(c.bytes, c.file_name);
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
    std::string short_block = with_jps_marker(frame, jps::stereo | jps::side_by_side);
    short_block[short_block.find("_JPSJPS_") + 9] = 2; // a descriptor block of two bytes
    std::string cut_segment = frame;
    cut_segment.insert(20, std::string("\xff\xe3\x00\x0c_JPSJPS_\x00\x04", 14));
    struct Case {
        const char *name;
        std::string bytes;
        Exit code;
    };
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

} // namespace
} // namespace parvex::cli
