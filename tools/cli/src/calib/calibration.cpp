#include "calib/calibration.h"

#include "measure/library.h"
#include "report/errors.h"
#include "report/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace parvex::cli {

namespace {

[[noreturn]] void malformed(const std::string &file, const std::string &field, const std::string &what) {
    std::string msg = file + ": ";
    if (!field.empty()) msg += "field \"" + field + "\": ";
    throw Error(Exit::bad_calibration, msg + what);
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

} // namespace

std::string read_calibration_file(const std::string &path) {
    // Non-blocking, so that a FIFO without a writer is refused, not waited on.
    Fd f{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) throw Error(Exit::unreadable, path + ": cannot open: " + std::strerror(errno));
    struct stat st {};
    if (fstat(f.fd, &st) != 0) throw Error(Exit::unreadable, path + ": cannot read: " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw Error(Exit::unreadable, path + ": is a folder, not a calibration file");
    if (!S_ISREG(st.st_mode)) throw Error(Exit::unreadable, path + ": is not a regular file");
    const std::string too_big = "is larger than the " + std::to_string(kMaxCalibrationBytes >> 10) +
                                " KiB a calibration file may hold";
    if (static_cast<uint64_t>(st.st_size) > kMaxCalibrationBytes) malformed(path, "", too_big);
    // The file may grow after the check: read at most one byte past the bound.
    std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (bytes.size() > kMaxCalibrationBytes) malformed(path, "", too_big);
            bytes.resize(std::min(bytes.size() * 2, kMaxCalibrationBytes + 1));
        }
        const ssize_t n = read(f.fd, &bytes[have], bytes.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(Exit::unreadable, path + ": cannot read: " + std::strerror(errno));
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    bytes.resize(have);
    return bytes;
}

Mat3 mat_mul(const Mat3 &a, const Mat3 &b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    return r;
}

double mat_det(const Mat3 &m) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) + m[1] * (m[5] * m[6] - m[3] * m[8]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

bool mat_inverse(const Mat3 &m, Mat3 &out) {
    const double c00 = m[4] * m[8] - m[5] * m[7];
    const double c01 = m[5] * m[6] - m[3] * m[8];
    const double c02 = m[3] * m[7] - m[4] * m[6];
    const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    // Relative test: a determinant that vanishes against the size of the
    // entries means a degenerate matrix, whatever its units.
    double scale = 0;
    for (double v : m) scale = std::max(scale, std::fabs(v));
    if (!std::isfinite(det) || scale == 0 || std::fabs(det) <= 1e-12 * scale * scale * scale) return false;
    out = {c00 / det,
           (m[2] * m[7] - m[1] * m[8]) / det,
           (m[1] * m[5] - m[2] * m[4]) / det,
           c01 / det,
           (m[0] * m[8] - m[2] * m[6]) / det,
           (m[2] * m[3] - m[0] * m[5]) / det,
           c02 / det,
           (m[1] * m[6] - m[0] * m[7]) / det,
           (m[0] * m[4] - m[1] * m[3]) / det};
    return true;
}

bool homography_from_krt(const Mat3 &K1, const Mat3 &K2, const Mat3 &R, Mat3 &out) {
    Mat3 K1inv;
    if (!mat_inverse(K1, K1inv)) return false;
    out = mat_mul(mat_mul(K2, R), K1inv);
    return true;
}

namespace {

// A matrix found in a file, flattened, with its shape.
struct Found {
    std::string file;
    uint32_t rows = 0, cols = 0;
    std::vector<double> data;
};

// The members of one file that the calibration uses, by their tool names.
using Members = std::map<std::string, Found>;

// M1/M2 are OpenCV's names of the intrinsics.
std::string tool_name(const std::string &key) { return key == "M1" ? "K1" : key == "M2" ? "K2" : key; }

bool is_member(const std::string &name) {
    static const std::set<std::string> names = {"P1", "P2", "K1", "K2", "R", "T", "D1", "D2", "image_size"};
    return names.count(name) != 0;
}

void add_member(Members &all, const std::string &key, Found f) {
    const std::string name = tool_name(key);
    if (all.count(name)) malformed(f.file, key, "given twice");
    all[name] = std::move(f);
}

void check_matrix_shape(const std::string &file, const std::string &field, uint64_t rows, uint64_t cols,
                        size_t values) {
    if (rows < 1 || rows > 9999 || cols < 1 || cols > 9999)
        malformed(file, field, "\"rows\" and \"cols\" must be 1 .. 9999");
    if (values != rows * cols)
        malformed(file, field, "has " + std::to_string(values) + " values for " + std::to_string(rows) + " x " +
                                   std::to_string(cols));
}

double finite(double v, const std::string &file, const std::string &field) {
    if (!std::isfinite(v)) malformed(file, field, "holds a value that is not a finite number");
    return v;
}

// ---- JSON, with the strict JSON library --------------------------------------
//
// OpenCV's own JSON reader refuses valid JSON (exponents such as 1E5,
// \u escapes, null), so JSON, the tool's form and OpenCV's alike, is read
// with a strict JSON parser; its matrix objects are read here.

double json_number(const nlohmann::json &x, const std::string &file, const std::string &field) {
    if (!x.is_number()) malformed(file, field, "holds a value that is not a number");
    return finite(x.get<double>(), file, field);
}

Found from_json(const nlohmann::json &v, const std::string &file, const std::string &field) {
    Found f;
    f.file = file;
    if (v.is_object()) {
        const auto type = v.find("type_id");
        if (type == v.end() || *type != "opencv-matrix")
            malformed(file, field, "must be an array or an OpenCV matrix (\"type_id\": \"opencv-matrix\")");
        for (const char *k : {"rows", "cols", "dt", "data"})
            if (!v.contains(k)) malformed(file, field, "matrix needs rows, cols, dt and data");
        for (auto it = v.begin(); it != v.end(); ++it)
            if (it.key() != "type_id" && it.key() != "rows" && it.key() != "cols" && it.key() != "dt" &&
                it.key() != "data")
                malformed(file, field, "unknown matrix entry \"" + it.key() + "\"");
        const auto &rows = v["rows"], &cols = v["cols"], &data = v["data"];
        if (!rows.is_number_integer() || !cols.is_number_integer())
            malformed(file, field, "\"rows\" and \"cols\" must be whole numbers");
        if (v["dt"] != "d" && v["dt"] != "f") malformed(file, field, "\"dt\" must be d or f");
        if (!data.is_array()) malformed(file, field, "\"data\" must be an array");
        const int64_t r = rows.get<int64_t>(), c = cols.get<int64_t>();
        if (r < 1 || c < 1) malformed(file, field, "\"rows\" and \"cols\" must be 1 .. 9999");
        check_matrix_shape(file, field, static_cast<uint64_t>(r), static_cast<uint64_t>(c), data.size());
        f.rows = static_cast<uint32_t>(r);
        f.cols = static_cast<uint32_t>(c);
        for (const auto &x : data) f.data.push_back(json_number(x, file, field));
        return f;
    }
    if (!v.is_array() || v.empty()) malformed(file, field, "must be a non-empty array");
    if (v[0].is_array()) {
        f.rows = static_cast<uint32_t>(v.size());
        f.cols = static_cast<uint32_t>(v[0].size());
        for (const auto &row : v) {
            if (!row.is_array() || row.size() != f.cols) malformed(file, field, "rows of unequal length");
            for (const auto &x : row) f.data.push_back(json_number(x, file, field));
        }
    } else {
        f.rows = 1;
        f.cols = static_cast<uint32_t>(v.size());
        for (const auto &x : v) f.data.push_back(json_number(x, file, field));
    }
    return f;
}

void read_json(const std::string &text, const std::string &file, const std::string &key, Members &all) {
    // Keys seen in each open object, to refuse a key given twice (a JSON
    // object's members are otherwise silently resolved to the last one).
    std::vector<std::set<std::string>> open;
    std::string duplicate;
    const nlohmann::json::parser_callback_t check = [&](int, nlohmann::json::parse_event_t event,
                                                        nlohmann::json &parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) open.emplace_back();
        if (event == E::object_end && !open.empty()) open.pop_back();
        if (event == E::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty())
            duplicate = parsed.get<std::string>();
        return true;
    };
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text, check);
    } catch (const nlohmann::json::exception &e) {
        std::string what = e.what();
        if (what.rfind("[json.exception.", 0) == 0 && what.find("] ") != std::string::npos)
            what = what.substr(what.find("] ") + 2);
        malformed(file, "", "not valid JSON: " + what);
    }
    if (!duplicate.empty()) malformed(file, duplicate, "appears twice in one object");
    if (!j.is_object()) malformed(file, "", "must hold one JSON object");
    const nlohmann::json *obj = &j;
    if (!key.empty()) {
        const auto it = j.find(key);
        if (it == j.end()) malformed(file, key, "is missing");
        if (!it->is_object()) malformed(file, key, "must be an object holding the calibration");
        obj = &*it;
    }
    for (auto it = obj->begin(); it != obj->end(); ++it)
        if (is_member(tool_name(it.key()))) add_member(all, it.key(), from_json(it.value(), file, it.key()));
    // Other members (comments, dates, tool versions) are ignored.
}

// ---- YAML and XML, with OpenCV's FileStorage -----------------------------------

// OpenCV's readers recurse once per nesting level and have no depth limit, so
// a file of many brackets or tags would overflow the stack. A calibration
// file has a few dozen of them: count them, and the indentation, first, and
// refuse bytes that are not text.
constexpr size_t kMaxStructure = 1024;
constexpr size_t kMaxIndent = 256;

void screen_structure(const std::string &text, const std::string &file) {
    size_t structure = 0, indent = 0;
    bool at_line_start = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // OpenCV's readers take a NUL for the end of the buffer and misread
        // what follows; a text file holds no control characters but these.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\r' && c != '\t')
            malformed(file, "", "holds a control character (byte " +
                                    std::to_string(static_cast<unsigned char>(c)) + "): not a text file");
        if (c == '\n') {
            at_line_start = true;
            indent = 0;
            continue;
        }
        if (at_line_start) {
            if (c == ' ') {
                if (++indent > kMaxIndent)
                    malformed(file, "", "is indented deeper than " + std::to_string(kMaxIndent) +
                                            " columns: not a calibration file");
                continue;
            }
            at_line_start = false;
        }
        const char next = i + 1 < text.size() ? text[i + 1] : '\n';
        if (c == '[' || c == '{' || c == '<' ||
            (c == '-' && (next == ' ' || next == '\t' || next == '\n' || next == '\r')))
            if (++structure > kMaxStructure)
                malformed(file, "", "holds more than " + std::to_string(kMaxStructure) +
                                        " brackets, tags or list items: not a calibration file");
    }
}

double node_number(const cv::FileNode &x, const std::string &file, const std::string &field) {
    if (!x.isInt() && !x.isReal()) malformed(file, field, "holds a value that is not a number");
    return finite(static_cast<double>(x), file, field);
}

Found from_node(const cv::FileNode &v, const std::string &file, const std::string &field) {
    Found f;
    f.file = file;
    if (v.isMap()) {
        std::set<std::string> seen;
        for (const auto &entry : v) {
            const std::string k = entry.name();
            if (!seen.insert(k).second) malformed(file, field, "\"" + k + "\" appears twice");
            if (k != "rows" && k != "cols" && k != "dt" && k != "data")
                malformed(file, field, "unknown matrix entry \"" + k + "\"");
        }
        if (seen.size() != 4) malformed(file, field, "matrix needs rows, cols, dt and data");
        const cv::FileNode rows = v["rows"], cols = v["cols"], dt = v["dt"], data = v["data"];
        if (!rows.isInt() || !cols.isInt()) malformed(file, field, "\"rows\" and \"cols\" must be whole numbers");
        if (!dt.isString() || (dt.string() != "d" && dt.string() != "f"))
            malformed(file, field, "\"dt\" must be d or f");
        if (!data.isSeq()) malformed(file, field, "\"data\" must be a [ ... ] list");
        const int r = static_cast<int>(rows), c = static_cast<int>(cols);
        if (r < 1 || c < 1) malformed(file, field, "\"rows\" and \"cols\" must be 1 .. 9999");
        // The count is checked before anything is read: OpenCV's own matrix
        // reader allocates rows x cols first.
        check_matrix_shape(file, field, static_cast<uint64_t>(r), static_cast<uint64_t>(c), data.size());
        f.rows = static_cast<uint32_t>(r);
        f.cols = static_cast<uint32_t>(c);
        for (const auto &x : data) f.data.push_back(node_number(x, file, field));
        return f;
    }
    if (!v.isSeq() || v.size() == 0) malformed(file, field, "must be a matrix or a non-empty list");
    if (v[0].isSeq()) {
        f.rows = static_cast<uint32_t>(v.size());
        f.cols = static_cast<uint32_t>(v[0].size());
        for (const auto &row : v) {
            if (!row.isSeq() || row.size() != f.cols) malformed(file, field, "rows of unequal length");
            for (const auto &x : row) f.data.push_back(node_number(x, file, field));
        }
    } else {
        f.rows = 1;
        f.cols = static_cast<uint32_t>(v.size());
        for (const auto &x : v) f.data.push_back(node_number(x, file, field));
    }
    return f;
}

// OpenCV's parse errors put "<buffer>(<line>): <what>" in the function
// field; keep the line and the words.
std::string parse_error(const cv::Exception &e) {
    const std::string &func = e.func;
    for (size_t end = func.size(); end > 0;) {
        const size_t open = func.rfind('(', end - 1);
        if (open == std::string::npos) break;
        const size_t close = func.find("): ", open);
        const std::string line = close == std::string::npos ? "" : func.substr(open + 1, close - open - 1);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            return func.substr(close + 3) + " at line " + line;
        end = open;
    }
    return e.err.empty() ? std::string("parse error") : e.err;
}

// OpenCV's YAML reader loops for ever on some document markers: a '-' that
// starts a top-level item after "..." or after a "---" line with more
// dashes. OpenCV writes one "---" line and no top-level list: accept only
// that.
void screen_yaml_documents(const std::string &text, const std::string &file) {
    // An empty key (a ':' at the start of a line, after "{" or after ",")
    // makes OpenCV's YAML reader read outside its buffers.
    for (size_t colon = text.find(':'); colon != std::string::npos; colon = text.find(':', colon + 1)) {
        size_t before = colon;
        while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t')) --before;
        if (before == 0 || text[before - 1] == '\n' || text[before - 1] == '\r' || text[before - 1] == '{' ||
            text[before - 1] == ',')
            malformed(file, "", "has an empty key at byte " + std::to_string(colon + 1));
    }
    size_t starts = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || (line[0] != '-' && line[0] != '.')) continue;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
        if (line == "---" && ++starts == 1) continue;
        malformed(file, "", "line \"" + line.substr(0, 16) +
                                "\" at the start of a line: OpenCV's YAML files have one \"---\" and no "
                                "top-level list or document end");
    }
}

void read_storage(const std::string &text, const std::string &file, const std::string &kind,
                  const std::string &key, Members &all) {
    screen_structure(text, file);
    if (kind == "YAML") screen_yaml_documents(text, file);
    try {
        cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        if (!fs.isOpened()) malformed(file, "", "is not an OpenCV " + kind + " file");
        cv::FileNode root = fs.root();
        if (!root.isMap()) malformed(file, "", "holds no named matrices");
        auto members = [&](const cv::FileNode &map) {
            std::set<std::string> seen;
            for (const auto &entry : map) {
                const std::string k = entry.name();
                if (!seen.insert(k).second) malformed(file, k, "appears twice");
                if (is_member(tool_name(k))) add_member(all, k, from_node(entry, file, k));
            }
        };
        if (key.empty()) {
            members(root);
        } else {
            std::set<std::string> seen;
            bool found = false;
            for (const auto &entry : root) {
                if (!seen.insert(entry.name()).second) malformed(file, entry.name(), "appears twice");
                if (entry.name() != key) continue;
                if (!entry.isMap()) malformed(file, key, "must be a map holding the calibration");
                members(entry);
                found = true;
            }
            if (!found) malformed(file, key, "is missing");
        }
    } catch (const Error &) {
        throw;
    } catch (const cv::Exception &e) {
        malformed(file, "", "not a valid OpenCV " + kind + " file: " + parse_error(e));
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        // OpenCV's reader lets the standard library's errors out on some
        // malformed input (a length error on a broken key, for one).
        malformed(file, "", std::string("not a valid OpenCV ") + kind + " file (its reader stopped: " + e.what() + ")");
    }
}

// "FILE:KEY" -> FILE and KEY, when FILE exists and the whole does not.
std::pair<std::string, std::string> split_key(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return {path, ""};
    const size_t colon = path.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == path.size()) return {path, ""};
    const std::string file = path.substr(0, colon);
    if (stat(file.c_str(), &st) != 0) return {path, ""};
    return {file, path.substr(colon + 1)};
}

// ---- checks of the whole ---------------------------------------------------------

void expect_count(const Found &f, const std::string &field, size_t count) {
    if (f.data.size() != count)
        malformed(f.file, field, "needs " + std::to_string(count) + " values, has " +
                                     std::to_string(f.data.size()));
}

Mat3 mat3(const Found &f, const std::string &field) {
    expect_count(f, field, 9);
    if (f.rows != 1 && (f.rows != 3 || f.cols != 3)) malformed(f.file, field, "must be 3 x 3");
    Mat3 m;
    std::copy(f.data.begin(), f.data.end(), m.begin());
    return m;
}

Mat3 block3x3(const Found &p, const std::string &field) {
    expect_count(p, field, 12);
    if (p.rows != 1 && (p.rows != 3 || p.cols != 4)) malformed(p.file, field, "must be 3 x 4");
    return {p.data[0], p.data[1], p.data[2], p.data[4], p.data[5], p.data[6],
            p.data[8], p.data[9], p.data[10]};
}

// A camera matrix maps a ray (x, y, 1) to the pixel (fx x + s y + cx,
// fy y + cy, 1): its last row is (0, 0, 1) (not the matrix transposed, nor one
// scaled as a whole) and its focal lengths are positive.
void check_camera_matrix(const Mat3 &K, const Found &f, const std::string &field) {
    if (K[6] != 0 || K[7] != 0 || K[8] != 1) {
        std::ostringstream s;
        s << "is not a camera matrix: its last row is (" << K[6] << ", " << K[7] << ", " << K[8]
          << "), not (0, 0, 1) (the matrix transposed?)";
        malformed(f.file, field, s.str());
    }
    if (!(K[0] > 0) || !(K[4] > 0)) {
        std::ostringstream s;
        s << "is not a camera matrix: its focal lengths (" << K[0] << ", " << K[4] << " px) must be positive";
        malformed(f.file, field, s.str());
    }
}

Mat3 inverse_or_fail(const Mat3 &m, const Found &f, const std::string &field, const char *what) {
    Mat3 inv;
    if (!mat_inverse(m, inv)) malformed(f.file, field, what);
    return inv;
}

std::vector<double> distortion(const Members &all, const char *field) {
    const auto it = all.find(field);
    if (it == all.end()) return {};
    const Found &d = it->second;
    if (d.rows != 1 && d.cols != 1) malformed(d.file, field, "must be a row or a column of coefficients");
    static const std::set<size_t> counts = {4, 5, 8, 12, 14};
    if (!counts.count(d.data.size())) malformed(d.file, field, "needs 4, 5, 8, 12 or 14 coefficients");
    return d.data;
}

// The baseline is the right camera's centre in the left camera's frame.
void check_baseline(Calibration &cal, const std::array<double, 3> &b, const std::string &file,
                    const char *field) {
    if (!right_camera_on_the_left(b)) return;
    std::ostringstream s;
    // The camera's position, not T itself (T = -R C), whose sign a reader
    // would compare with the message's.
    s << file << ": field \"" << field << "\" puts the right camera to the left of the left one (its centre at x = "
      << b[0] << " in the left camera's coordinates); the views or the calibration's direction may be swapped "
                 "(--swap exchanges the views)";
    cal.warnings.push_back(s.str());
}

// The centre of a camera with projection [M | p]: -M^-1 p.
std::array<double, 3> centre(const Mat3 &Minv, const Found &p) {
    const double p0 = p.data[3], p1 = p.data[7], p2 = p.data[11];
    return {-(Minv[0] * p0 + Minv[1] * p1 + Minv[2] * p2), -(Minv[3] * p0 + Minv[4] * p1 + Minv[5] * p2),
            -(Minv[6] * p0 + Minv[7] * p1 + Minv[8] * p2)};
}

} // namespace

// A left/right pair has the right camera on the left camera's +x side; one
// mostly on the -x side is a pair whose views are swapped.
bool right_camera_on_the_left(const std::array<double, 3> &b) {
    const double length = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    return length > 0 && b[0] < -0.5 * length;
}

namespace {

std::string decimals(double v, int digits) { return fixed(v, digits); }

} // namespace

std::vector<std::string> calibration_warnings(double rms_px, const std::array<double, 9> &R,
                                              const std::array<double, 3> &T) {
    std::vector<std::string> out;
    if (rms_px > kPoorCalibrationRmsPx)
        out.push_back("the RMS reprojection error is " + decimals(rms_px, 3) + " px, above " +
                      decimals(kPoorCalibrationRmsPx, 0) +
                      " px: a poor calibration (blurred or misdetected boards, or pairs whose views are not the "
                      "two cameras'?); check the pairs with the largest errors");
    // The right camera's centre in the left camera's frame: -R^T T.
    const std::array<double, 3> c = {-(R[0] * T[0] + R[3] * T[1] + R[6] * T[2]),
                                     -(R[1] * T[0] + R[4] * T[1] + R[7] * T[2]),
                                     -(R[2] * T[0] + R[5] * T[1] + R[8] * T[2])};
    // The smallest rigs have their cameras centimetres apart: two views
    // from one place are one camera's pictures given twice.
    const double baseline = std::sqrt(T[0] * T[0] + T[1] * T[1] + T[2] * T[2]);
    if (!(baseline >= kLeastBaselineMm))
        out.push_back("the baseline is " + decimals(baseline, 2) + " mm, under " + decimals(kLeastBaselineMm, 0) +
                      " mm: the views show the boards from one place (is the right view a copy of the left?)");
    else if (right_camera_on_the_left(c))
        out.push_back("the calibration puts the right camera to the left of the left one (its centre at x = " +
                      decimals(c[0], 2) +
                      " mm in the left camera's coordinates); the views may be swapped: exchange the left and "
                      "right images and calibrate again");
    return out;
}

Calibration load_calibration(const std::vector<std::string> &paths) {
    Members all;
    Calibration cal;
    for (const auto &given : paths) {
        const auto [path, key] = split_key(given);
        const std::string text = read_calibration_file(path);
        const std::string name = key.empty() ? path : path + ":" + key;
        if (!cal.source.empty()) cal.source += " + ";
        cal.source += name;
        const size_t first = text.find_first_not_of(" \t\r\n");
        const std::string head = first == std::string::npos ? std::string() : text.substr(first, 5);
        if (head.rfind('{', 0) == 0)
            read_json(text, name, key, all);
        else if (head == "%YAML")
            read_storage(text.substr(first), name, "YAML", key, all);
        else if (head == "<?xml")
            read_storage(text.substr(first), name, "XML", key, all);
        else
            malformed(name, "", "is neither a JSON object nor an OpenCV YAML (\"%YAML:1.0\") or XML file");
    }

    const std::string files = cal.source;
    auto need = [&](const char *field) -> const Found & {
        auto it = all.find(field);
        if (it == all.end()) {
            const std::string f = field;
            malformed(files, field, f == "K1" ? "is missing (also read as M1)"
                                    : f == "K2" ? "is missing (also read as M2)"
                                                : "is missing");
        }
        return it->second;
    };

    if (all.count("image_size")) {
        const Found &f = all["image_size"];
        if (f.data.size() != 2 || f.data[0] < 1 || f.data[1] < 1 || f.data[0] > 65535 || f.data[1] > 65535 ||
            f.data[0] != std::floor(f.data[0]) || f.data[1] != std::floor(f.data[1]))
            malformed(f.file, "image_size", "must be [width, height] in whole pixels");
        cal.image_size =
            std::array<uint32_t, 2>{static_cast<uint32_t>(f.data[0]), static_cast<uint32_t>(f.data[1])};
    }

    // With the cameras given, P1 and P2 (as OpenCV's extrinsics file holds
    // them) are the projections a rectification derived from them: unused.
    const bool cameras_given = all.count("K1") || all.count("K2") || all.count("R") || all.count("T");
    if (!cameras_given && (all.count("P1") || all.count("P2"))) {
        const Found &p1 = need("P1");
        const Found &p2 = need("P2");
        const Mat3 l = block3x3(p1, "P1");
        const Mat3 r = block3x3(p2, "P2");
        const Mat3 linv = inverse_or_fail(l, p1, "P1", "left 3 x 3 block is singular");
        const Mat3 rinv = inverse_or_fail(r, p2, "P2", "left 3 x 3 block is singular");
        cal.left_to_right = mat_mul(r, linv);
        const auto c1 = centre(linv, p1), c2 = centre(rinv, p2);
        check_baseline(cal, {c2[0] - c1[0], c2[1] - c1[1], c2[2] - c1[2]}, p2.file, "P2");
        for (const char *d : {"D1", "D2"})
            if (all.count(d))
                for (double v : all[d].data)
                    if (v != 0) {
                        cal.notes.push_back(all[d].file + ": distortion \"" + d +
                                            "\" is not corrected with P1 and P2 (give K1, K2, R and T)");
                        break;
                    }
    } else {
        if (!all.count("K1") && !all.count("K2") && all.count("R") && all.count("T") && paths.size() == 1)
            malformed(files, "", "holds the extrinsics (R, T) only: intrinsics.yml (M1, D1, M2, D2) must come "
                                 "with it, as --calib intrinsics.yml --calib extrinsics.yml");
        const Found &k1 = need("K1");
        const Found &k2 = need("K2");
        if (!all.count("R") && !all.count("T") && paths.size() == 1)
            malformed(files, "", "holds the intrinsics (M1, D1, M2, D2) only: extrinsics.yml (R and T) must come "
                                 "with it, as --calib intrinsics.yml --calib extrinsics.yml");
        const Found &rot = need("R");
        const Found &t = need("T");
        expect_count(t, "T", 3);
        Cameras cams;
        cams.K1 = mat3(k1, "K1");
        cams.K2 = mat3(k2, "K2");
        cams.R = mat3(rot, "R");
        std::copy(t.data.begin(), t.data.end(), cams.T.begin());
        check_camera_matrix(cams.K1, k1, "K1");
        check_camera_matrix(cams.K2, k2, "K2");
        inverse_or_fail(cams.K1, k1, "K1", "is singular");
        inverse_or_fail(cams.K2, k2, "K2", "is singular");
        // R must be a rotation: orthonormal rows within calibration rounding,
        // and no reflection (determinant +1).
        const Mat3 &R = cams.R;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                const double dot = R[3 * a] * R[3 * b] + R[3 * a + 1] * R[3 * b + 1] + R[3 * a + 2] * R[3 * b + 2];
                if (std::fabs(dot - (a == b ? 1.0 : 0.0)) > 1e-3)
                    malformed(rot.file, "R", "is not a rotation matrix (its rows are not orthonormal)");
            }
        const double det = mat_det(R);
        if (std::fabs(det - 1.0) > 1e-3) {
            std::ostringstream s;
            s << "is not a rotation matrix (determinant " << det << ", a reflection)";
            malformed(rot.file, "R", s.str());
        }
        const auto &T = cams.T;
        check_baseline(cal,
                       {-(R[0] * T[0] + R[3] * T[1] + R[6] * T[2]), -(R[1] * T[0] + R[4] * T[1] + R[7] * T[2]),
                        -(R[2] * T[0] + R[5] * T[1] + R[8] * T[2])},
                       t.file, "T");
        cams.D1 = distortion(all, "D1");
        cams.D2 = distortion(all, "D2");
        homography_from_krt(cams.K1, cams.K2, cams.R, cal.left_to_right);
        cal.cameras = cams; // with distortion, the views are undistorted before analysis
    }
    Mat3 check;
    if (!mat_inverse(cal.left_to_right, check))
        malformed(files, "", "the calibration gives a degenerate homography");
    return cal;
}

void check_image_size(const Calibration *cal, uint32_t width, uint32_t height) {
    if (cal && cal->image_size && ((*cal->image_size)[0] != width || (*cal->image_size)[1] != height))
        throw Error(Exit::bad_calibration,
                    cal->source + ": field \"image_size\": calibrated for " +
                        std::to_string((*cal->image_size)[0]) + " x " +
                        std::to_string((*cal->image_size)[1]) + ", frames are " +
                        std::to_string(width) + " x " + std::to_string(height));
}

void library_projections(const Calibration *cal, uint32_t width, uint32_t height, bool full_height,
                         float left[12], float right[12]) {
    // The library measures its homography in units of f, the root mean square
    // of the left block's first two row lengths (after scaling its third row to
    // unit length), and converts to analysis pixels with the scale
    // library_focal_px(width). A left block diag(F, F, 1) with F equal to that
    // scale makes both conversions cancel, so the right block F-scaled is
    // exactly the analysis-pixel homography we want the warp to apply.
    const float F = library_focal_px_f(width);
    const float l[12] = {F, 0, 0, 0, 0, F, 0, 0, 0, 0, 1, 0};
    std::copy(l, l + 12, left);
    if (!cal) {
        std::copy(l, l + 12, right);
        return;
    }
    // Full-frame corner-origin pixels -> analysis centre-origin pixels. With
    // vertical subsampling analysis row k averages frame rows 2k and 2k + 1,
    // so it sits at frame row 2k + 0.5.
    const uint32_t analysis_height = full_height ? height : height >> 1;
    const double sy = full_height ? 1.0 : 0.5;
    const double oy = full_height ? 0.0 : -0.25;
    const Mat3 A{1, 0, -static_cast<double>(width >> 1), 0, sy, oy - static_cast<double>(analysis_height >> 1),
                 0, 0, 1};
    Mat3 Ainv;
    mat_inverse(A, Ainv);
    const Mat3 h = mat_mul(mat_mul(A, cal->left_to_right), Ainv);
    const Mat3 scaled = mat_mul(h, Mat3{F, 0, 0, 0, F, 0, 0, 0, 1});
    // Normalise the overall scale (irrelevant to a homography) so the values
    // stay of moderate size in single precision.
    double norm = 0;
    for (double v : scaled) norm = std::max(norm, std::fabs(v));
    const double k = norm > 0 ? F / norm : 1.0;
    const float r[12] = {static_cast<float>(scaled[0] * k), static_cast<float>(scaled[1] * k),
                         static_cast<float>(scaled[2] * k), 0,
                         static_cast<float>(scaled[3] * k), static_cast<float>(scaled[4] * k),
                         static_cast<float>(scaled[5] * k), 0,
                         static_cast<float>(scaled[6] * k), static_cast<float>(scaled[7] * k),
                         static_cast<float>(scaled[8] * k), 0};
    std::copy(r, r + 12, right);
}

} // namespace parvex::cli
