#include "input/stereo_photo.h"

#include "report/errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

namespace parvex::cli {
namespace {

[[noreturn]] void malformed(const std::string &name, const std::string &what) {
    throw Error(Exit::bad_image, name + ": " + what);
}

[[noreturn]] void no_pair(const std::string &name, const std::string &what) {
    throw Error(Exit::size_mismatch, name + ": " + what);
}

uint32_t be16(const uint8_t *p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t be32(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

bool is_jpeg(const uint8_t *p, size_t n) { return n >= 3 && p[0] == 0xff && p[1] == 0xd8 && p[2] == 0xff; }

// One marker segment of a JPEG header: its marker byte and its payload (the
// bytes after the length field), as offsets into the bytes walked.
struct Segment {
    uint8_t marker;
    size_t payload, size;
};

// At most this many segments of a header are looked at: real files have a
// few dozen, and every MP entry's image is walked, so that a hostile file of
// thousands of entries over tiny segments stays quick.
constexpr size_t kMaxSegments = 1024;

// The segments of a JPEG header from its SOI up to the first scan, within
// [start, end). Stops quietly at anything malformed or cut short: the
// decoder then says what is wrong with the image itself.
std::vector<Segment> header_segments(const std::vector<uint8_t> &b, size_t start, size_t end) {
    std::vector<Segment> out;
    end = std::min(end, b.size());
    if (start > end || end - start < 2 || b[start] != 0xff || b[start + 1] != 0xd8) return out;
    size_t pos = start + 2;
    while (pos < end && b[pos] == 0xff && out.size() < kMaxSegments) {
        while (pos < end && b[pos] == 0xff) ++pos; // fill bytes
        if (pos >= end) break;
        const uint8_t marker = b[pos++];
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue; // no length
        if (marker == 0xd8 || marker == 0xd9 || marker == 0xda || marker == 0x00) break;
        if (end - pos < 2) break;
        const size_t length = be16(&b[pos]);
        if (length < 2 || end - pos < length) break;
        out.push_back({marker, pos + 2, length - 2});
        pos += length;
    }
    return out;
}

constexpr uint8_t kApp2 = 0xe2, kApp3 = 0xe3;
const char kMpfId[4] = {'M', 'P', 'F', '\0'};
const char kJpsId[8] = {'_', 'J', 'P', 'S', 'J', 'P', 'S', '_'};

// The first segment of `marker` whose payload begins with `id`.
std::optional<Segment> find_segment(const std::vector<uint8_t> &b, const std::vector<Segment> &segments,
                                    uint8_t marker, const char *id, size_t id_size) {
    for (const Segment &s : segments)
        if (s.marker == marker && s.size >= id_size && std::memcmp(&b[s.payload], id, id_size) == 0) return s;
    return std::nullopt;
}

// The MP header (a TIFF header and its IFDs) of an MPF segment: every
// offset in it counts from its first byte and must stay inside the segment.
class MpHeader {
public:
    // False unless the segment holds a byte order mark and a first IFD offset.
    bool open(const std::vector<uint8_t> &b, const Segment &mpf) {
        if (mpf.size < 4 + 8) return false;
        p_ = &b[mpf.payload + 4];
        n_ = mpf.size - 4;
        if (p_[0] == 'I' && p_[1] == 'I' && p_[2] == 0x2a && p_[3] == 0) {
            big_ = false;
        } else if (p_[0] == 'M' && p_[1] == 'M' && p_[2] == 0 && p_[3] == 0x2a) {
            big_ = true;
        } else {
            return false;
        }
        file_offset_ = mpf.payload + 4;
        return true;
    }
    size_t file_offset() const { return file_offset_; }
    bool u16(uint64_t at, uint32_t &v) const {
        if (at > n_ || n_ - at < 2) return false;
        v = big_ ? be16(p_ + at) : uint32_t{p_[at]} | uint32_t{p_[at + 1]} << 8;
        return true;
    }
    bool u32(uint64_t at, uint32_t &v) const {
        if (at > n_ || n_ - at < 4) return false;
        v = big_ ? be32(p_ + at)
                 : uint32_t{p_[at]} | uint32_t{p_[at + 1]} << 8 | uint32_t{p_[at + 2]} << 16 |
                       uint32_t{p_[at + 3]} << 24;
        return true;
    }
    bool first_ifd(uint32_t &at) const { return u32(4, at); }

    // One IFD entry: its tag, type, count and the offset of its value (in
    // the entry itself when it fits in four bytes).
    struct Entry {
        uint32_t tag, type, count;
        uint64_t value;
    };
    // The entries of the IFD at `at` and the offset of the next IFD (0 when
    // there is none); false when the IFD does not fit in the segment.
    bool ifd(uint64_t at, std::vector<Entry> &entries, uint32_t &next) const {
        uint32_t count = 0;
        if (!u16(at, count)) return false;
        if ((n_ - at - 2) / 12 < count) return false;
        entries.clear();
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t e = at + 2 + 12 * uint64_t{i};
            Entry entry{};
            uint32_t offset = 0;
            u16(e, entry.tag);
            u16(e + 2, entry.type);
            u32(e + 4, entry.count);
            u32(e + 8, offset);
            const uint64_t bytes = uint64_t{entry.count} * type_size(entry.type);
            entry.value = bytes <= 4 ? e + 8 : offset;
            entries.push_back(entry);
        }
        next = 0;
        u32(at + 2 + 12 * uint64_t{count}, next);
        return true;
    }
    // An integer value (SHORT or LONG, one of them).
    bool number(const Entry &e, uint32_t &v) const {
        if (e.count != 1) return false;
        if (e.type == 3) return u16(e.value, v);
        if (e.type == 4) return u32(e.value, v);
        return false;
    }
    // True when `size` bytes from `at` lie inside the segment.
    bool holds(uint64_t at, uint64_t size) const { return at <= n_ && n_ - at >= size; }

private:
    static uint64_t type_size(uint32_t type) {
        switch (type) {
        case 3: return 2;
        case 4: case 9: return 4;
        case 5: case 10: return 8;
        default: return 1;
        }
    }
    const uint8_t *p_ = nullptr;
    size_t n_ = 0;
    bool big_ = false;
    size_t file_offset_ = 0;
};

constexpr uint32_t kTagNumberOfImages = 0xb001, kTagMpEntry = 0xb002, kTagIndividualNum = 0xb101;

// The individual image number in the MP Attribute IFD at `at`, or 0.
uint32_t individual_number(const MpHeader &h, uint64_t at) {
    std::vector<MpHeader::Entry> entries;
    uint32_t next = 0, v = 0;
    if (at == 0 || !h.ifd(at, entries, next)) return 0;
    for (const auto &e : entries)
        if (e.tag == kTagIndividualNum && h.number(e, v)) return v;
    return 0;
}

// The individual image number in the MPF segment of the image at [start, end).
uint32_t individual_number_of_image(const std::vector<uint8_t> &b, size_t start, size_t end) {
    const auto segments = header_segments(b, start, end);
    const auto mpf = find_segment(b, segments, kApp2, kMpfId, sizeof kMpfId);
    MpHeader h;
    uint32_t first = 0;
    if (!mpf || !h.open(b, *mpf) || !h.first_ifd(first)) return 0;
    return individual_number(h, first);
}

std::string type_name(uint32_t attribute) {
    switch (attribute & 0xffffff) {
    case mp_type::baseline_primary: return "a baseline MP primary image";
    case mp_type::large_thumbnail_vga: return "a large thumbnail (VGA)";
    case mp_type::large_thumbnail_hd: return "a large thumbnail (full HD)";
    case mp_type::panorama: return "a panorama frame";
    case mp_type::disparity: return "a disparity image";
    case mp_type::multi_angle: return "a multi-angle image";
    case 0: return "an image of undefined type";
    default: break;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%06x", attribute & 0xffffff);
    return std::string("an image of MP type ") + hex;
}

StereoPhoto parse_mpo(const std::vector<uint8_t> &b, const std::string &name) {
    const auto segments = header_segments(b, 0, b.size());
    const auto mpf = find_segment(b, segments, kApp2, kMpfId, sizeof kMpfId);
    if (!mpf) {
        // A header cut short hides its segments: say so first.
        decode_image(b, name);
        no_pair(name, "holds one image (it has no MPF index of images), not a stereo pair");
    }
    MpHeader h;
    uint32_t first = 0;
    if (!h.open(b, *mpf) || !h.first_ifd(first)) malformed(name, "MPF segment without a valid MP header");
    std::vector<MpHeader::Entry> index;
    uint32_t next = 0;
    if (!h.ifd(first, index, next)) malformed(name, "MP index IFD outside its MPF segment");

    uint32_t declared = 0;
    bool has_declared = false;
    const MpHeader::Entry *list = nullptr;
    for (const auto &e : index) {
        if (e.tag == kTagNumberOfImages) has_declared = h.number(e, declared);
        if (e.tag == kTagMpEntry) list = &e;
    }
    if (!list) malformed(name, "MP index without MP entries");
    if (!h.holds(list->value, list->count)) malformed(name, "MP entries outside their MPF segment");
    uint32_t count = list->count / 16;
    if (has_declared) count = std::min(count, declared);

    StereoPhoto photo;
    photo.kind = StereoPhotoKind::mpo;
    photo.images = count;
    if (count < 2) no_pair(name, "holds one image, not a stereo pair");

    struct View {
        uint32_t entry, number;
        size_t offset, size;
    };
    std::vector<View> views;
    std::string types;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = list->value + 16 * uint64_t{i};
        uint32_t attribute = 0, size = 0, offset = 0;
        h.u32(at, attribute);
        h.u32(at + 4, size);
        h.u32(at + 8, offset);
        // A message names seven at the most.
        if (count <= 7 || i < 6) {
            types += (i == 0 ? "" : i + 1 == count ? " and " : ", ") + type_name(attribute);
        } else if (i == 6) {
            types += ", ...";
        }
        // Only JPEG disparity images are views (image data format 0).
        if ((attribute & 0xffffff) != mp_type::disparity || ((attribute >> 24) & 7) != 0) continue;
        // The first image is the file's own JPEG stream; the others lie at
        // their offsets from the MP header.
        const uint64_t start = i == 0 ? 0 : uint64_t{h.file_offset()} + offset;
        const std::string which = "MP image " + std::to_string(i + 1);
        if (i > 0 && offset == 0) malformed(name, which + " has no offset");
        if (size == 0) malformed(name, which + " has no bytes");
        if (start > b.size() || b.size() - start < size)
            malformed(name, which + " reaches past the end of the file (" + std::to_string(start) + " + " +
                                std::to_string(size) + " bytes of " + std::to_string(b.size()) +
                                "): the file is cut short or its MP entries are wrong");
        if (!is_jpeg(&b[start], size)) malformed(name, which + " at byte " + std::to_string(start) + " is not a JPEG");
        const uint32_t number = i == 0 ? individual_number(h, next)
                                       : individual_number_of_image(b, static_cast<size_t>(start), start + size);
        views.push_back({i + 1, number, static_cast<size_t>(start), size});
    }
    photo.views = static_cast<uint32_t>(views.size());
    if (views.size() < 2)
        no_pair(name, "holds no stereo pair: its " + std::to_string(count) + " images are " + types +
                          " (a stereo MPO holds two disparity images)");
    // Disparity images are numbered from the leftmost viewpoint; without
    // numbers (or with numbers that repeat) the entries' order is the
    // viewpoints' order.
    std::vector<uint32_t> numbers;
    for (const View &v : views) numbers.push_back(v.number);
    std::sort(numbers.begin(), numbers.end());
    photo.numbered = numbers.front() > 0 && std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end();
    if (photo.numbered)
        std::stable_sort(views.begin(), views.end(), [](const View &x, const View &y) { return x.number < y.number; });
    photo.left = {views[0].offset, views[0].size, views[0].entry};
    photo.right = {views[1].offset, views[1].size, views[1].entry};
    return photo;
}

StereoPhoto parse_jps(const std::vector<uint8_t> &b, const std::string &name) {
    StereoPhoto photo;
    photo.kind = StereoPhotoKind::jps;
    const auto segments = header_segments(b, 0, b.size());
    const auto jps = find_segment(b, segments, kApp3, kJpsId, sizeof kJpsId);
    if (!jps) return photo; // side by side, cross-eyed
    photo.descriptor = true;
    const uint8_t *p = &b[jps->payload];
    if (jps->size < 10 || be16(p + 8) < 4 || jps->size < 14)
        malformed(name, "JPS marker without its descriptor (give --layout to read the frame)");
    const uint32_t d = be32(p + 10);
    const uint32_t type = d & 0xff, layout = (d >> 8) & 0xff, flags = (d >> 16) & 0xff;
    if (type == 0) no_pair(name, "a mono JPS holds one view, not a stereo pair");
    if (type != 1) malformed(name, "JPS descriptor of unknown media type " + std::to_string(type));
    const bool half_height = flags & 1, half_width = flags & 2;
    photo.right_first = !(flags & 4);
    switch (layout) {
    case 2: photo.layout = half_width ? Layout::sbs_half : Layout::sbs; break;
    case 3: photo.layout = half_height ? Layout::tb_half : Layout::tb; break;
    case 1: no_pair(name, "a JPS of interleaved views, which the tool does not read (give --layout if the "
                          "frame holds them side by side or over-under)");
    case 4: no_pair(name, "an anaglyph JPS: its views cannot be separated");
    default: malformed(name, "JPS descriptor of unknown layout " + std::to_string(layout));
    }
    return photo;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool ends_with(const std::string &s, const char *tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && lower(s.substr(s.size() - n)) == tail;
}

} // namespace

bool has_stereo_photo_name(const std::string &name) { return ends_with(name, ".mpo") || ends_with(name, ".jps"); }

StereoPhotoKind stereo_photo_kind(const std::vector<uint8_t> &b, const std::string &name) {
    if (!is_jpeg(b.data(), b.size())) return StereoPhotoKind::none;
    const auto segments = header_segments(b, 0, b.size());
    if (find_segment(b, segments, kApp3, kJpsId, sizeof kJpsId) || ends_with(name, ".jps"))
        return StereoPhotoKind::jps;
    if (find_segment(b, segments, kApp2, kMpfId, sizeof kMpfId) || ends_with(name, ".mpo"))
        return StereoPhotoKind::mpo;
    return StereoPhotoKind::none;
}

StereoPhoto parse_stereo_photo(const std::vector<uint8_t> &b, const std::string &name) {
    switch (stereo_photo_kind(b, name)) {
    case StereoPhotoKind::mpo: return parse_mpo(b, name);
    case StereoPhotoKind::jps: return parse_jps(b, name);
    case StereoPhotoKind::none: break;
    }
    if (!is_jpeg(b.data(), b.size())) malformed(name, "a stereo photo (MPO or JPS) must be a JPEG");
    no_pair(name, "a JPEG without an MPF index or a JPS marker holds one image, not a stereo pair");
}

bool is_stereo_mpo(const std::vector<uint8_t> &b) {
    if (stereo_photo_kind(b, "") != StereoPhotoKind::mpo) return false;
    try {
        return parse_mpo(b, "").views >= 2;
    } catch (const Error &) {
        return false;
    }
}

void decode_stereo_photo(const std::vector<uint8_t> &b, const std::string &name, StereoPair &pair) {
    const StereoPhoto photo = parse_stereo_photo(b, name);
    if (photo.kind == StereoPhotoKind::jps) {
        Gray first, second;
        split_views(decode_image(b, name), photo.layout, first, second, name);
        const auto halves = view_names(photo.layout);
        pair.left = std::move(photo.right_first ? second : first);
        pair.right = std::move(photo.right_first ? first : second);
        pair.left_name = name + " (" + (photo.right_first ? halves.second : halves.first) + ")";
        pair.right_name = name + " (" + (photo.right_first ? halves.first : halves.second) + ")";
        return;
    }
    auto view = [&](const StereoPhoto::Image &image, std::string &view_name) {
        view_name = name + " (image " + std::to_string(image.entry) + ")";
        const auto from = b.begin() + static_cast<std::ptrdiff_t>(image.offset);
        return decode_image(std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(image.size)), view_name);
    };
    pair.left = view(photo.left, pair.left_name);
    pair.right = view(photo.right, pair.right_name);
    check_same_size(pair);
}

void read_stereo_photo(const std::string &path, StereoPair &pair) {
    decode_stereo_photo(read_image_bytes(path), path, pair);
}

Gray read_layout_frame(const std::string &path, Layout layout) {
    const std::vector<uint8_t> bytes = read_image_bytes(path);
    if (is_stereo_mpo(bytes))
        throw Error(Exit::usage, path + ": an MPO holds its views as two images: " +
                                     (layout == Layout::separate
                                          ? std::string("give it alone, not as one view of a pair")
                                          : "give it without --layout " + std::string(layout_name(layout))));
    return decode_image(bytes, path);
}

bool looks_like_stereo_photo(const std::string &path) {
    if (has_stereo_photo_name(path)) return true;
    // A JPEG's first bytes first: a video or anything else large is not read.
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st {};
        uint8_t head[3] = {};
        const bool jpeg = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, head, 3) == 3 && is_jpeg(head, 3);
        ::close(fd);
        if (!jpeg) return false;
    }
    try {
        return stereo_photo_kind(read_image_bytes(path), path) != StereoPhotoKind::none;
    } catch (const Error &) {
        return false;
    }
}

} // namespace parvex::cli
