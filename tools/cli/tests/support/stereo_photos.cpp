/*
 * Makes stereo photo files by splicing application segments into finished JPEGs. after_app0 finds
 * the place and segment wraps the payload. encode_mpo gives each image an MPF segment composed by
 * Writer, the first also carrying the index of all images, and joins the results end to end. It
 * records where the parts landed in MpFile, whose put16 and put32 can then overwrite single fields
 * in the file's byte order. with_jps_marker adds a JPS segment to one JPEG.
 */
#include "stereo_photos.h"

#include <stdexcept>

namespace parvex::cli::testing {
namespace {

// Where a new segment goes: after SOI and a JFIF APP0, as libjpeg writes them.
size_t after_app0(const std::string &jpeg) {
    if (jpeg.size() < 4 || static_cast<uint8_t>(jpeg[0]) != 0xff || static_cast<uint8_t>(jpeg[1]) != 0xd8)
        throw std::runtime_error("not a JPEG");
    if (static_cast<uint8_t>(jpeg[2]) == 0xff && static_cast<uint8_t>(jpeg[3]) == 0xe0)
        return 4 + (static_cast<size_t>(static_cast<uint8_t>(jpeg[4])) << 8 | static_cast<uint8_t>(jpeg[5]));
    return 2;
}

std::string segment(uint8_t marker, const std::string &payload) {
    // The stored length includes its own two bytes, which leaves at most 65533 for the payload.
    const size_t length = payload.size() + 2;
    if (length > 0xffff) throw std::runtime_error("segment too long");
    return std::string{'\xff', static_cast<char>(marker), static_cast<char>(length >> 8), static_cast<char>(length)} +
           payload;
}

class Writer {
public:
    explicit Writer(bool big) : big_(big) {}
    void u16(uint32_t v) {
        if (big_) {
            s += {static_cast<char>(v >> 8), static_cast<char>(v)};
        } else {
            s += {static_cast<char>(v), static_cast<char>(v >> 8)};
        }
    }
    void u32(uint32_t v) {
        // Both halves and the bytes within them follow the byte order: 0x12345678 is written 12 34
        // 56 78 or 78 56 34 12.
        if (big_) {
            u16(v >> 16);
            u16(v & 0xffff);
        } else {
            u16(v & 0xffff);
            u16(v >> 16);
        }
    }
    void header() {
        // The explicit length 4 keeps the zero byte, at which a plain literal would end.
        s += big_ ? std::string("MM\0*", 4) : std::string("II*\0", 4);
        u32(8); // the first IFD follows
    }
    // IFD entry with its value (or the value's offset) in four bytes.
    void entry(uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
        u16(tag);
        u16(type);
        u32(count);
        u32(value);
    }
    void version_entry() {
        // The four characters fill the value field directly and read the same in either byte
        // order, so they bypass u32.
        u16(0xb000);
        u16(7);
        u32(4);
        s += "0100";
    }
    // An MP Attribute IFD: the version and, when given, the image's number.
    void attributes(uint32_t number, uint32_t next) {
        u16(number ? 2 : 1);
        version_entry();
        if (number) entry(0xb101, 4, 1, number);
        u32(next);
    }
    // Must agree with what attributes() writes: 30 bytes with a number, 18 when the number is 0
    // and its entry is left out.
    static size_t attributes_size(uint32_t number) { return 2 + 12 * (number ? 2 : 1) + 4; }
    std::string s;

private:
    bool big_;
};

} // namespace

// `at` is the field's first byte; big-endian puts the high byte there, little-endian the low one.
void MpFile::put16(size_t at, uint32_t v) {
    bytes[at + (big_endian ? 0 : 1)] = static_cast<char>(v >> 8);
    bytes[at + (big_endian ? 1 : 0)] = static_cast<char>(v);
}

void MpFile::put32(size_t at, uint32_t v) {
    put16(at + (big_endian ? 0 : 2), v >> 16);
    put16(at + (big_endian ? 2 : 0), v & 0xffff);
}

MpFile encode_mpo(const std::vector<MpImage> &images, bool big) {
    MpFile file;
    file.big_endian = big;
    const uint32_t n = static_cast<uint32_t>(images.size());
    // Every image's MPF segment is as long as its fields, whatever their
    // values: the sizes first, then the offsets.
    constexpr size_t kIndexIfd = 2 + 3 * 12 + 4;
    std::vector<size_t> sizes, inserts;
    for (uint32_t i = 0; i < n; ++i) {
        // Header, index with 16 bytes per image (first image only), attributes. Two numbered
        // images give 8 + 42 + 32 + 30 = 112 and 8 + 30 = 38. The two fours added below are marker
        // with length, and the "MPF" identifier with its zero byte.
        const size_t mp = 8 + (i == 0 ? kIndexIfd + 16 * n : 0) + Writer::attributes_size(images[i].number);
        inserts.push_back(after_app0(images[i].jpeg));
        sizes.push_back(images[i].jpeg.size() + 4 + 4 + mp);
    }
    size_t start = 0;
    for (uint32_t i = 0; i < n; ++i) {
        file.starts.push_back(start);
        start += sizes[i];
    }
    // MP offsets count from this header, not from the file's start. With an 18-byte APP0 it lies
    // at 20 + 8 = 28. There must be at least one image, since the first carries the index.
    file.header = inserts[0] + 4 + 4;
    file.index_ifd = file.header + 8;
    file.entries = file.index_ifd + kIndexIfd;
    for (uint32_t i = 0; i < n; ++i) {
        Writer w(big);
        w.header();
        if (i == 0) {
            const uint32_t entries_at = 8 + kIndexIfd;
            w.u16(3);
            w.version_entry();
            w.entry(0xb001, 4, 1, n);
            // The entries are longer than four bytes, so the value is their offset: 50, right
            // after the header and the index IFD.
            w.entry(0xb002, 7, 16 * n, entries_at);
            w.u32(entries_at + 16 * n); // the first image's attributes
            for (uint32_t k = 0; k < n; ++k) {
                w.u32(images[k].type | (k == 0 ? 0x20000000u : 0u)); // the first is the representative image
                w.u32(static_cast<uint32_t>(sizes[k]));
                // The first image's offset is 0 by definition; the others count from the MP
                // header.
                w.u32(k == 0 ? 0 : static_cast<uint32_t>(file.starts[k] - file.header));
                w.u16(0);
                w.u16(0);
            }
        }
        w.attributes(images[i].number, 0);
        const std::string &jpeg = images[i].jpeg;
        file.bytes += jpeg.substr(0, inserts[i]) + segment(0xe2, std::string("MPF\0", 4) + w.s) + jpeg.substr(inserts[i]);
        // The index was written from sizes computed beforehand, so a mismatch here would mean that
        // its offsets point to the wrong places.
        if (file.bytes.size() != file.starts[i] + sizes[i]) throw std::runtime_error("MPO sizes");
    }
    return file;
}

std::string with_jps_marker(const std::string &jpeg, uint32_t d) {
    const std::string comment = "parvex test";
    std::string payload = "_JPSJPS_";
    // Block length 4, then `d`, high byte first. The comment follows with its own length, 11, for
    // a payload of 8 + 2 + 4 + 2 + 11 = 27 bytes.
    payload += {0, 4, static_cast<char>(d >> 24), static_cast<char>(d >> 16), static_cast<char>(d >> 8),
                static_cast<char>(d)};
    payload += {static_cast<char>(comment.size() >> 8), static_cast<char>(comment.size())};
    payload += comment;
    const size_t at = after_app0(jpeg);
    return jpeg.substr(0, at) + segment(0xe3, payload) + jpeg.substr(at);
}

} // namespace parvex::cli::testing
