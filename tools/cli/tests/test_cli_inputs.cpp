// The tool's input side: image files, side-by-side frames, calibration files
// and frame sources.
#include "calib/calibration.h"
#include "report/errors.h"
#include "files.h"
#include "input/frames.h"
#include "input/image.h"
#include "input/read_ahead.h"
#include "input/source.h"
#include "output/picture_file.h"
#include "report/messages.h"
#include "measure/undistort.h"

#include "support/allocator.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>

#include <sys/stat.h>

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>



namespace parvex::cli {
namespace {

using testing::TempDir;
using testing::write_file;

using testing::code_of;

// The encoders and the literals below hold whole files as std::string, zero bytes included, while
// decode_image takes a byte vector, so the bytes are copied across by iterator range rather than
// through a C string. A refusal thrown by decode_image passes straight through to the caller,
// which is what the tests of broken files catch.
Gray decode(const std::string &bytes) {
    return decode_image(std::vector<uint8_t>(bytes.begin(), bytes.end()), "test");
}

// ---- images ---------------------------------------------------------------------

TEST(Images, EveryFormatDecodesToBt601Luma) {
    // Two pixels: a colour and white. Luma of (200, 100, 50) with BT.601 weights:
    // 0.299*200 + 0.587*100 + 0.114*50 = 124.2 -> 124.
    const uint8_t expected0 = 124;
    // Pins the expected value to luma601 itself before any decoder is involved: if the weights or
    // the rounding change, this stops the test here instead of failing once per format. White and
    // black fix the ends, since weights that fell short of a sum of one could bring white out as
    // 254.
    ASSERT_EQ(luma601(200, 100, 50), expected0);
    ASSERT_EQ(luma601(255, 255, 255), 255);
    ASSERT_EQ(luma601(0, 0, 0), 0);

    struct Case {
        const char *name;
        std::string bytes;
    };
    // The four files hold the same two pixels. The alpha samples are 7 and 0, so a decoder that
    // blended with alpha instead of dropping it would change both pixels. In the 16-bit file the
    // samples are big-endian pairs, 200, 1 being 200 * 256 + 1 = 51201, and keeping the high byte
    // gives 200 back. The PPM has a comment line in its header, which the parser must step over.
    const std::vector<Case> cases = {
        {"PNG RGB", testing::encode_png(2, 1, 3, 8, {200, 100, 50, 255, 255, 255})},
        {"PNG RGBA (alpha dropped)", testing::encode_png(2, 1, 4, 8, {200, 100, 50, 7, 255, 255, 255, 0})},
        {"PNG 16-bit RGB (high byte)",
         testing::encode_png(2, 1, 3, 16, {200, 1, 100, 2, 50, 3, 255, 255, 255, 255, 255, 255})},
        {"PPM", std::string("P6\n# a comment\n2 1\n255\n") + std::string("\xc8\x64\x32\xff\xff\xff", 6)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Gray g = decode(c.bytes);
        // The size is asserted, not just expected, because the pixel reads below would be out of
        // bounds on a picture of another size.
        ASSERT_EQ(g.width, 2u);
        ASSERT_EQ(g.height, 1u);
        EXPECT_EQ(g.at(0, 0), expected0);
        EXPECT_EQ(g.at(1, 0), 255);
    }
}

TEST(Images, GreyFormatsKeepTheirSamples) {
    Gray ramp(7, 3);
    // The 21 samples run from 0 to 20 * 12 = 240, so none wraps round in a byte and no two are
    // alike: a swapped, shifted or repeated sample shows up in the comparison.
    for (size_t i = 0; i < ramp.pixels.size(); ++i) ramp.pixels[i] = static_cast<uint8_t>(i * 12);
    const Gray pgm = decode(testing::encode_pgm(ramp));
    EXPECT_EQ(pgm.pixels, ramp.pixels);
    const Gray png = decode(testing::encode_png(7, 3, 1, 8, ramp.pixels));
    EXPECT_EQ(png.pixels, ramp.pixels);
    // The same samples with PNG's interlacing. At 7 x 3 some of the seven passes have no pixels
    // (the third starts at row 4, below the picture), so the decoder has to cope with empty passes
    // as well as put the scattered samples back in their places.
    const Gray interlaced = decode(testing::encode_png(7, 3, 1, 8, ramp.pixels, true));
    EXPECT_EQ(interlaced.pixels, ramp.pixels);
    // A grey JPEG of a uniform level decodes exactly to that level.
    const Gray jpg = decode(testing::encode_jpeg(16, 16, 1, std::vector<uint8_t>(256, 77)));
    ASSERT_EQ(jpg.width, 16u);
    EXPECT_EQ(jpg.pixels, std::vector<uint8_t>(256, 77));
    // A colour JPEG decodes to luma of the right size.
    std::vector<uint8_t> rgb(24 * 8 * 3, 128);
    const Gray cj = decode(testing::encode_jpeg(24, 8, 3, rgb));
    // The sides differ (24 and 8), so width and height given the wrong way round would fail. The
    // colour is neutral, all three channels 128, and the weights sum to one, so the luma must be
    // 128 too.
    EXPECT_EQ(cj.width, 24u);
    EXPECT_EQ(cj.height, 8u);
    EXPECT_EQ(cj.at(5, 5), 128);
    // A PGM with a maxval other than 255 is rescaled: 0..15 -> 0..255.
    const Gray p15 = decode(std::string("P5 2 1 15 ") + std::string("\x0f\x05", 2));
    // Scaling is v * 255 / maxval: 15 becomes 255 and 5 becomes 5 * 255 / 15 = 85, both exact, so
    // the test doesn't depend on a rounding rule.
    EXPECT_EQ(p15.at(0, 0), 255);
    EXPECT_EQ(p15.at(1, 0), 85);
}

TEST(Images, CmykJpegsAreConvertedWithTheSameWeights) {
    // The colour (200, 100, 50) as inks: stored inverted under the Adobe
    // marker, as most programs write them, and plain without it.
    auto repeat = [](std::vector<uint8_t> pixel) {
        // One four-byte ink pixel repeated 256 times fills a 16 x 16 picture. A uniform picture
        // keeps the JPEG's losses out of the comparison, so that the conversion from inks is what
        // gets tested.
        std::vector<uint8_t> out;
        for (int i = 0; i < 256; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
        return out;
    };
    // Without the marker a sample is the amount of ink: 55, 155, 205 and no black give 255 - 55 =
    // 200, 255 - 155 = 100 and 255 - 205 = 50. With the marker the stored values are the
    // complements, so 200, 100, 50, 255 means the same colour, the last 255 standing for no black.
    // Mixing up the two conventions would turn one of these pictures into something else. The
    // third picture has full black ink and nothing else, and must come out as 0.
    const Gray adobe = decode(testing::encode_jpeg(16, 16, 4, repeat({200, 100, 50, 255}), 95, true));
    const Gray plain = decode(testing::encode_jpeg(16, 16, 4, repeat({55, 155, 205, 0}), 95, false));
    const Gray black = decode(testing::encode_jpeg(16, 16, 4, repeat({0, 0, 0, 255}), 95, false));
    EXPECT_EQ(adobe.pixels, std::vector<uint8_t>(256, luma601(200, 100, 50)));
    EXPECT_EQ(plain.pixels, std::vector<uint8_t>(256, luma601(200, 100, 50)));
    EXPECT_EQ(black.pixels, std::vector<uint8_t>(256, 0));
}

TEST(Images, BrokenFilesAreRefused) {
    const std::string png = testing::encode_png(8, 8, 1, 8, std::vector<uint8_t>(64, 1));
    const std::string jpg = testing::encode_jpeg(16, 16, 1, std::vector<uint8_t>(256, 1));
    // A textured picture, so that the scan data is most of the file.
    std::vector<uint8_t> texture(64 * 64 * 3);
    // The shift binds tighter than the exclusive or, so the value is ((i * 7919) >> 3) ^ i, cut to
    // its low byte. It varies from sample to sample, which leaves the encoders little to compress,
    // and it is the same on every run.
    for (size_t i = 0; i < texture.size(); ++i) texture[i] = static_cast<uint8_t>((i * 7919u) >> 3 ^ i);
    const std::string photo = testing::encode_jpeg(64, 64, 3, texture, 90);
    const std::string photo_png = testing::encode_png(64, 64, 3, 8, texture);
    // Keeps the first percent hundredths of the file, rounded down. Cutting by share rather than
    // by a byte count lets the same three cuts fall in the headers, in the middle of the data and
    // close to the end, whatever size the encoder gives.
    auto cut = [](const std::string &file, size_t percent) { return file.substr(0, file.size() * percent / 100); };
    std::string stray = photo;
    stray.insert(stray.find("\xff\xda"), "xyz"); // bytes where the scan's marker belongs
    // Each file breaks one thing. The PGM short of samples has 15 where 4 x 4 needs 16. The one
    // that is too wide does carry all its 70000 samples, so it is the width that gets it refused
    // and not missing data. The one of too many pixels has no samples, so its 1.6 thousand million
    // pixels must be turned down whatever the reason reported. The ASCII PGM is well formed, but
    // the P2 form isn't read.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"JPEG cut at 2 %", cut(photo, 2)},
        {"JPEG cut at 50 %", cut(photo, 50)},
        {"JPEG cut at 99 %", cut(photo, 99)},
        {"JPEG with corrupt data", stray},
        {"PNG cut at 2 %", cut(photo_png, 2)},
        {"PNG cut at 50 %", cut(photo_png, 50)},
        {"PNG cut at 99 %", cut(photo_png, 99)},
        {"empty", ""},
        {"text", "hello, world"},
        {"truncated PNG", png.substr(0, png.size() / 2)},
        {"truncated JPEG", jpg.substr(0, 40)},
        {"PGM short of samples", "P5\n4 4\n255\n" + std::string(15, 'x')},
        {"PGM without size", "P5\n\n255\n"},
        {"PGM of zero width", "P5\n0 4\n255\n"},
        {"PGM too wide", "P5\n70000 1\n255\n" + std::string(70000, 'x')},
        {"PGM of too many pixels", "P5\n40000 40000\n255\n"},
        {"ASCII PGM", "P2\n1 1\n255\n7\n"},
    };
    for (const auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        // bad_image is the code for a file that was read but doesn't decode. A file that can't be
        // read at all is unreadable, as the cases further down show; a caller can tell the two
        // apart by the exit code.
        EXPECT_EQ(code_of([&] { decode(bytes); }), Exit::bad_image);
    }
    TempDir dir;
    std::string message;
    // code_of can also hand back the error's text. The message has to name the file, since a
    // command may be given several.
    EXPECT_EQ(code_of([&] { read_image(dir / "missing.png"); }, &message), Exit::unreadable);
    EXPECT_NE(message.find("missing.png"), std::string::npos);
    EXPECT_EQ(code_of([&] { read_image(dir.path()); }), Exit::unreadable) << "a folder is not an image";
    // Pipes and devices are refused at once: a FIFO with no writer would
    // block, /dev/zero would never end.
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    for (const std::string &path : {dir / "fifo.png", std::string("/dev/zero")}) {
        EXPECT_EQ(code_of([&] { read_image(path); }, &message), Exit::unreadable) << path;
        // The whole message is compared, path first, so both special files must be refused by what
        // they are and not by a failed read. Were either one opened and read, the test would hang
        // here rather than fail.
        EXPECT_EQ(message, path + ": not a regular file (a pipe or a device)");
    }
}

// The colour decode gives OpenCV's own pixels for every file OpenCV reads as
// the tool does, and its luma is the luma decode; the encoders give OpenCV's
// pictures back.
TEST(Images, ColourDecodesAsOpenCvAndItsLumaIsTheLumaDecode) {
    // A fixed seed gives the same noise on each run, so a mismatch can be reproduced. The upper
    // bound of uniform is exclusive: 0 to 256 covers the whole byte.
    cv::RNG rng(3);
    auto noise = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (uint8_t &x : v) x = static_cast<uint8_t>(rng.uniform(0, 256));
        return v;
    };
    // Reads a file whole. A path that can't be opened gives an empty string instead of an error,
    // so missing test data shows up later as a refusal to decode.
    auto file = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string data = PARVEX_CLI_TEST_DATA;
    struct Case {
        const char *name;
        std::string bytes;
        bool as_opencv; // OpenCV decodes it the same way
    };
    // Noise makes neighbouring samples differ, so a slip in channel order, row stride or filtering
    // can't hide. The 16-bit case needs 9 * 5 * 6 bytes, two for each of three samples. In the PPM
    // case the vector behind the pointer is a temporary, alive until the string has copied its 18
    // bytes. Two cases are marked false and are held against the luma decode but not against
    // OpenCV.
    const std::vector<Case> cases = {
        {"PNG RGB", testing::encode_png(9, 5, 3, 8, noise(9 * 5 * 3)), true},
        {"PNG RGBA", testing::encode_png(9, 5, 4, 8, noise(9 * 5 * 4)), true},
        {"PNG 16-bit RGB", testing::encode_png(9, 5, 3, 16, noise(9 * 5 * 6)), true},
        {"PNG grey, interlaced", testing::encode_png(9, 5, 1, 8, noise(9 * 5), true), true},
        {"JPEG colour", testing::encode_jpeg(40, 24, 3, noise(40 * 24 * 3)), true},
        {"JPEG grey", testing::encode_jpeg(40, 24, 1, noise(40 * 24)), true},
        {"PPM", "P6 3 2 255\n" + std::string(reinterpret_cast<const char *>(noise(18).data()), 18), true},
        {"PGM, maxval 15 (rescaled as the luma is)", std::string("P5 2 1 15 ") + std::string("\x0f\x05", 2), false},
        {"CMYK JPEG", testing::encode_jpeg(16, 16, 4, noise(16 * 16 * 4), 95, true), false},
        {"real PNG", file(data + "/aloe_quarter_left.png"), true},
        {"real JPEG", file(data + "/board01_left.jpg"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        const cv::Mat colour = decode_colour_image(bytes, "test");
        ASSERT_EQ(colour.type(), CV_8UC3);
        const Gray luma = decode_image(bytes, "test");
        ASSERT_EQ(colour.cols, static_cast<int>(luma.width));
        ASSERT_EQ(colour.rows, static_cast<int>(luma.height));
        for (uint32_t y = 0; y < luma.height; ++y)
            for (uint32_t x = 0; x < luma.width; ++x) {
                // The colour picture is in OpenCV's order, blue first, while luma601 takes red,
                // green, blue: hence p[2], p[1], p[0]. The luma decode works from the same bytes
                // on its own, so this equality keeps the two decoders in step; the picture shown
                // and the picture measured must not drift apart.
                const cv::Vec3b p = colour.at<cv::Vec3b>(static_cast<int>(y), static_cast<int>(x));
                ASSERT_EQ(luma601(p[2], p[1], p[0]), luma.at(x, y)) << x << "," << y;
            }
        if (!c.as_opencv) continue;
        // Without the ignore flag OpenCV would turn a picture by its EXIF orientation tag, and its
        // pixels would no longer line up with the stored ones.
        const cv::Mat theirs = cv::imdecode(bytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
        ASSERT_EQ(theirs.size(), colour.size());
        // countNonZero takes one channel, so the three-channel pictures are viewed as
        // single-channel ones three times as wide: 9 x 5 in colour becomes 27 x 5. The count is
        // then the number of differing samples, and 0 means the same in every channel.
        EXPECT_EQ(cv::countNonZero(theirs.reshape(1) != colour.reshape(1)), 0);
    }
    // Encoded, the pictures are OpenCV's: PNG exactly, JPEG as its encoder
    // gives them at the same quality.
    const cv::Mat picture = decode_colour_image(
        [&] {
            const std::string f = file(data + "/board01_left.jpg");
            return std::vector<uint8_t>(f.begin(), f.end());
        }(),
        "board");
    // The second picture is a window into the first: its rows are 101 pixels long but lie a full
    // row of the big picture apart. An encoder that took the pixels as one unbroken block would
    // pass on the first picture and fail on this one. The odd sides also leave partial JPEG blocks
    // at the right and the bottom.
    for (const cv::Mat &p : {picture, cv::Mat(picture, cv::Rect(3, 1, 101, 77))}) {
        const std::string png = encode_png(p);
        const cv::Mat back = cv::imdecode(std::vector<uint8_t>(png.begin(), png.end()), cv::IMREAD_COLOR);
        EXPECT_EQ(cv::countNonZero(back.reshape(1) != p.reshape(1)), 0);
        for (int quality : {50, 95}) {
            const std::string jpg = encode_jpeg(p, quality);
            std::vector<uint8_t> theirs;
            ASSERT_TRUE(cv::imencode(".jpg", p, theirs, {cv::IMWRITE_JPEG_QUALITY, quality}));
            // JPEG loses detail, so the result can't be compared with p. Both files are decoded by
            // the same decoder instead, and the pixels must agree; the bytes of the files may
            // differ.
            const cv::Mat ours = cv::imdecode(std::vector<uint8_t>(jpg.begin(), jpg.end()), cv::IMREAD_COLOR);
            EXPECT_EQ(cv::countNonZero(ours.reshape(1) != cv::imdecode(theirs, cv::IMREAD_COLOR).reshape(1)), 0);
        }
    }
    cv::Mat grey;
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
    const std::string grey_png = encode_png(grey);
    // IMREAD_UNCHANGED keeps the number of channels the file has. Reading as colour would turn a
    // grey file into three channels, and the test would no longer see that a one-channel picture
    // was written as one.
    const cv::Mat grey_back =
        cv::imdecode(std::vector<uint8_t>(grey_png.begin(), grey_png.end()), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(cv::countNonZero(grey_back != grey), 0);
}

TEST(Images, SideBySideSplitsAtTheMiddle) {
    Gray frame(6, 2);
    // The samples are numbered row by row, 0 to 5 and then 6 to 11, so the lists below show at
    // once which columns went where: the left view takes the first three of each row, the right
    // view the last three.
    for (size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<uint8_t>(i);
    Gray l, r;
    split_views(frame, Layout::sbs, l, r, "f");
    EXPECT_EQ(l.pixels, (std::vector<uint8_t>{0, 1, 2, 6, 7, 8}));
    EXPECT_EQ(r.pixels, (std::vector<uint8_t>{3, 4, 5, 9, 10, 11}));
    // Five columns have no middle. The frame is refused rather than split into views of unequal
    // width or robbed of a column.
    EXPECT_EQ(code_of([&] { split_views(Gray(5, 2), Layout::sbs, l, r, "f"); }), Exit::size_mismatch);
}

TEST(Images, LayoutsSplitAndStretchBackTheViews) {
    // Wide frames are split across, tall ones down; squeezed views come back
    // by linear interpolation with the edge samples repeated.
    const std::vector<uint8_t> wide = {0, 40, 100, 200, 8, 48, 108, 208}; // 4 x 2
    // The same eight samples as the wide frame, read as four rows of two. The split across and the
    // split down therefore give different views from the same numbers, and taking one layout for
    // the other can't pass.
    const std::vector<uint8_t> tall = {0, 40, 100, 200, 8, 48, 108, 208}; // 2 x 4
    struct Case {
        Layout layout;
        uint32_t w, h;
        std::vector<uint8_t> left, right;
        uint32_t view_w, view_h;
    };
    // A stretched sample x takes its value at (x + 0.5) / 2 - 0.5 in the squeezed row. For the row
    // 0, 40 the places are -0.25, 0.25, 0.75 and 1.25: the outer two fall beyond the samples and
    // take the edge values, the inner two give 10 and 30, hence 0, 10, 30, 40. The tb_half case
    // does the same down the columns, where 0 over 100 becomes 0, 25, 75, 100. The plain layouts
    // keep the samples as they are and have the smaller view size.
    const std::vector<Case> cases = {
        {Layout::sbs, 4, 2, {0, 40, 8, 48}, {100, 200, 108, 208}, 2, 2},
        {Layout::sbs_half, 4, 2, {0, 10, 30, 40, 8, 18, 38, 48}, {100, 125, 175, 200, 108, 133, 183, 208}, 4, 2},
        {Layout::tb, 2, 4, {0, 40, 100, 200}, {8, 48, 108, 208}, 2, 2},
        {Layout::tb_half, 2, 4, {0, 40, 25, 80, 75, 160, 100, 200}, {8, 48, 33, 88, 83, 168, 108, 208}, 2, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(layout_name(c.layout));
        // Name and layout must convert both ways, so that a name printed in a message can be typed
        // back on the command line.
        EXPECT_EQ(parse_layout(layout_name(c.layout)), c.layout);
        Gray frame(c.w, c.h);
        frame.pixels = c.w > c.h ? wide : tall;
        Gray l, r;
        split_views(frame, c.layout, l, r, "f");
        EXPECT_EQ(l.pixels, c.left);
        EXPECT_EQ(r.pixels, c.right);
        EXPECT_EQ(l.width, c.view_w);
        EXPECT_EQ(l.height, c.view_h);
        // Colour frames: every channel on its own (channel k holds the grey
        // frame plus k, and interpolation commutes with adding k).
        cv::Mat colour(static_cast<int>(c.h), static_cast<int>(c.w), CV_8UC3);
        // The matrix has just been allocated and is not a window into another, so its rows follow
        // each other without gaps and data can be indexed as one run. The largest sample is 208 +
        // 2 = 210, so adding the channel number never wraps.
        for (int i = 0; i < colour.rows * colour.cols; ++i)
            for (int k = 0; k < 3; ++k) colour.data[3 * i + k] = static_cast<uint8_t>(frame.pixels[i] + k);
        cv::Mat cl, cr;
        split_views(colour, c.layout, cl, cr, "f");
        // total counts pixels, not samples, so it is compared with the length of the grey view. It
        // is asserted because the loop below indexes the raw data up to that length.
        ASSERT_EQ(cl.total(), c.left.size());
        for (size_t i = 0; i < c.left.size(); ++i)
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(cl.data[3 * i + k], c.left[i] + k);
                EXPECT_EQ(cr.data[3 * i + k], c.right[i] + k);
            }
        // The side of the split must be even.
        const bool across = c.layout == Layout::sbs || c.layout == Layout::sbs_half;
        // The odd side is the one being split: 5 x 2 for the layouts that split across, 4 x 5 for
        // those that split down. The other side is free to be odd, since no cut goes through it.
        EXPECT_EQ(code_of([&] { split_views(Gray(across ? 5 : 4, across ? 2 : 5), c.layout, l, r, "f"); }),
                  Exit::size_mismatch);
        // The raw source has to refuse the size when it is made. If it waited for the first frame,
        // no error would come from this call, as the test asks for no frame.
        EXPECT_EQ(code_of([&] { raw_source(stdin, "stdin", across ? 5 : 4, across ? 2 : 5, c.layout); }),
                  Exit::size_mismatch);
    }
    // Layout names are matched exactly, capitals included. "separate" is refused too although
    // Layout::separate exists: that layout follows from giving two inputs and isn't something to
    // ask for by name.
    for (const char *bad : {"", "SBS", "side-by-side", "separate", "half"})
        EXPECT_EQ(code_of([&] { parse_layout(bad); }), Exit::usage) << bad;
}

// ---- calibration -------------------------------------------------------------------

// Intrinsics whose inverse is exact in binary, so products come out exact.
const char *kK = "[[1024, 0, 320], [0, 1024, 240], [0, 0, 1]]";

TEST(Calibration, JsonFormsAgree) {
    TempDir dir;
    // A right camera of twice the focal length, turned by nothing: the
    // homography doubles distances from the principal point.
    write_file(dir / "krt.json", std::string("{\"K1\": ") + kK +
                                     ", \"K2\": [[2048, 0, 320], [0, 2048, 240], [0, 0, 1]],"
                                     " \"R\": [[1,0,0],[0,1,0],[0,0,1]], \"T\": [-0.1, 0, 0],"
                                     " \"comment\": \"ignored\"}");
    // The same rig as projections. P2's fourth column is focal length times translation, 2048 *
    // -0.1 = -204.8. One matrix is written as twelve numbers in a row and the other as three rows
    // of four; both shapes must be read the same way.
    write_file(dir / "p.json", "{\"P1\": [1024, 0, 320, 0, 0, 1024, 240, 0, 0, 0, 1, 0],"
                               " \"P2\": [[2048, 0, 320, -204.8], [0, 2048, 240, 0], [0, 0, 1, 0]]}");
    // The homography is K2 * R * inverse(K1), without the translation. The scale is 2048 / 1024 =
    // 2, and the offsets are 320 - 2 * 320 = -320 and 240 - 2 * 240 = -240. The exact comparison
    // works because the focal lengths are powers of two; with others the products could be off in
    // the last bit.
    const Mat3 expected{2, 0, -320, 0, 2, -240, 0, 0, 1};
    EXPECT_EQ(load_calibration({dir / "krt.json"}).left_to_right, expected);
    EXPECT_EQ(load_calibration({dir / "p.json"}).left_to_right, expected);
}

TEST(Calibration, OpenCvYamlPairAsOpenCvWritesIt) {
    TempDir dir;
    // M2's data runs over a line break, as OpenCV wraps long lists, and D2 holds a number with an
    // exponent. The reader has to take both.
    write_file(dir / "intrinsics.yml",
               "%YAML:1.0\n---\nM1: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
               "   data: [ 1024., 0., 320., 0., 1024., 240., 0., 0., 1. ]\n"
               "D1: !!opencv-matrix\n   rows: 1\n   cols: 5\n   dt: d\n   data: [ 0., 0., 0., 0., 0. ]\n"
               "M2: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
               "   data: [ 1024., 0., 352., 0., 1024.,\n       240., 0., 0., 1. ]\n"
               "D2: !!opencv-matrix\n   rows: 1\n   cols: 5\n   dt: d\n"
               "   data: [ -1.2e-01, 0., 0., 0., 0. ]\n");
    // The time is a quoted string with colons in it, which must not be taken for keys, and R1 is a
    // product of rectification that isn't needed. Neither may get in the way of R and T.
    write_file(dir / "extrinsics.yml",
               "%YAML:1.0\n---\ncalibration_time: \"Tue Dec 22 10:00:00 2026\"\n"
               "R: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 1., 0., 0., 0., 1., 0., 0., 0., 1. ]\n"
               "T: !!opencv-matrix\n   rows: 3\n   cols: 1\n   dt: d\n   data: [ -6.0e+01, 0., 0. ]\n"
               "R1: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 1., 0., 0., 0., 1., 0., 0., 0., 1. ]\n");
    const Calibration cal = load_calibration({dir / "intrinsics.yml", dir / "extrinsics.yml"});
    // Principal points 32 pixels apart: a pure horizontal shift.
    EXPECT_EQ(cal.left_to_right, (Mat3{1, 0, 32, 0, 1, 0, 0, 0, 1}));
    ASSERT_TRUE(cal.cameras);
    // The distortion coefficients are kept beside the homography, which has no place for them;
    // undistorting the views needs them later.
    EXPECT_EQ(cal.cameras->D2, (std::vector<double>{-0.12, 0, 0, 0, 0}));
    EXPECT_TRUE(cal.notes.empty()) << "the views are undistorted";
    // Loading leaves no note, since by default the distortion gets corrected. The note is added by
    // a call of its own, for runs that leave the views as they are, and it is tried on a copy
    // here. D1 is all zeros and has nothing to correct, so one note is expected and not two.
    Calibration kept = cal;
    note_uncorrected_distortion(kept);
    ASSERT_EQ(kept.notes.size(), 1u) << "only D2 is not zero";
    EXPECT_NE(kept.notes[0].find("\"D2\" is not corrected (--no-undistort)"), std::string::npos);
}

// The pair as OpenCV's FileStorage writes it, in each of its formats, with
// the rectification's products beside the cameras (which are not used).
void write_opencv_pair(const std::string &intrinsics, const std::string &extrinsics, const std::string &nest = "") {
    const cv::Mat M1 = (cv::Mat_<double>(3, 3) << 1024, 0, 320, 0, 1024, 240, 0, 0, 1);
    const cv::Mat M2 = (cv::Mat_<double>(3, 3) << 1024, 0, 352, 0, 1024, 240, 0, 0, 1);
    const cv::Mat D1 = cv::Mat::zeros(1, 5, CV_64F);
    // 1e-310 lies below the smallest normal double, about 2.2e-308. It is a finite value all the
    // same, and a reader that treats the underflow reported by some number parsers as an error
    // would refuse the file.
    const cv::Mat D2 = (cv::Mat_<double>(1, 5) << -0.12, 1e-310, 0, 0, 0);
    const cv::Mat I = cv::Mat::eye(3, 3, CV_64F), T = (cv::Mat_<double>(3, 1) << -60, 0, 0);
    // The two projections written to the extrinsics are identical and unlike the cameras. Were
    // they used in place of M1, M2, R and T, the homography would be the identity instead of the
    // 32-pixel shift the test expects.
    const cv::Mat P = (cv::Mat_<double>(3, 4) << 9, 0, 0, 0, 0, 9, 0, 0, 0, 0, 1, 0);
    // FileStorage picks YAML, XML or JSON by the file name's extension, so the caller chooses the
    // format with the names it passes.
    cv::FileStorage in(intrinsics, cv::FileStorage::WRITE);
    // With a nest name all fields go into a map under that key; without one they stand at the top
    // level. The closing brace further down must be written under the same condition, or the file
    // is left with an open map.
    if (!nest.empty()) in << nest << "{";
    in << "M1" << M1 << "D1" << D1 << "M2" << M2 << "D2" << D2;
    if (!nest.empty()) in << "}";
    in.release();
    cv::FileStorage ex(extrinsics, cv::FileStorage::WRITE);
    if (!nest.empty()) ex << nest << "{";
    ex << "R" << I << "T" << T << "R1" << I << "R2" << I << "P1" << P << "P2" << P << "Q" << cv::Mat::eye(4, 4, CV_64F);
    if (!nest.empty()) ex << "}";
}

TEST(Calibration, OpenCvFilesInEveryFormatFileStorageWrites) {
    for (const char *ext : {"yml", "xml", "json"}) {
        SCOPED_TRACE(ext);
        TempDir dir;
        const std::string in = dir / (std::string("intrinsics.") + ext), ex = dir / (std::string("extrinsics.") + ext);
        write_opencv_pair(in, ex);
        // The pair is loaded from two files given together: neither holds a whole calibration, and
        // the fields of both are merged into one.
        const Calibration cal = load_calibration({in, ex});
        EXPECT_EQ(cal.left_to_right, (Mat3{1, 0, 32, 0, 1, 0, 0, 0, 1}));
        ASSERT_TRUE(cal.cameras);
        // Every value that reads as a finite double, a denormal included.
        EXPECT_EQ(cal.cameras->D2, (std::vector<double>{-0.12, 1e-310, 0, 0, 0}));
        EXPECT_EQ(cal.cameras->T, (std::array<double, 3>{-60, 0, 0}));
        EXPECT_TRUE(cal.warnings.empty());
        // The source string names both files in the order they were given, so that a report can
        // say where the numbers came from.
        EXPECT_EQ(cal.source, in + " + " + ex);

        // The same nested under a key, picked with FILE:KEY.
        TempDir nested;
        const std::string nin = nested / (std::string("i.") + ext), nex = nested / (std::string("e.") + ext);
        write_opencv_pair(nin, nex, "rig");
        // The key is given for each file on its own, after a colon. The nested pair must give the
        // same homography as the flat one, which shows that the key changes where the fields are
        // looked for and nothing else.
        EXPECT_EQ(load_calibration({nin + ":rig", nex + ":rig"}).left_to_right, cal.left_to_right);
        std::string message;
        EXPECT_EQ(code_of([&] { load_calibration({nin + ":other", nex + ":rig"}); }, &message), Exit::bad_calibration);
        EXPECT_NE(message.find("\"other\": is missing"), std::string::npos) << message;

        // Either file alone says what is missing.
        EXPECT_EQ(code_of([&] { load_calibration({in}); }, &message), Exit::bad_calibration);
        // The message says which file is missing by its usual name and contents. It speaks of
        // extrinsics.yml in all three formats, so the expected text doesn't follow ext.
        EXPECT_NE(message.find("extrinsics.yml (R and T) must come with it"), std::string::npos) << message;
        EXPECT_EQ(code_of([&] { load_calibration({ex}); }, &message), Exit::bad_calibration);
        EXPECT_NE(message.find("intrinsics.yml (M1, D1, M2, D2) must come with it"), std::string::npos) << message;
    }
}

TEST(Calibration, JsonNestedUnderAKeyAndDuplicateKeys) {
    TempDir dir;
    // The principal points are 10 pixels apart, which gives the shift of 10 below. The -1E4 tries
    // a capital exponent; it sits in the translation column, which the homography leaves out, so
    // its size doesn't show in the result.
    const std::string p = "\"P1\": [1024, 0, 320, 0, 0, 1024, 240, 0, 0, 0, 1, 0], "
                          "\"P2\": [1024, 0, 330, -1E4, 0, 1024, 240, 0, 0, 0, 1, 0]";
    write_file(dir / "rigs.json", "{\"left-right\": {" + p + "}, \"note\": null, \"other\": [1]}");
    EXPECT_EQ(load_calibration({dir / "rigs.json:left-right"}).left_to_right, (Mat3{1, 0, 10, 0, 1, 0, 0, 0, 1}));
    struct Case {
        std::string text, pick, says;
    };
    // A key given twice is an error at whatever level it stands: at the top, inside the picked
    // object, or inside a matrix. Taking the first or the last silently would leave it open which
    // camera was meant. In the last case the two keys differ, but K1 and M1 are two names for one
    // field, so that counts as given twice as well.
    const std::vector<Case> cases = {
        {"{" + p + ", \"P1\": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0]}", "", "field \"P1\": appears twice"},
        {"{\"rig\": {" + p + ", \"P2\": [1]}}", ":rig", "field \"P2\": appears twice"},
        {"{\"M1\": {\"type_id\": \"opencv-matrix\", \"rows\": 3, \"rows\": 3}}", "", "field \"rows\": appears twice"},
        {"{\"rig\": [1, 2]}", ":rig", "field \"rig\": must be an object"},
        {"{\"rig\": {" + p + "}}", ":gone", "field \"gone\": is missing"},
        {"{\"K1\": " + std::string(kK) + ", \"M1\": " + kK + "}", "", "field \"M1\": given twice"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        write_file(dir / "c.json", c.text);
        std::string message;
        EXPECT_EQ(code_of([&] { load_calibration({dir / "c.json" + c.pick}); }, &message), Exit::bad_calibration);
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
}

TEST(Calibration, RotationsAndBaselines) {
    // Both cameras share one matrix, so the cases differ in R and T alone and the outcome can't
    // come from the intrinsics.
    const std::string K = std::string("\"K1\": ") + kK + ", \"K2\": " + kK;
    struct Case {
        const char *name;
        std::string text;
        Exit code;
        const char *says; // in the message, or in the one warning ("" for none)
    };
    // The right camera's centre in the left camera's coordinates is C = -transpose(R) * T. With no
    // turn, T = -0.1 gives x = 0.1, on the right, and T = 0.1 gives -0.1, which warns. In P2,
    // 102.4 / 1024 = 0.1 is the same case. The reflection has unit, perpendicular rows but
    // determinant -1, so a check of the rows alone would let it through. The vertical rig's centre
    // is at (-0.01, 0.1): a little to the left, but the baseline is mostly vertical, and no
    // warning is due.
    const std::vector<Case> cases = {
        {"right camera on the right", "{" + K + ", \"R\": [1,0,0, 0,1,0, 0,0,1], \"T\": [-0.1, 0, 0]}", Exit::ok, ""},
        {"a reflection", "{" + K + ", \"R\": [-1,0,0, 0,1,0, 0,0,1], \"T\": [-0.1, 0, 0]}", Exit::bad_calibration,
         "field \"R\": is not a rotation matrix"},
        {"not orthonormal", "{" + K + ", \"R\": [1,0.1,0, 0,1,0, 0,0,1], \"T\": [-0.1, 0, 0]}", Exit::bad_calibration,
         "field \"R\": is not a rotation matrix"},
        {"right camera on the left", "{" + K + ", \"R\": [1,0,0, 0,1,0, 0,0,1], \"T\": [0.1, 0, 0]}", Exit::ok,
         "field \"T\" puts the right camera to the left of the left one (its centre at x = -0.1 in the left "
         "camera's coordinates)"},
        // Turned half a turn about y, the right camera's +x is the left's -x:
        // T = -R C with C on the left camera's +x side.
        {"turned right camera on the right", "{" + K + ", \"R\": [-1,0,0, 0,1,0, 0,0,-1], \"T\": [0.1, 0, 0]}",
         Exit::ok, ""},
        {"projections, right on the left", "{\"P1\": [1024,0,320,0, 0,1024,240,0, 0,0,1,0],"
                                           " \"P2\": [1024,0,320,102.4, 0,1024,240,0, 0,0,1,0]}",
         Exit::ok, "field \"P2\" puts the right camera to the left of the left one"},
        {"a vertical rig", "{" + K + ", \"R\": [1,0,0, 0,1,0, 0,0,1], \"T\": [0.01, -0.1, 0]}", Exit::ok, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "c.json", c.text);
        std::string message;
        Calibration cal;
        EXPECT_EQ(code_of([&] { cal = load_calibration({dir / "c.json"}); }, &message), c.code);
        if (c.code != Exit::ok) {
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
        } else if (*c.says) {
            // Exactly one warning: the same fault must not be told twice. A rig with its cameras
            // the other way round still loads, as the geometry is usable and the views may simply
            // have been given in the wrong order.
            ASSERT_EQ(cal.warnings.size(), 1u);
            EXPECT_NE(cal.warnings[0].find(c.says), std::string::npos) << cal.warnings[0];
            EXPECT_NE(cal.warnings[0].find("the views or the calibration's direction may be swapped"),
                      std::string::npos);
        } else {
            EXPECT_TRUE(cal.warnings.empty()) << cal.warnings[0];
        }
    }
}

TEST(Calibration, HostileFilesAreRefusedUnreadOrBounded) {
    TempDir dir;
    // A small, complete calibration, padded with spaces to reach the sizes below. Spaces after the
    // closing brace are valid JSON, so the two padded files differ in nothing but one byte of
    // length.
    const std::string valid = std::string("{\"P1\": [1,0,0,0, 0,1,0,0, 0,0,1,0], \"P2\": [1,0,-1,0, 0,1,0,0, 0,0,1,0]}");
    // At the bound a file loads; one byte more and it is refused.
    write_file(dir / "at-bound.json", valid + std::string(kMaxCalibrationBytes - valid.size(), ' '));
    EXPECT_EQ(load_calibration({dir / "at-bound.json"}).left_to_right, (Mat3{1, 0, -1, 0, 1, 0, 0, 0, 1}));
    write_file(dir / "over.json", valid + std::string(kMaxCalibrationBytes - valid.size() + 1, ' '));
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A quarter of the bound in opening brackets and a quarter in closing ones: balanced, and at
    // half the allowed size, so the size check doesn't stop it. What must stop it is a limit on
    // nesting, since a parser that calls itself once per bracket would run out of stack.
    const std::string deep = std::string(kMaxCalibrationBytes / 4, '[') + std::string(kMaxCalibrationBytes / 4, ']');
    write_file(dir / "brackets.yml", "%YAML:1.0\na: " + deep + "\n");
    std::string tags = "<?xml version=\"1.0\"?>\n<opencv_storage>";
    // The tags are left open, so each one is nested in the one before it, 50000 deep.
    for (int i = 0; i < 50000; ++i) tags += "<a>";
    write_file(dir / "tags.xml", tags);
    std::string indented = "%YAML:1.0\n";
    // Line i is indented by i columns, which nests each key in the one above it. The indents reach
    // 399 columns, past the 256 that the expected message gives as the limit, without a single
    // bracket or tag to count.
    for (int i = 0; i < 400; ++i) indented += std::string(static_cast<size_t>(i), ' ') + "a:\n";
    write_file(dir / "indented.yml", indented);
    write_file(dir / "deep.json", "{\"x\": " + deep + "}");
    // The header claims 100000 x 100000 values, 80 GB as doubles, while the data holds one. The
    // size has to be checked before memory is set aside for it; the JSON file below makes the same
    // claim.
    write_file(dir / "claims.yml", "%YAML:1.0\nM1: !!opencv-matrix\n   rows: 100000\n   cols: 100000\n   dt: d\n"
                                   "   data: [ 1. ]\n");
    write_file(dir / "claims.json", "{\"M1\": {\"type_id\": \"opencv-matrix\", \"rows\": 100000, \"cols\": 100000, "
                                    "\"dt\": \"d\", \"data\": [1]}}");
    // One value that isn't a number and one too large for a double, which would become infinity.
    // Either would spread through the products of the matrices without an error.
    write_file(dir / "nan.yml", "%YAML:1.0\nM1: !!opencv-matrix\n   rows: 1\n   cols: 2\n   dt: d\n"
                                "   data: [ .Nan, 1e400 ]\n");
    struct Case {
        std::string path;
        Exit code;
        const char *says;
    };
    // The special files come back as unreadable, as nothing was read from them; the others are
    // bad_calibration, read in part or in whole. deep.json is tried twice: with no key picked, the
    // deep value under "x" is passed over and the complaint is the missing K1, and when "x" is
    // picked the complaint is that it isn't an object.
    const std::vector<Case> cases = {
        {"/dev/zero", Exit::unreadable, "/dev/zero: is not a regular file"},
        {dir / "fifo", Exit::unreadable, "is not a regular file"},
        {dir.path(), Exit::unreadable, "is a folder"},
        {dir / "over.json", Exit::bad_calibration, "is larger than the 1024 KiB a calibration file may hold"},
        {dir / "brackets.yml", Exit::bad_calibration, "brackets, tags or list items"},
        {dir / "tags.xml", Exit::bad_calibration, "brackets, tags or list items"},
        {dir / "indented.yml", Exit::bad_calibration, "indented deeper than 256 columns"},
        {dir / "deep.json", Exit::bad_calibration, "field \"K1\": is missing"},
        {dir / "deep.json:x", Exit::bad_calibration, "field \"x\": must be an object"},
        {dir / "claims.yml", Exit::bad_calibration, "\"rows\" and \"cols\" must be 1 .. 9999"},
        {dir / "claims.json", Exit::bad_calibration, "\"rows\" and \"cols\" must be 1 .. 9999"},
        {dir / "nan.yml", Exit::bad_calibration, "field \"M1\": holds a value that is not a finite number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string message;
        EXPECT_EQ(code_of([&] { load_calibration({c.path}); }, &message), c.code);
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
}

TEST(Calibration, MalformedFilesNameTheFileAndTheField) {
    const std::string R = "\"R\": [[1,0,0],[0,1,0],[0,0,1]]";
    const std::string yaml_head = "%YAML:1.0\n---\n";
    // A sound M1 on its own. Given twice it makes a duplicate key, and given once it makes a
    // calibration that lacks the second camera.
    const std::string m1 = "M1: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 1, 0, 0, 0, 1, 0, 0, 0, 1 ]\n";
    struct Case {
        const char *file;
        std::string text;
        const char *field; // expected in the message ("" for none)
    };
    // Where a field is at fault the message must name it; the cases with an empty name are files
    // that don't parse, for which the file name is enough. Some faults would still give numbers: a
    // zero focal length can't be inverted, a transposed matrix has its offsets in the last row,
    // and one scaled as a whole has 2 where the last element must be 1. The last case has M1
    // alone, and the message calls the missing matrix K2, the name of the field, although the file
    // uses the other spelling.
    const std::vector<Case> cases = {
        {"a.json", "{\"K1\": " + std::string(kK) + ", " + R + ", \"T\": [0,0,0]}", "K2"},
        {"a.json", "{\"K1\": " + std::string(kK) + ", \"K2\": " + kK + ", " + R + "}", "T"},
        {"a.json", "{\"K1\": " + std::string(kK) + ", \"K2\": " + kK + ", \"R\": [[2,0,0],[0,1,0],[0,0,1]], \"T\": [0,0,0]}", "R"},
        {"a.json", "{\"K1\": [[1,2],[3,4]], \"K2\": " + std::string(kK) + ", " + R + ", \"T\": [0,0,0]}", "K1"},
        {"a.json", "{\"K1\": [[0,0,0],[0,0,0],[0,0,1]], \"K2\": " + std::string(kK) + ", " + R + ", \"T\": [0,0,0]}", "K1"},
        // A camera matrix transposed, scaled as a whole, or with a focal length that is not positive.
        {"a.json", "{\"K1\": " + std::string(kK) + ", \"K2\": [[500,0,0],[0,500,0],[320,240,1]], " + R + ", \"T\": [-60,0,0]}", "K2"},
        {"a.json", "{\"K1\": [[1000,0,640],[0,1000,480],[0,0,2]], \"K2\": " + std::string(kK) + ", " + R + ", \"T\": [-60,0,0]}", "K1"},
        {"a.json", "{\"K1\": [[-500,0,320],[0,500,240],[0,0,1]], \"K2\": " + std::string(kK) + ", " + R + ", \"T\": [-60,0,0]}", "K1"},
        {"a.json", "{\"K1\": " + std::string(kK) + ", \"K2\": [[500,0,320],[0,-500,240],[0,0,1]], " + R + ", \"T\": [-60,0,0]}", "K2"},
        {"a.json", "{\"K1\": " + std::string(kK) + ", \"K2\": " + kK + ", " + R + ", \"T\": [0,\"x\",0]}", "T"},
        {"a.json", "{\"P1\": [1,0,0,0, 0,1,0,0, 0,0,1,0]}", "P2"},
        {"a.json", "{\"P1\": [1,0,0,0, 0,1,0,0, 0,0,0,0], \"P2\": [1,0,0,0, 0,1,0,0, 0,0,1,0]}", "P1"},
        {"a.json", "{\"P1\": [1,0,0,0", ""},
        {"a.json", "[1, 2, 3]", ""},
        {"a.json", "{\"image_size\": [640.5, 480], \"P1\": [1,0,0,0, 0,1,0,0, 0,0,1,0], \"P2\": [1,0,0,0, 0,1,0,0, 0,0,1,0]}", "image_size"},
        {"a.yml", "M1: !!opencv-matrix\n", ""},
        {"a.yml", yaml_head + "M1: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 1, 0, 0, 0, 1, 0, 0, 0 ]\n", "M1"},
        {"a.yml", yaml_head + "M1: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: u\n   data: [ 1, 0, 0, 0, 1, 0, 0, 0, 1 ]\n", "M1"},
        {"a.yml", yaml_head + "M1: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 1, 0, 0, 0, 1, 0, 0, 0, 1\n", ""},
        {"a.yml", yaml_head + "M1: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 1, 0, zero, 0, 1, 0, 0, 0, 1 ]\n", "M1"},
        {"a.yml", yaml_head + "M1: !!opencv-matrix\n   rows: 3\n   dt: d\n   data: [ 1 ]\n", "M1"},
        {"a.yml", yaml_head + m1 + m1, "M1"},
        {"a.yml", yaml_head + "rig:\n   M1: 1\n   : x\n", ""}, // empty keys: OpenCV's reader would read outside its buffers
        {"a.yml", yaml_head + "a: {b: 1, : 2}\n", ""},
        {"a.yml", yaml_head + "rig:\n   M1: 1\n   :*?%1\n", ""},
        {"a.yml", yaml_head + "a: 1\n...\n- 1\n", ""},    // OpenCV's reader would loop for ever
        {"a.yml", "%YAML:1.0\n----*\nx-0\n-\n", ""}, // likewise
        {"a.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<D2 type_id=" + std::string(14, '\0'), ""}, // OpenCV's reader would crash
        {"a.yml", yaml_head + m1, "K2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        // The file's extension goes with its text, and the name is looked for in the message
        // afterwards.
        write_file(dir / c.file, c.text);
        std::string message;
        EXPECT_EQ(code_of([&] { load_calibration({dir / c.file}); }, &message), Exit::bad_calibration);
        EXPECT_NE(message.find(c.file), std::string::npos) << message;
        if (*c.field) {
            // The field is looked for with its quotation marks, so that a short name such as T or
            // R can't be found by chance inside another word.
            EXPECT_NE(message.find(std::string("\"") + c.field + "\""), std::string::npos) << message;
        }
    }
    TempDir dir;
    // A missing file is unreadable, not a bad calibration: there was nothing to judge.
    EXPECT_EQ(code_of([&] { load_calibration({dir / "none.json"}); }), Exit::unreadable);
}

TEST(Calibration, ProjectionsForTheLibrary) {
    float left[12], right[12];
    // The focal length made up for an uncalibrated pair, from half the width: 320 / 0.4986, about
    // 641.8. It is worked out in float like the expected matrices, because the comparisons below
    // are exact.
    const float F = static_cast<float>(640 >> 1) / 0.4986f;
    const float expected_left[12] = {F, 0, 0, 0, 0, F, 0, 0, 0, 0, 1, 0};
    // No calibration: the same matrix twice, a rectified pair.
    library_projections(nullptr, 640, 480, true, left, right);
    EXPECT_EQ(std::vector<float>(left, left + 12), std::vector<float>(expected_left, expected_left + 12));
    EXPECT_EQ(std::vector<float>(right, right + 12), std::vector<float>(left, left + 12));

    // A right view 5 pixels to the left: the right block is the shift, in the
    // units in which the library's own scaling cancels.
    Calibration shift;
    // The homography moves x by -5 and leaves the rest alone. In the projection that -5 stands in
    // the third column of the first row, and the focal lengths stay F.
    shift.left_to_right = {1, 0, -5, 0, 1, 0, 0, 0, 1};
    library_projections(&shift, 640, 480, true, left, right);
    EXPECT_EQ(std::vector<float>(right, right + 12), (std::vector<float>{F, 0, -5, 0, 0, F, 0, 0, 0, 0, 1, 0}));

    // Half-height analysis: 4 frame rows are 2 analysis rows.
    Calibration down;
    down.left_to_right = {1, 0, 0, 0, 1, 4, 0, 0, 1};
    // The fourth argument is false here: rows are halved for the analysis, so a shift of 4 frame
    // rows becomes 4 / 2 = 2 in the second row of the projection. Shifts in x would not be halved.
    library_projections(&down, 640, 480, false, left, right);
    EXPECT_EQ(std::vector<float>(right, right + 12), (std::vector<float>{F, 0, 0, 0, 0, F, 2, 0, 0, 0, 1, 0}));
}

// ---- frame sources ------------------------------------------------------------------

TEST(Frames, FolderPairsInNumericOrder) {
    TempDir dir;
    const std::string img = testing::encode_pgm(Gray(4, 4, 9));
    // Three numbered pairs among names that must be left out: notes.txt is no image and left.pgm
    // has no number. The files ending in .png hold PGM data like the rest, so the pairs are found
    // by name without decoding.
    for (const char *n : {"cam_left_10.pgm", "cam_right_10.pgm", "cam_left_2.pgm", "cam_right_2.pgm",
                          "Left0003.png", "Right0003.png", "notes.txt", "left.pgm"})
        write_file(dir / n, img);
    const auto pairs = folder_pairs(dir.path(), false);
    ASSERT_EQ(pairs.size(), 3u);
    // The order is by the value of the number: 2, 3, 10. Sorted as text, 10 would come before 2
    // and the sequence would play in the wrong order. Leading zeros don't count, so 0003 is 3, and
    // the prefixes of different pairs need not agree.
    EXPECT_EQ(pairs[0].first, dir / "cam_left_2.pgm");
    EXPECT_EQ(pairs[0].second, dir / "cam_right_2.pgm");
    EXPECT_EQ(pairs[1].second, dir / "Right0003.png");
    EXPECT_EQ(pairs[2].first, dir / "cam_left_10.pgm");
    // Side by side: every numbered image is a frame.
    EXPECT_EQ(folder_pairs(dir.path(), true).size(), 6u);

    write_file(dir / "cam_left_11.pgm", img);
    std::string message;
    // One left image without its right one refuses the whole folder, and the message names the
    // file that is missing. Skipping the frame would shift the numbering of those after it without
    // a word.
    EXPECT_EQ(code_of([&] { folder_pairs(dir.path(), false); }, &message), Exit::unreadable);
    EXPECT_NE(message.find("cam_right_11.pgm"), std::string::npos) << message;
    TempDir empty;
    EXPECT_EQ(code_of([&] { folder_pairs(empty.path(), false); }, &message), Exit::unreadable);
    // An empty folder gets no hint about --layout, as there are no images it could apply to. The
    // hint is kept for folders like the one set up next.
    EXPECT_EQ(message.find("--layout"), std::string::npos) << message;
    EXPECT_EQ(code_of([&] { folder_pairs(empty / "nowhere", false); }), Exit::unreadable);
    // Numbered frames without left/right in their names: the message says
    // how to read frames that each hold both views.
    write_file(empty / "frame_0001.png", img);
    EXPECT_EQ(code_of([&] { folder_pairs(empty.path(), false); }, &message), Exit::unreadable);
    EXPECT_NE(message.find("no numbered left/right image pairs (for numbered images that each hold both views, "
                           "give --layout)"),
              std::string::npos)
        << message;
}

TEST(Frames, FolderFramesOfDifferentSizesAreRefused) {
    TempDir dir;
    write_file(dir / "left_1.pgm", testing::encode_pgm(Gray(4, 4, 9)));
    write_file(dir / "right_1.pgm", testing::encode_pgm(Gray(4, 5, 9)));
    // Making the source doesn't decode the images, so the differing heights, 4 and 5, come to
    // light when the pair is asked for. This line stands outside code_of: an error here would end
    // the test.
    auto src = folder_source(dir.path(), Layout::separate);
    StereoPair pair;
    EXPECT_EQ(code_of([&] { src->next(pair); }), Exit::size_mismatch);
}

TEST(Frames, RawStreamFramesAndTruncation) {
    TempDir dir;
    // Two 4 x 2 pairs (left then right), then half a frame.
    std::string bytes;
    // Each pair is 2 * 4 * 2 = 16 bytes, so 37 bytes are two whole pairs and 5 bytes of a third.
    // The bytes are numbered from 0, which makes each view's place in the stream readable from its
    // pixels.
    for (int i = 0; i < 16 * 2 + 5; ++i) bytes += static_cast<char>(i);
    write_file(dir / "raw", bytes);
    std::FILE *f = std::fopen((dir / "raw").c_str(), "rb");
    // The source reads from a FILE that the test opened, and the test closes it when done;
    // raw_source is given no path to open, just a name for its messages.
    auto src = raw_source(f, "stdin", 4, 2, Layout::separate);
    StereoPair pair;
    // References into the pair, so l and r show the new pixels after each call of next without
    // being fetched again.
    const Gray &l = pair.left, &r = pair.right;
    ASSERT_TRUE(src->next(pair));
    EXPECT_EQ(l.pixels, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(r.pixels, (std::vector<uint8_t>{8, 9, 10, 11, 12, 13, 14, 15}));
    ASSERT_TRUE(src->next(pair));
    EXPECT_EQ(l.at(0, 0), 16);
    std::string message;
    // The 5 leftover bytes are an error, not an early end: a stream cut inside a frame means the
    // writer failed, and the caller must hear of it. Frames are counted from 1, so the cut one is
    // number 3.
    EXPECT_EQ(code_of([&] { src->next(pair); }, &message), Exit::truncated_stream);
    EXPECT_NE(message.find("frame 3"), std::string::npos) << message;
    std::fclose(f);

    // Side by side: one 4 x 2 frame holds two 2 x 2 views; a stream that
    // ends on a frame boundary just ends.
    write_file(dir / "sbs", bytes.substr(0, 8));
    f = std::fopen((dir / "sbs").c_str(), "rb");
    auto sbs = raw_source(f, "stdin", 4, 2, Layout::sbs);
    ASSERT_TRUE(sbs->next(pair));
    // The frame's rows are 0 to 3 and 4 to 7, and each view takes two columns of both rows.
    // Reading the first four bytes as the left view, as for separate views, would give 0, 1, 2, 3.
    EXPECT_EQ(l.pixels, (std::vector<uint8_t>{0, 1, 4, 5}));
    EXPECT_EQ(r.pixels, (std::vector<uint8_t>{2, 3, 6, 7}));
    EXPECT_FALSE(sbs->next(pair));
    std::fclose(f);
    EXPECT_EQ(code_of([&] { raw_source(stdin, "stdin", 5, 2, Layout::sbs); }), Exit::size_mismatch);

    // A stream without a single frame is an empty input, not a cut one.
    write_file(dir / "empty", "");
    // The name decides the wording: for standard input the sentence ends with it, for a file it
    // comes first as in other messages about files. The code is unreadable, unlike
    // truncated_stream above, since no frame was ever begun.
    for (const std::string &name : {std::string("standard input"), std::string("frames.raw")}) {
        f = std::fopen((dir / "empty").c_str(), "rb");
        auto none = raw_source(f, name, 4, 2, Layout::separate);
        EXPECT_EQ(code_of([&] { none->next(pair); }, &message), Exit::unreadable);
        EXPECT_EQ(message, name == "frames.raw" ? "frames.raw: no frame in the file" : "no frame on standard input");
        std::fclose(f);
    }
}

// Every form of input, as a command line gives it, comes out as one
// description (or one refusal) whatever the command.
TEST(Inputs, EveryFormParsesToOneDescription) {
    TempDir dir;
    write_file(dir / "a.png", testing::encode_pgm(Gray(4, 4, 9)));
    // Of these, the folder and the image exist; take.mkv is not written, nor are the other names
    // in the cases. Parsing must settle what kind of input it is without opening a video.
    const std::string folder = dir.path(), image = dir / "a.png", video = dir / "take.mkv";
    struct Case {
        InputUse use;
        std::vector<std::string> positional;
        std::string sbs_file, layout, left, right, raw;
        bool sbs_flag;
        InputKind kind;
        Layout layout_out;
        std::string name; // the input's name, or what the refusal says
        Exit code;
    };
    // In a case that is refused, kind and layout are left empty and aren't looked at. The same
    // video gives Layout::separate when no layout is named, which leaves the choice to the file,
    // but Layout::sbs when it comes through the --sbs option. A single image with no layout is
    // refused for both commands that take pairs, as nothing says how its views are arranged.
    const std::vector<Case> cases = {
        {InputUse::pair, {"l.png", "r.png"}, "", "", "", "", "", false, InputKind::two_images, Layout::separate,
         "l.png + r.png", Exit::ok},
        {InputUse::pair, {"f.png"}, "", "tb-half", "", "", "", false, InputKind::one_image, Layout::tb_half, "f.png",
         Exit::ok},
        {InputUse::pair, {}, "f.png", "", "", "", "", false, InputKind::one_image, Layout::sbs, "f.png", Exit::ok},
        {InputUse::pair, {"f.png"}, "", "", "", "", "", false, {}, {}, "analyze needs LEFT and RIGHT", Exit::usage},
        {InputUse::pair, {"a"}, "f.png", "", "", "", "", false, {}, {}, "not both", Exit::usage},
        {InputUse::pair, {}, "f.png", "tb", "", "", "", false, {}, {}, "give --layout tb IMAGE", Exit::usage},
        {InputUse::pair, {"f.png"}, "", "side", "", "", "", false, {}, {}, "expected sbs", Exit::usage},
        {InputUse::sequence, {folder}, "", "", "", "", "", false, InputKind::folder, Layout::separate, folder,
         Exit::ok},
        {InputUse::sequence, {folder}, "", "", "", "", "", true, InputKind::folder, Layout::sbs, folder, Exit::ok},
        {InputUse::sequence, {video}, "", "", "", "", "", false, InputKind::video, Layout::separate, video, Exit::ok}, // as the file declares, else sbs
        {InputUse::sequence, {video}, "", "tb", "", "", "", false, InputKind::video, Layout::tb, video, Exit::ok},
        {InputUse::sequence, {}, "", "", "", "", "4x2", false, InputKind::raw, Layout::separate, "standard input",
         Exit::ok},
        {InputUse::sequence, {"f.raw"}, "", "sbs", "", "", "4x2", false, InputKind::raw, Layout::sbs, "f.raw",
         Exit::ok},
        {InputUse::sequence, {}, "", "", "", "", "4 x 2", false, {}, {}, "expected WIDTHxHEIGHT", Exit::usage},
        {InputUse::sequence, {}, "", "", "l.mkv", "r.mkv", "", false, InputKind::two_videos, Layout::separate,
         "l.mkv + r.mkv", Exit::ok},
        {InputUse::sequence, {}, "", "", "l.mkv", "", "", false, {}, {}, "--right is missing", Exit::usage},
        {InputUse::sequence, {video}, "", "", "l.mkv", "r.mkv", "", false, {}, {}, "no other SOURCE", Exit::usage},
        {InputUse::sequence, {}, "", "", "l.mkv", "r.mkv", "", true, {}, {}, "no --layout", Exit::usage},
        {InputUse::sequence, {}, "", "tb", "", "", "", true, {}, {}, "--sbs is --layout sbs", Exit::usage},
        {InputUse::sequence, {"-"}, "", "", "", "", "", false, {}, {}, "needs a FOLDER", Exit::usage},
        {InputUse::pair_or_video, {video}, "", "", "", "", "", false, InputKind::video, Layout::separate, video, Exit::ok}, // as declared
        {InputUse::pair_or_video, {}, video, "", "", "", "", false, InputKind::video, Layout::sbs, video, Exit::ok},
        {InputUse::pair_or_video, {}, video, "tb", "", "", "", false, {}, {}, "--sbs VIDEO", Exit::usage},
        {InputUse::pair_or_video, {image}, "", "", "", "", "", false, {}, {}, "converge needs LEFT and RIGHT",
         Exit::usage},
        {InputUse::pair_or_video, {image}, "", "sbs-half", "", "", "", false, InputKind::one_image, Layout::sbs_half,
         image, Exit::ok},
        {InputUse::pair_or_video, {}, "", "", "", "r.mkv", "", false, {}, {}, "--left is missing", Exit::usage},
        {InputUse::pair_or_video, {}, image, "", "l.mkv", "r.mkv", "", false, {}, {}, "no other input", Exit::usage},
    };
    for (const Case &c : cases) {
        InputOptions o(c.use);
        o.positional = c.positional;
        o.sbs_file = c.sbs_file;
        o.sbs_flag = c.sbs_flag;
        o.layout = c.layout;
        o.left = c.left;
        o.right = c.right;
        o.raw = c.raw;
        // The command's name goes into the refusals ("analyze needs LEFT and RIGHT"), so it has to
        // match the use the options were made for.
        const char *command = c.use == InputUse::pair ? "analyze" : c.use == InputUse::sequence ? "sequence" : "converge";
        InputSpec in;
        std::string message;
        const Exit code = code_of([&] { in = o.parse(command); }, &message);
        SCOPED_TRACE(c.name);
        ASSERT_EQ(code, c.code) << message;
        if (code != Exit::ok) {
            EXPECT_NE(message.find(c.name), std::string::npos) << message;
            // After a refusal there is no description to compare; in is still as it was
            // default-made.
            continue;
        }
        EXPECT_EQ(in.kind, c.kind);
        EXPECT_EQ(in.layout, c.layout_out);
        EXPECT_EQ(in.name(), c.name);
    }
}

// The sources give each pair with its views' names and position.
TEST(Inputs, SourcesNameTheirViews) {
    TempDir dir;
    Gray wide(4, 2);
    // The rows are 0, 10, 20, 30 and 40, 50, 60, 70, so the right half is 20, 30, 60, 70, and its
    // lower left pixel is 60.
    for (size_t i = 0; i < wide.pixels.size(); ++i) wide.pixels[i] = static_cast<uint8_t>(10 * i);
    write_file(dir / "both.pgm", testing::encode_pgm(wide));
    write_file(dir / "l.pgm", testing::encode_pgm(Gray(2, 2, 1)));
    write_file(dir / "r.pgm", testing::encode_pgm(Gray(2, 2, 2)));
    InputOptions o(InputUse::pair);
    o.positional = {dir / "both.pgm"};
    o.layout = "sbs";
    // The braces ask for colour pictures beside the grey ones. The second source below is opened
    // without them and must leave the colour empty, which spares a decode that nobody asked for.
    auto one = open_source(o.parse("analyze"), {true});
    StereoPair p;
    ASSERT_TRUE(one->next(p));
    EXPECT_EQ(p.index, 1u);
    EXPECT_EQ(p.left_name, dir / "both.pgm" + " (left half)");
    EXPECT_EQ(p.right.pixels, (std::vector<uint8_t>{20, 30, 60, 70}));
    // Colour on request, of the views' size.
    EXPECT_EQ(p.right_colour.cols, 2);
    // The file is grey, so its colour picture has the same value in all three channels.
    EXPECT_EQ(p.right_colour.at<cv::Vec3b>(1, 0), cv::Vec3b(60, 60, 60));
    EXPECT_FALSE(one->next(p));

    o.positional = {dir / "l.pgm", dir / "r.pgm"};
    // The options object is used again, so the layout from the first part has to be cleared for
    // the two files to be taken as separate views.
    o.layout.clear();
    auto two = open_source(o.parse("analyze"));
    ASSERT_TRUE(two->next(p));
    EXPECT_EQ(p.right_name, dir / "r.pgm");
    EXPECT_EQ(p.right.pixels, std::vector<uint8_t>(4, 2));
    EXPECT_TRUE(p.right_colour.empty());
    // Names and pixels must change sides together. If one stayed behind, messages would blame the
    // wrong file.
    p.swap_views();
    EXPECT_EQ(p.left_name, dir / "r.pgm");
    EXPECT_EQ(p.left.pixels, std::vector<uint8_t>(4, 2));
}

TEST(Frames, RawSizes) {
    uint32_t w = 0, h = 0;
    parse_size("1280x720", w, h);
    EXPECT_EQ(w, 1280u);
    EXPECT_EQ(h, 720u);
    // These aren't sizes at all, so the code is usage: a part missing, the wrong separator, a
    // sign, or a space among the digits.
    for (const char *bad : {"1280", "1280*720", "x720", "-1x5", "12 80x720"})
        EXPECT_EQ(code_of([&] { parse_size(bad, w, h); }), Exit::usage) << bad;
    // These read well as sizes but can't be used: a side of zero, a side too long, or too many
    // pixels. In 40000x40000 it is the product, 1.6 thousand million, that is refused; the test of
    // memory below gets 65535x16383, about 1.07 thousand million, past this check.
    for (const char *big : {"0x720", "70000x10", "10x0", "40000x40000"})
        EXPECT_EQ(code_of([&] { parse_size(big, w, h); }), Exit::out_of_range) << big;
}

// Under a memory limit, what an input claims costs nothing until its data
// is there, and a real shortage is its own exit code, never an internal
// error. The limit works on the real allocator only.
TEST(Memory, InputsCostWhatTheyHoldUnderALimit) {
    if (const char *by = parvex::test::allocator_replaced_by())
        GTEST_SKIP() << by << " replaces the allocator, so the limit would not measure the tool's own";
    TempDir dir;
    // PNG stores numbers of four bytes with the high byte first: 32768 is 00 00 80 00. The string
    // is built from a list of characters, so the zero bytes are kept.
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // 65 bytes that claim 32768 x 32767 pixels.
    write_file(dir / "claims.png", "\x89PNG\r\n\x1a\n" +
                                       testing::png_chunk("IHDR", be32(32768) + be32(32767) + std::string("\x08\0\0\0\0", 5)) +
                                       testing::png_chunk("IDAT", std::string("\x78\x9c\x03\0\0\0\0\x01", 8)) +
                                       testing::png_chunk("IEND", ""));
    // A small grey JPEG whose frame header claims 65500 x 16390.
    std::string jpeg = testing::encode_jpeg(16, 16, 1, std::vector<uint8_t>(256, 1));
    const size_t sof = jpeg.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    // After the two marker bytes come two of length and one of precision, so the height starts at
    // offset 5 and the width follows it. 40 06 is 16390 and ff dc is 65500. The four bytes replace
    // four others, which leaves the rest of the file where it was.
    jpeg.replace(sof + 5, 4, std::string{'\x40', '\x06', '\xff', '\xdc'});
    write_file(dir / "claims.jpg", jpeg);
    write_file(dir / "ten.raw", std::string(10, 'x'));
    // Real pixels, twice what the limit holds once analysed: 4000 x 4000.
    write_file(dir / "big.png", testing::encode_png(4000, 4000, 1, 8, std::vector<uint8_t>(4000 * 4000, 0)));
    struct Case {
        std::vector<std::string> args;
        std::string stdin_path;
        int code;
        std::string err;
    };
    // The claims are turned down by setting the pixel count against the file's size, before a
    // buffer is made. The raw frames need 2 * 65535 * 16383 = 2147319810 bytes for two views, far
    // beyond the limit, yet the answers are an empty stream and a stream cut after 10 bytes: the
    // buffer must grow with the data that comes in. Only the last case truly needs more memory
    // than there is, and it alone ends with 11.
    const std::vector<Case> cases = {
        {{"analyze", dir / "claims.png", dir / "claims.png"}, "", 5,
         dir / "claims.png" + ": PNG: a 32768 x 32767 image cannot be held in a file of 65 bytes"},
        {{"analyze", dir / "claims.jpg", dir / "claims.jpg"}, "", 5,
         dir / "claims.jpg" + ": JPEG: a 65500 x 16390 image cannot be held in a file of " +
             std::to_string(jpeg.size()) + " bytes"},
        {{"sequence", "--raw", "65535x16383"}, "", 4, "no frame on standard input"},
        {{"sequence", "--raw", "65535x16383"}, dir / "ten.raw", 8,
         "standard input: stream ends inside frame 1 (10 of 2147319810 bytes)"},
        // (quiet: a black pair cannot be checked for alignment, which is said first)
        {{"analyze", dir / "big.png", dir / "big.png", "--quiet"}, "", 11, "not enough memory"},
    };
    testing::Shell limited;
    limited.before = "ulimit -d 131072"; // 128 MiB of data
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto run = testing::run_tool(c.args, c.stdin_path, limited);
        EXPECT_EQ(run.exit_code, c.code);
        // The whole of standard error is compared, so an extra warning or a second message fails
        // the test as well.
        EXPECT_EQ(run.err, "parvex: " + c.err + "\n");
    }
}

// Whatever the memory limit, a run that cannot have its memory ends with
// exit 11 or, for a picture, 9: one line, no file left, never a crash or an
// abort (drawing through a surface that was never made, a worker pool that
// cannot start). The limits step through the analysis and the pictures.
TEST(Memory, EveryLimitEndsInSuccessOrAnExitCode) {
    if (const char *by = parvex::test::allocator_replaced_by())
        GTEST_SKIP() << by << " replaces the allocator, so the limit would not measure the tool's own";
    TempDir dir;
    // A flat frame: the buffers of any frame of its size, none of the work.
    write_file(dir / "flat.pgm", testing::encode_pgm(Gray(1600, 1200, 90)));
    // A colour photo, decoded a second time in colour for the converged picture.
    std::vector<uint8_t> rgb(1600 * 1200 * 3);
    // Spreads the index over the byte range so that the photo has texture throughout. The product
    // is taken in size_t and the cast keeps the low byte of what the shift leaves.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    write_file(dir / "photo.jpg", testing::encode_jpeg(1600, 1200, 3, rgb));
    struct Run {
        std::vector<std::string> args;
        std::string output;
        int from_mib, to_mib, step_mib;
    };
    // The first run goes from 60 to 140 MiB in steps of 10, the second from 45 to 90 in steps of
    // 5. Small steps make the shortage strike at different points: while decoding, while
    // analysing, or while drawing and writing the picture.
    const std::vector<Run> runs = {
        {{"analyze", dir / "flat.pgm", dir / "flat.pgm", "--anaglyph", dir / "a.png"}, "a.png", 60, 140, 10},
        {{"converge", dir / "photo.jpg", dir / "photo.jpg", "-o", dir / "c.png"}, "c.png", 45, 90, 5},
    };
    for (const auto &r : runs)
        for (int mib = r.from_mib; mib <= r.to_mib; mib += r.step_mib) {
            SCOPED_TRACE(r.args[0] + " under " + std::to_string(mib) + " MiB");
            testing::Shell limited;
            // The shell's ulimit counts in KiB, hence the factor: 60 MiB is 61440.
            limited.before = "ulimit -d " + std::to_string(mib * 1024);
            const auto run = testing::run_tool(r.args, "", limited);
            std::vector<std::string> inputs = {"flat.pgm", "photo.jpg"};
            if (run.exit_code == 0) {
                std::vector<std::string> with = {r.output, "flat.pgm", "photo.jpg"};
                // dir.files() is compared as a list, so the expected names are put in sorted order
                // whatever the output is called.
                std::sort(with.begin(), with.end());
                EXPECT_EQ(dir.files(), with);
                // The picture is removed so that the next limit starts with the inputs alone. Left
                // there, it would look like a file left behind by a run that failed.
                std::remove((dir / r.output).c_str());
                continue;
            }
            EXPECT_TRUE(run.exit_code == 9 || run.exit_code == 11) << run.exit_code << " " << run.err;
            // One line for the fault, after the warnings about the frame.
            std::istringstream err(run.err);
            std::vector<std::string> faults;
            for (std::string line; std::getline(err, line);)
                if (line.rfind("parvex: warning: ", 0) != 0) faults.push_back(line);
            ASSERT_EQ(faults.size(), 1u) << run.err;
            EXPECT_EQ(faults[0].rfind("parvex: ", 0), 0u) << run.err;
            // The folder holds the inputs and nothing else: a run that fails must not leave half a
            // picture under the name the user asked for.
            EXPECT_EQ(dir.files(), inputs);
        }
}

// ---- reading ahead ------------------------------------------------------------

// Pairs numbered 1 .. frames, each said as it is read; then the end, said
// too, or an error. Whether the reading thread takes SIGINT is noted.
class CountingSource : public StereoSource {
public:
    CountingSource(uint64_t frames, bool fail) : frames_(frames), fail_(fail) {}
    bool next(StereoPair &pair) override {
        sigset_t mask;
        // With a null set pthread_sigmask changes nothing and just reports the calling thread's
        // mask, whatever its first argument. It has to be asked here, as next runs on the thread
        // that does the reading.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        if (!sigismember(&mask, SIGINT) && signals_taken_) *signals_taken_ = true;
        if (read_ == frames_) {
            // Thrown on the call after the last pair, so the pairs already read are still owed to
            // the consumer before the error. The message carries the count, which shows that it
            // came through unchanged.
            if (fail_) throw Error(Exit::bad_image, "damaged after frame " + std::to_string(read_));
            // Calling next again after the end would warn again. The test below expects this line
            // once, so the wrapper has to remember the end instead of asking the source a second
            // time.
            warn("the end");
            return false;
        }
        ++read_;
        note("read " + std::to_string(read_));
        pair.index = read_;
        pair.left = Gray(4, 2);
        // The number of the pair fills all eight pixels, cut to a byte. A buffer reused too early,
        // while the consumer still holds it, would show as pixels that don't match the index.
        pair.left.pixels.assign(8, static_cast<uint8_t>(read_));
        return true;
    }
    size_t size_hint() const override { return frames_; }
    // Points to a flag that belongs to the test and may be null. The flag must outlive the source,
    // since the reading thread writes to it.
    bool *signals_taken_ = nullptr;

private:
    uint64_t frames_, read_ = 0;
    bool fail_;
};

TEST(ReadAhead, PairsEndAndErrorsComeInTheSourcesOrderWithItsMessages) {
    for (const bool fail : {false, true}) {
        std::vector<std::string> lines;
        // Collects the messages of both threads in the order they come out. The sink refers to the
        // local list, so it has to be taken away again before the list goes.
        set_message_sink([&](const std::string &line) { lines.push_back(line); });
        bool signals_taken = false;
        auto counting = std::make_unique<CountingSource>(5, fail);
        // Set before the source is moved into the wrapper: after that the reader may already be
        // running, and the test no longer holds the pointer.
        counting->signals_taken_ = &signals_taken;
        const std::unique_ptr<StereoSource> source = read_ahead(std::move(counting), 2);
        EXPECT_EQ(source->size_hint(), 5u);
        StereoPair pair;
        std::string error;
        try {
            while (source->next(pair)) {
                // The assigned pixels are checked against the index of the same pair, so a pair
                // put together from two different reads fails here.
                EXPECT_EQ(pair.left.pixels, std::vector<uint8_t>(8, static_cast<uint8_t>(pair.index)));
                note("took " + std::to_string(pair.index));
            }
            EXPECT_FALSE(source->next(pair)); // the end stays the end
        } catch (const Error &e) {
            error = e.what();
        }
        set_message_sink(nullptr);
        std::vector<std::string> expected;
        for (int i = 1; i <= 5; ++i) {
            // Reading runs up to two pairs ahead, yet "read 1" must be followed by "took 1" and
            // not by "read 2". So the messages of a read are held back and given out when its pair
            // is taken, and the output is the same as without reading ahead.
            expected.push_back("parvex: note: read " + std::to_string(i) + "\n");
            expected.push_back("parvex: note: took " + std::to_string(i) + "\n");
        }
        // With fail set the source throws before it reaches its warning, so the error takes the
        // place of this line.
        if (!fail) expected.push_back("parvex: warning: the end\n");
        EXPECT_EQ(lines, expected) << fail;
        EXPECT_EQ(error, fail ? "damaged after frame 5" : "");
        // The reader must have SIGINT blocked, so that the signal goes to a thread that is
        // prepared to deal with it.
        EXPECT_FALSE(signals_taken);
    }
}

TEST(ReadAhead, ALongSourceLeftEarlyStopsItsReader) {
    // Swallows the notes, which would otherwise fill the test's output. How many pairs get read
    // before the source goes depends on timing, so they aren't checked.
    set_message_sink([](const std::string &) {});
    {
        // A million pairs with room for three: after one pair is taken, the reader is most likely
        // waiting for room. Leaving the block destroys the wrapper, which has to wake the reader
        // and end it. If it waited for room that never comes, the test would hang here.
        const std::unique_ptr<StereoSource> source = read_ahead(std::make_unique<CountingSource>(1000000, false), 3);
        StereoPair pair;
        ASSERT_TRUE(source->next(pair));
        EXPECT_EQ(pair.index, 1u);
    }
    // Reset after the inner block has closed, so that the reader is gone before the sink changes.
    set_message_sink(nullptr);
}

} // namespace
} // namespace parvex::cli
