/*
 * Delivers stereo pairs one at a time from numbered image files or from a raw byte stream, and
 * parses the sizes and number lists typed as options. folder_pairs lists, matches and sorts the
 * files up front, so a missing partner is reported before any image is decoded; Folder then reads
 * the files as next is called. Raw instead reads one fixed-size block per call and learns of the
 * end only from the stream. Both hand side-by-side frames to split_side_by_side.
 */
#include "frames.h"

#include "errors.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace parvex::cli {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative char values. The
    // length never changes, so a position found in the lowered copy also fits the original.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool is_image_name(const std::string &name) {
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    const std::string ext = lower(name.substr(dot + 1));
    return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "pgm" || ext == "ppm";
}

// The last run of digits in a name, or -1.
long long last_number(const std::string &name) {
    long long value = -1;
    for (size_t i = 0; i < name.size();) {
        if (std::isdigit(static_cast<unsigned char>(name[i]))) {
            size_t j = i;
            while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) ++j;
            // Later runs overwrite earlier ones: "cam2_left_0013.png" gives 2 and then 13. Cutting
            // a run to its first 17 digits keeps std::stoll from overflowing.
            value = std::stoll(name.substr(i, std::min<size_t>(j - i, 17)));
            i = j;
        } else {
            ++i;
        }
    }
    return value;
}


// Walks a prepared list of paths. In side-by-side mode both names of an entry are the same file
// and only the first is read.
class Folder final : public FrameSource {
public:
    Folder(std::vector<std::pair<std::string, std::string>> pairs, bool sbs) : pairs_(std::move(pairs)), sbs_(sbs) {}
    bool next(Gray &left, Gray &right) override {
        if (index_ >= pairs_.size()) return false;
        // The index moves on before the files are read, so a pair that throws is not tried again
        // by a later call.
        const auto &[a, b] = pairs_[index_++];
        if (sbs_) {
            split_side_by_side(read_image(a), left, right, a);
        } else {
            left = read_image(a);
            right = read_image(b);
            if (left.width != right.width || left.height != right.height)
                throw Error(Exit::size_mismatch, a + " is " + std::to_string(left.width) + " x " +
                                                     std::to_string(left.height) + " but " + b + " is " +
                                                     std::to_string(right.width) + " x " +
                                                     std::to_string(right.height));
        }
        return true;
    }
    size_t size_hint() const override { return pairs_.size(); }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    bool sbs_;
    size_t index_ = 0;
};

// Cuts a stream into frames of fixed size. The FILE is borrowed: it must outlive this object,
// which does not close it.
class Raw final : public FrameSource {
public:
    Raw(std::FILE *f, std::string name, uint32_t w, uint32_t h, bool sbs)
        : f_(f), name_(std::move(name)), w_(w), h_(h), sbs_(sbs), buf_(static_cast<size_t>(w) * h * (sbs ? 1 : 2)) {}
    bool next(Gray &left, Gray &right) override {
        const size_t got = std::fread(buf_.data(), 1, buf_.size(), f_);
        // Counted before the checks, so error messages number frames from 1.
        ++frame_;
        // Only an end of file right at a frame boundary ends the input normally; no bytes with a
        // read error falls through to the throw below.
        if (got == 0 && std::feof(f_)) return false;
        if (got != buf_.size()) {
            if (std::ferror(f_)) throw Error(Exit::unreadable, name_ + ": read error");
            throw Error(Exit::truncated_stream, name_ + ": stream ends inside frame " + std::to_string(frame_) +
                                                    " (" + std::to_string(got) + " of " +
                                                    std::to_string(buf_.size()) + " bytes)");
        }
        if (sbs_) {
            Gray whole(w_, h_);
            std::copy(buf_.begin(), buf_.end(), whole.pixels.begin());
            split_side_by_side(whole, left, right, name_);
        } else {
            const size_t n = static_cast<size_t>(w_) * h_;
            left = Gray(w_, h_);
            right = Gray(w_, h_);
            std::copy(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(n), left.pixels.begin());
            std::copy(buf_.begin() + static_cast<ptrdiff_t>(n), buf_.end(), right.pixels.begin());
        }
        return true;
    }

private:
    std::FILE *f_;
    std::string name_;
    uint32_t w_, h_;
    bool sbs_;
    std::vector<uint8_t> buf_;
    uint64_t frame_ = 0;
};

} // namespace

std::vector<std::pair<std::string, std::string>> folder_pairs(const std::string &dir, bool sbs) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw Error(Exit::unreadable, dir + ": not a folder");
    // All names are gathered first, because a partner may be listed before or after its left view.
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) names.push_back(it->path().filename().string());
    if (ec) throw Error(Exit::unreadable, dir + ": cannot list: " + ec.message());

    struct Entry {
        long long number;
        std::string a, b;
    };
    std::vector<Entry> entries;
    for (const auto &name : names) {
        // Images without a number are skipped silently, as they have no place in the order.
        if (!is_image_name(name) || last_number(name) < 0) continue;
        if (sbs) {
            entries.push_back({last_number(name), name, name});
            continue;
        }
        const size_t pos = lower(name).find("left");
        // Right views drop out here; they enter only as the partner of a left one, so a right view
        // on its own is ignored.
        if (pos == std::string::npos) continue;
        std::string partner = name;
        const std::string word = name.substr(pos, 4);
        // The partner follows the case of the word found: "Left_07.png" looks for "Right_07.png".
        // Mixed forms such as "lEFT" look for "right".
        const std::string repl = word == "LEFT" ? "RIGHT" : word == "Left" ? "Right" : "right";
        partner.replace(pos, 4, repl);
        if (std::find(names.begin(), names.end(), partner) == names.end())
            throw Error(Exit::unreadable, (fs::path(dir) / name).string() + ": no matching right view " + partner);
        entries.push_back({last_number(name), name, partner});
    }
    if (entries.empty())
        throw Error(Exit::unreadable, dir + (sbs ? ": no numbered image files" : ": no numbered left/right image pairs"));
    // Comparing numbers puts 9 before 10 without zero padding; equal numbers fall back to the
    // name, so the order does not depend on the directory listing.
    std::sort(entries.begin(), entries.end(), [](const Entry &x, const Entry &y) {
        return x.number != y.number ? x.number < y.number : x.a < y.a;
    });
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &e : entries) out.emplace_back((fs::path(dir) / e.a).string(), (fs::path(dir) / e.b).string());
    return out;
}

std::unique_ptr<FrameSource> folder_source(const std::string &dir, bool sbs) {
    return std::make_unique<Folder>(folder_pairs(dir, sbs), sbs);
}

std::unique_ptr<FrameSource> raw_source(std::FILE *stream, const std::string &name, uint32_t w, uint32_t h, bool sbs) {
    // Checked here so that an odd width fails before anything is read from the stream.
    if (sbs && w % 2 != 0)
        throw Error(Exit::size_mismatch, "--raw " + std::to_string(w) + "x" + std::to_string(h) +
                                             " --sbs needs an even width");
    return std::make_unique<Raw>(stream, name, w, h, sbs);
}

bool parse_numbers(const std::string &text, char separator, size_t count, std::vector<uint32_t> &out) {
    out.clear();
    size_t i = 0;
    while (true) {
        while (i < text.size() && text[i] == ' ') ++i;
        size_t digits = 0;
        uint64_t v = 0;
        // A tenth digit is taken only to recognise a number that is too long; the 9 digits
        // allowed, at most 999999999, fit in uint32_t.
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 10) {
            v = v * 10 + static_cast<uint64_t>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 9) return false;
        out.push_back(static_cast<uint32_t>(v));
        while (i < text.size() && text[i] == ' ') ++i;
        if (i == text.size()) break;
        if (text[i] != separator) return false;
        // Past a separator another number must follow, so a trailing one, as in "3,4,", fails on
        // the next round with no digits. On failure out may hold the numbers read so far.
        ++i;
    }
    return out.size() == count;
}

void parse_size(const std::string &text, uint32_t &width, uint32_t &height, const char *option) {
    std::vector<uint32_t> m;
    const std::string lowered = lower(text);
    // Lowering lets "1280X720" pass. Spaces are refused here because parse_numbers would accept
    // them.
    if (text.find(' ') != std::string::npos || !parse_numbers(lowered, 'x', 2, m)) throw Error(Exit::usage, std::string(option) + " \"" + text + "\": expected WIDTHxHEIGHT, e.g. 1280x720");
    const unsigned long w = m[0], h = m[1];
    if (w < 1 || h < 1 || w > 65535 || h > 65535)
        throw Error(Exit::out_of_range, std::string(option) + " " + text + ": width and height must be 1 .. 65535");
    // Both sides can be in range and the product still too large: 40000 x 40000 is 1.6 billion
    // pixels. The 64-bit product cannot wrap.
    if (uint64_t{w} * h > kMaxFramePixels)
        throw Error(Exit::out_of_range, std::string(option) + " " + text + ": more than 2^30 pixels");
    // The outputs are written only after every check, so a throw leaves the caller's values alone.
    width = static_cast<uint32_t>(w);
    height = static_cast<uint32_t>(h);
}

} // namespace parvex::cli
