/*
 * Turns a folder of numbered images or a raw byte stream into left/right pairs handed out one at a
 * time through next(), and cuts frames that hold both views. A folder is listed, paired and sorted
 * in full before its first image is decoded, while a raw stream is consumed frame by frame with
 * its position kept in the FILE. Frames that hold both views go through split_views, where the
 * half layouts are stretched back to full size. The text parsers at the end check layout names,
 * number lists and sizes, and bad input is reported by throwing Error with an exit code.
 */
#include "input/frames.h"
#include "input/gray_mat.h"
#include "input/stereo_photo.h"

#include "report/errors.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

namespace parvex::cli {

namespace fs = std::filesystem;

void check_same_size(const StereoPair &p) {
    // The folder source needs this for views from two files; halves cut from one frame are equal
    // by construction.
    if (p.left.width != p.right.width || p.left.height != p.right.height)
        throw Error(Exit::size_mismatch, p.left_name + " is " + std::to_string(p.left.width) + " x " +
                                             std::to_string(p.left.height) + " but " + p.right_name + " is " +
                                             std::to_string(p.right.width) + " x " + std::to_string(p.right.height));
}

namespace {

std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // above 127 become where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool is_image_name(const std::string &name) {
    // Judges by the text after the last dot, in any case: "left_01.PNG" passes, a name without a
    // dot does not. The content is not looked at.
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    const std::string ext = lower(name.substr(dot + 1));
    return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "pgm" || ext == "ppm" || ext == "mpo" ||
           ext == "jps";
}

// The last run of digits in a name, or -1.
long long last_number(const std::string &name) {
    // Each run of digits overwrites the one before, so "left_007_v2.png" gives 2, not 7. Digits in
    // the extension would count too. Since a run is never negative, -1 can only mean that there
    // was none.
    long long value = -1;
    for (size_t i = 0; i < name.size();) {
        if (std::isdigit(static_cast<unsigned char>(name[i]))) {
            size_t j = i;
            while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) ++j;
            // At most 17 digits are converted, which always fits a long long, so stoll cannot
            // throw on a very long run; digits after the 17th are ignored for the order.
            value = std::stoll(name.substr(i, std::min<size_t>(j - i, 17)));
            i = j;
        } else {
            ++i;
        }
    }
    return value;
}


// A squeezed run of `n` samples, `step` bytes apart, stretched to 2n samples
// `out_step` apart (see Layout).
void stretch(const uint8_t *in, size_t step, size_t n, uint8_t *out, size_t out_step) {
    // Example: the samples 10, 20 become 10, 13, 18, 20; the second is (3 * 10 + 20 + 2) >> 2 =
    // 13. The largest sum is 4 * 255 + 2 = 1022, which shifts down to 255, so the cast never
    // wraps.
    for (size_t i = 0; i < n; ++i) {
        const unsigned c = 3u * in[i * step];
        // At either end the missing neighbour is the sample itself, so no read leaves the run,
        // even when n is 1.
        const unsigned before = in[(i == 0 ? 0 : i - 1) * step];
        const unsigned after = in[(i + 1 == n ? i : i + 1) * step];
        out[2 * i * out_step] = static_cast<uint8_t>((c + before + 2) >> 2);
        out[(2 * i + 1) * out_step] = static_cast<uint8_t>((c + after + 2) >> 2);
    }
}

// A view of `half` squeezed to half its width (or height) stretched back.
cv::Mat stretched(const cv::Mat &half, bool horizontal) {
    const int ch = half.channels();
    cv::Mat out(horizontal ? half.rows : 2 * half.rows, horizontal ? 2 * half.cols : half.cols, half.type());
    if (horizontal) {
        // Channels are interleaved, so each is stretched as its own run, starting at byte c and
        // stepping by ch; mixing them would blend blue into green.
        for (int y = 0; y < half.rows; ++y)
            for (int c = 0; c < ch; ++c)
                stretch(half.ptr<uint8_t>(y) + c, static_cast<size_t>(ch), static_cast<size_t>(half.cols),
                        out.ptr<uint8_t>(y) + c, static_cast<size_t>(ch));
    } else {
        // Going down, the same channel of the next row lies at the same byte offset, so every byte
        // column is one run and channels need no loop of their own. The distance between rows
        // comes from step[0], as a view into a larger matrix can have rows further apart than
        // row_bytes.
        const size_t row_bytes = static_cast<size_t>(half.cols) * static_cast<size_t>(ch);
        for (size_t i = 0; i < row_bytes; ++i)
            stretch(half.ptr<uint8_t>(0) + i, half.step[0], static_cast<size_t>(half.rows), out.ptr<uint8_t>(0) + i,
                    out.step[0]);
    }
    return out;
}

class Folder final : public StereoSource {
public:
    Folder(std::vector<std::pair<std::string, std::string>> pairs, Layout layout)
        : pairs_(std::move(pairs)), layout_(layout) {}
    bool next(StereoPair &pair) override {
        if (index_ >= pairs_.size()) return false;
        // The index moves on before anything is read, so a pair whose reading throws is not tried
        // again by a later call, and the value stored in pair.index counts from 1.
        const auto &[a, b] = pairs_[index_++];
        pair.index = index_;
        if (layout_ != Layout::separate) {
            split_views(read_layout_frame(a, layout_), layout_, pair.left, pair.right, a);
            pair.left_name = pair.right_name = a;
        } else if (a == b) {
            // Equal names are how folder_pairs marks a stereo photo in the separate layout. A
            // left/right pair can never look like this, because its partner name has "left"
            // replaced.
            read_stereo_photo(a, pair);
        } else {
            pair.left = read_layout_frame(a, Layout::separate);
            pair.right = read_layout_frame(b, Layout::separate);
            pair.left_name = a;
            pair.right_name = b;
            check_same_size(pair);
        }
        return true;
    }
    // Counts all pairs in the folder, not those still to come.
    size_t size_hint() const override { return pairs_.size(); }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    Layout layout_;
    size_t index_ = 0;
};

class Raw final : public StereoSource {
public:
    // w and h are the size of one stored frame: for 640 x 480, the separate layout reads 614400
    // bytes per pair and the others 307200. The multiplication is done in size_t to keep it from
    // wrapping at 32 bits.
    Raw(std::FILE *f, std::string name, uint32_t w, uint32_t h, Layout layout)
        : f_(f), name_(std::move(name)), w_(w), h_(h), layout_(layout),
          frame_bytes_(static_cast<size_t>(w) * h * (layout == Layout::separate ? 2 : 1)) {}
    bool next(StereoPair &pair) override {
        Gray &left = pair.left, &right = pair.right;
        ++frame_;
        // The frame's memory grows with the bytes that arrive, so that a
        // stream that ends early, or holds nothing, never costs a whole frame.
        constexpr size_t kChunk = size_t{1} << 20;
        size_t got = 0;
        while (got < frame_bytes_) {
            const size_t want = std::min(frame_bytes_ - got, kChunk);
            // Grows only while the first frame arrives; later frames overwrite the same buffer. It
            // never exceeds frame_bytes_, so after a complete read its size is exactly one frame,
            // which the copies below rely on.
            if (buf_.size() < got + want) buf_.resize(got + want);
            const size_t n = std::fread(buf_.data() + got, 1, want, f_);
            got += n;
            // A short fread means end of stream or an error; the checks below tell them apart.
            if (n < want) break;
        }
        // Must come before the tests on got, or a failed read would pass for the normal end of the
        // stream.
        if (std::ferror(f_)) throw Error(Exit::unreadable, name_ + ": read error");
        if (got == 0 && frame_ == 1)
            throw Error(Exit::unreadable,
                        name_ == "standard input" ? "no frame on standard input" : name_ + ": no frame in the file");
        // Ending exactly between two frames is the normal end; any partial frame is an error.
        if (got == 0) return false;
        if (got != frame_bytes_)
            throw Error(Exit::truncated_stream, name_ + ": stream ends inside frame " + std::to_string(frame_) +
                                                    " (" + std::to_string(got) + " of " +
                                                    std::to_string(frame_bytes_) + " bytes)");
        if (layout_ != Layout::separate) {
            Gray whole(w_, h_);
            std::copy(buf_.begin(), buf_.end(), whole.pixels.begin());
            split_views(whole, layout_, left, right, name_);
        } else {
            const size_t n = static_cast<size_t>(w_) * h_;
            left = Gray(w_, h_);
            right = Gray(w_, h_);
            std::copy(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(n), left.pixels.begin());
            std::copy(buf_.begin() + static_cast<ptrdiff_t>(n), buf_.end(), right.pixels.begin());
        }
        pair.index = frame_;
        pair.left_name = pair.right_name = name_;
        return true;
    }

private:
    std::FILE *f_;
    std::string name_;
    uint32_t w_, h_;
    Layout layout_;
    size_t frame_bytes_;
    std::vector<uint8_t> buf_; // grows to one frame as its bytes arrive
    uint64_t frame_ = 0;
};

} // namespace

std::vector<std::pair<std::string, std::string>> folder_pairs(const std::string &dir, bool sbs) {
    std::error_code ec;
    // With ec given, a path that is missing or cannot be examined also yields false and gets this
    // message.
    if (!fs::is_directory(dir, ec)) throw Error(Exit::unreadable, dir + ": not a folder");
    std::vector<std::string> names;
    // The ec forms report failure instead of throwing. A failed step ends the loop, and the check
    // after it keeps a listing cut short from passing as complete.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) names.push_back(it->path().filename().string());
    if (ec) throw Error(Exit::unreadable, dir + ": cannot list: " + ec.message());

    struct Entry {
        long long number;
        std::string a, b;
    };
    std::vector<Entry> entries;
    for (const auto &name : names) {
        if (!is_image_name(name) || last_number(name) < 0) continue;
        // Tested before the search for "left", so a stereo photo with that word in its name needs
        // no partner.
        if (sbs || has_stereo_photo_name(name)) {
            entries.push_back({last_number(name), name, name});
            continue;
        }
        // Lowering keeps the length, so the position found also holds in the original name. Only
        // the first "left" is replaced.
        const size_t pos = lower(name).find("left");
        // Right views are skipped here too, so one without a left view raises no error, unlike the
        // reverse.
        if (pos == std::string::npos) continue;
        std::string partner = name;
        const std::string word = name.substr(pos, 4);
        // The replacement follows the case of the word: "LEFT_01.png" looks for "RIGHT_01.png".
        // Other mixtures, such as "lEFT", look for lower case "right", and the partner must then
        // match exactly.
        const std::string repl = word == "LEFT" ? "RIGHT" : word == "Left" ? "Right" : "right";
        partner.replace(pos, 4, repl);
        if (std::find(names.begin(), names.end(), partner) == names.end())
            throw Error(Exit::unreadable, (fs::path(dir) / name).string() + ": no matching right view " + partner);
        entries.push_back({last_number(name), name, partner});
    }
    if (entries.empty()) {
        // Numbered images without left/right in their names most likely hold
        // both views each: say how to read them.
        const bool numbered = std::any_of(names.begin(), names.end(), [](const std::string &n) {
            return is_image_name(n) && last_number(n) >= 0;
        });
        throw Error(Exit::unreadable, dir + (sbs        ? ": no numbered image files"
                                             : numbered ? ": no numbered left/right image pairs (for numbered images "
                                                          "that each hold both views, give --layout)"
                                                        : ": no numbered left/right image pairs"));
    }
    // Comparing numbers puts 9 before 10, which sorting by name would not. Equal numbers fall back
    // to the name, because directory order is unspecified.
    std::sort(entries.begin(), entries.end(), [](const Entry &x, const Entry &y) {
        return x.number != y.number ? x.number < y.number : x.a < y.a;
    });
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &e : entries) out.emplace_back((fs::path(dir) / e.a).string(), (fs::path(dir) / e.b).string());
    return out;
}

std::unique_ptr<StereoSource> folder_source(const std::string &dir, Layout layout) {
    // The folder is listed here, so a missing partner is reported before any image is read.
    return std::make_unique<Folder>(folder_pairs(dir, layout != Layout::separate), layout);
}

std::unique_ptr<StereoSource> raw_source(std::FILE *stream, const std::string &name, uint32_t w, uint32_t h,
                                        Layout layout) {
    const bool across = layout == Layout::sbs || layout == Layout::sbs_half;
    const bool down = layout == Layout::tb || layout == Layout::tb_half;
    // Checked before reading starts, so a width such as 1281 with sbs fails here rather than after
    // a whole frame has been read.
    if ((across && w % 2 != 0) || (down && h % 2 != 0))
        throw Error(Exit::size_mismatch, "--raw " + std::to_string(w) + "x" + std::to_string(h) + " --layout " +
                                             layout_name(layout) + " needs an even " +
                                             (across ? "width" : "height"));
    return std::make_unique<Raw>(stream, name, w, h, layout);
}

Layout parse_layout(const std::string &text) {
    // Compares against layout_name, so the spellings must change there; "separate" is deliberately
    // not in the list and is refused.
    for (Layout l : {Layout::sbs, Layout::sbs_half, Layout::tb, Layout::tb_half})
        if (text == layout_name(l)) return l;
    throw Error(Exit::usage, "--layout \"" + text + "\": expected sbs, sbs-half, tb or tb-half");
}

const char *layout_name(Layout layout) {
    switch (layout) {
    case Layout::separate: return "separate";
    case Layout::sbs: return "sbs";
    case Layout::sbs_half: return "sbs-half";
    case Layout::tb: return "tb";
    case Layout::tb_half: return "tb-half";
    }
    // Reached only by a value outside the enum.
    return "separate";
}

std::pair<std::string, std::string> view_names(Layout layout) {
    switch (layout) {
    case Layout::sbs: return {"left half", "right half"};
    case Layout::sbs_half: return {"left half, stretched", "right half, stretched"};
    case Layout::tb: return {"top half", "bottom half"};
    case Layout::tb_half: return {"top half, stretched", "bottom half, stretched"};
    case Layout::separate: break;
    }
    return {"left", "right"};
}

const char *layout_help() {
    return "sbs (side by side, left view on the left), tb (top-bottom, left view on "
           "top), or sbs-half / tb-half (each view squeezed to half the width / height, stretched back by linear "
           "interpolation)";
}

void split_views(const cv::Mat &frame, Layout layout, cv::Mat &left, cv::Mat &right, const std::string &name) {
    const bool across = layout == Layout::sbs || layout == Layout::sbs_half;
    if (layout == Layout::separate || frame.depth() != CV_8U)
        throw Error(Exit::internal, name + ": no layout of two views to split");
    // Zero is even, so the test for less than 2 is what refuses an empty frame.
    if (across && (frame.cols % 2 != 0 || frame.cols < 2))
        throw Error(Exit::size_mismatch, name + ": a side-by-side frame needs an even width, not " +
                                             std::to_string(frame.cols));
    // With `separate` refused above, not across can only mean top-bottom.
    if (!across && (frame.rows % 2 != 0 || frame.rows < 2))
        throw Error(Exit::size_mismatch, name + ": a top-bottom frame needs an even height, not " +
                                             std::to_string(frame.rows));
    const cv::Rect first = across ? cv::Rect(0, 0, frame.cols / 2, frame.rows) : cv::Rect(0, 0, frame.cols, frame.rows / 2);
    const cv::Rect second = across ? cv::Rect(frame.cols / 2, 0, frame.cols / 2, frame.rows)
                                   : cv::Rect(0, frame.rows / 2, frame.cols, frame.rows / 2);
    if (layout == Layout::sbs || layout == Layout::tb) {
        // frame(first) is only a header over the frame's pixels; without clone the views would
        // share its memory and change or expire with it.
        left = frame(first).clone();
        right = frame(second).clone();
    } else {
        // Each view returns to the frame's full size: a 1280 x 720 sbs_half frame gives two halves
        // 640 wide, each stretched to 1280 x 720.
        left = stretched(frame(first), across);
        right = stretched(frame(second), across);
    }
}

void split_views(const Gray &frame, Layout layout, Gray &left, Gray &right, const std::string &name) {
    const cv::Mat whole = mat_view(frame);
    cv::Mat l, r;
    // Splits into local matrices first, so an Error leaves left and right as they were.
    split_views(whole, layout, l, r, name);
    for (auto [mat, gray] : {std::pair<cv::Mat *, Gray *>{&l, &left}, {&r, &right}}) {
        *gray = Gray(static_cast<uint32_t>(mat->cols), static_cast<uint32_t>(mat->rows));
        // Copied row by row, since matrix rows may be padded while Gray rows follow each other
        // directly.
        for (int y = 0; y < mat->rows; ++y)
            std::memcpy(gray->pixels.data() + static_cast<size_t>(y) * gray->width, mat->ptr<uint8_t>(y), gray->width);
    }
}

bool parse_numbers(const std::string &text, char separator, size_t count, std::vector<uint32_t> &out) {
    out.clear();
    size_t i = 0;
    while (true) {
        while (i < text.size() && text[i] == ' ') ++i;
        size_t digits = 0;
        uint64_t v = 0;
        // Reads up to ten digits, one more than allowed, so that a number too long is noticed
        // below while v stays far from overflow. Nine digits give at most 999999999, which fits
        // uint32_t.
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 10) {
            v = v * 10 + static_cast<uint64_t>(text[i] - '0');
            ++i;
            ++digits;
        }
        // Also refuses empty text and a trailing separator, as both leave a number without digits.
        if (digits == 0 || digits > 9) return false;
        out.push_back(static_cast<uint32_t>(v));
        while (i < text.size() && text[i] == ' ') ++i;
        if (i == text.size()) break;
        if (text[i] != separator) return false;
        ++i;
    }
    // On a wrong count, out still holds the numbers that were read.
    return out.size() == count;
}

void parse_size(const std::string &text, uint32_t &width, uint32_t &height, const char *option) {
    std::vector<uint32_t> m;
    const std::string lowered = lower(text);
    // Lowering admits "1280X720". Spaces are refused first because parse_numbers would accept
    // them.
    if (text.find(' ') != std::string::npos || !parse_numbers(lowered, 'x', 2, m)) throw Error(Exit::usage, std::string(option) + " \"" + text + "\": expected WIDTHxHEIGHT, e.g. 1280x720");
    const unsigned long w = m[0], h = m[1];
    if (w < 1 || h < 1 || w > 65535 || h > 65535)
        throw Error(Exit::out_of_range, std::string(option) + " " + text + ": width and height must be 1 .. 65535");
    // Both sides can be in range and the product still too large: 40000 x 30000 is 1.2 billion.
    // The product is taken in 64 bits.
    if (uint64_t{w} * h > kMaxFramePixels)
        throw Error(Exit::out_of_range, std::string(option) + " " + text + ": more than 2^30 pixels");
    // Written only after every check, so the caller's values survive a throw.
    width = static_cast<uint32_t>(w);
    height = static_cast<uint32_t>(h);
}

} // namespace parvex::cli
