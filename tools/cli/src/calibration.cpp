/*
 * Turns stereo calibration files into one left-to-right homography in full-frame pixels, and that
 * homography into two projection matrices for the library. load_calibration tells JSON from OpenCV
 * YAML by the first characters of each file and collects the matrices by name in one map across
 * all paths, so intrinsics and extrinsics may come from separate files. Only after the last file
 * does it choose between the P1/P2 form and the K1/K2/R/T form. library_projections then
 * re-expresses the homography for the analysis planes. Malformed input ends in an Error naming the
 * file and, where one applies, the field.
 */
#include "calibration.h"

#include "errors.h"
#include "output.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace parvex::cli {

namespace {

// Does not return, so callers may use a value right after the check that guards it. An empty field
// leaves the field part out of the message, for faults that concern the file as a whole.
[[noreturn]] void malformed(const std::string &file, const std::string &field, const std::string &what) {
    std::string msg = file + ": ";
    if (!field.empty()) msg += "field \"" + field + "\": ";
    throw Error(Exit::bad_calibration, msg + what);
}

std::string read_text(const std::string &path) { return read_input_file(path); }

// ---- a strict reader of the YAML subset that OpenCV's FileStorage writes ----

std::string trim(const std::string &s) {
    // Carriage returns count as blanks, so files with CRLF line ends parse like the others;
    // std::getline removes only the line feed. Text made of blanks alone gives an empty string.
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Counts spaces only. A line that starts with a tab has indentation 0 and is therefore taken as a
// top-level line by the parser.
size_t indent_of(const std::string &line) {
    size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    return n;
}

double parse_number(const std::string &tok, const std::string &file, const std::string &field) {
    const std::string t = trim(tok);
    if (t.empty()) malformed(file, field, "empty value in data");
    // These are the YAML spellings of non-finite values. strtod does not accept them with the
    // leading dot, so they are caught here to give a message that says what is wrong.
    if (t == ".Nan" || t == ".nan" || t == ".Inf" || t == "-.Inf" || t == ".inf" || t == "-.inf")
        malformed(file, field, "value \"" + t + "\" is not a finite number");
    char *end = nullptr;
    // strtod reports a range error only through errno and never clears it, so a value left by an
    // earlier call must be reset first.
    errno = 0;
    const double v = std::strtod(t.c_str(), &end);
    // The whole token has to be consumed: "1.5x" stops at the x and is refused, while "1." passes.
    // The finite test catches "nan" and "inf", which strtod itself accepts.
    if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v))
        malformed(file, field, "\"" + t + "\" is not a number");
    return v;
}

uint32_t parse_count(const std::string &value, const std::string &file, const std::string &field,
                     const char *what) {
    const std::string t = trim(value);
    // Four digits at most, so stoul cannot overflow and rows times cols stays below 100 million. A
    // sign, a decimal point or an inner blank fails the digit test.
    if (t.empty() || t.size() > 4 || t.find_first_not_of("0123456789") != std::string::npos)
        malformed(file, field, std::string("\"") + what + "\" must be a small positive integer");
    const auto v = static_cast<uint32_t>(std::stoul(t));
    if (v == 0) malformed(file, field, std::string("\"") + what + "\" must be positive");
    return v;
}

} // namespace

// Walks the lines with one index, i, that each branch moves past what it has consumed. Entries at
// indentation 0 start a new item, and indented or blank lines below belong to it. Only items
// tagged as matrices are kept; a matrix with an unknown entry or a missing one is refused rather
// than partly read.
std::map<std::string, YamlMatrix> parse_opencv_yaml(const std::string &text, const std::string &file) {
    std::vector<std::string> lines;
    {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
    }
    if (lines.empty() || trim(lines[0]).rfind("%YAML", 0) != 0)
        malformed(file, "", "does not start with \"%YAML:1.0\"");

    std::map<std::string, YamlMatrix> out;
    size_t i = 1;
    while (i < lines.size()) {
        const std::string line = lines[i];
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t == "---" || t == "...") {
            ++i;
            continue;
        }
        // The branches below consume the indented lines of their own entry, so an indented line
        // met here belongs to no entry.
        if (indent_of(line) != 0) malformed(file, "", "unexpected indentation at line " + std::to_string(i + 1));
        const size_t colon = t.find(':');
        if (colon == std::string::npos || colon == 0)
            malformed(file, "", "expected \"name: value\" at line " + std::to_string(i + 1));
        const std::string key = trim(t.substr(0, colon));
        const std::string value = trim(t.substr(colon + 1));
        ++i;
        if (value.rfind("!!opencv-matrix", 0) != 0) {
            // Another top-level entry (a scalar such as a date or a size, or a
            // block we do not use): skip it and its indented continuation.
            while (i < lines.size() && (trim(lines[i]).empty() || indent_of(lines[i]) > 0)) ++i;
            continue;
        }
        // The test above matches only the start of the value. This one refuses a tag with
        // something behind it, which would otherwise pass as a plain matrix.
        if (trim(value) != "!!opencv-matrix") malformed(file, key, "unexpected text after the tag");
        YamlMatrix m;
        bool have_rows = false, have_cols = false, have_dt = false, have_data = false;
        // Blank lines do not end a matrix; the first line with text at indentation 0 does, and it
        // is left for the outer loop.
        while (i < lines.size() && (trim(lines[i]).empty() || indent_of(lines[i]) > 0)) {
            const std::string sub = trim(lines[i]);
            ++i;
            if (sub.empty()) continue;
            const size_t c = sub.find(':');
            if (c == std::string::npos) malformed(file, key, "expected \"name: value\" in the matrix");
            const std::string k = trim(sub.substr(0, c));
            std::string v = trim(sub.substr(c + 1));
            if (k == "rows") {
                m.rows = parse_count(v, file, key, "rows");
                have_rows = true;
            } else if (k == "cols") {
                m.cols = parse_count(v, file, key, "cols");
                have_cols = true;
            } else if (k == "dt") {
                // The element type is checked but not stored, since both kinds are read as double.
                if (v != "d" && v != "f") malformed(file, key, "\"dt\" must be d or f, not \"" + v + "\"");
                have_dt = true;
            } else if (k == "data") {
                if (v.empty() || v[0] != '[') malformed(file, key, "\"data\" must be a [ ... ] list");
                std::string all = v.substr(1);
                // The list may run over several lines. "[ 1., 2.," followed by "3., 4. ]" is
                // joined with a space into one string before it is split at the commas, giving
                // four values. A line at indentation 0, even an empty one, before the closing
                // bracket is an error.
                while (all.find(']') == std::string::npos) {
                    if (i >= lines.size() || indent_of(lines[i]) == 0)
                        malformed(file, key, "\"data\" list is not closed with ]");
                    all += " " + trim(lines[i]);
                    ++i;
                }
                const size_t close = all.find(']');
                if (!trim(all.substr(close + 1)).empty()) malformed(file, key, "text after the data list");
                all = all.substr(0, close);
                std::stringstream ss(all);
                std::string tok;
                // Without this test the list "[ ]" would yield one blank token and the message
                // "empty value in data". Now it yields no values, and the count check below
                // reports 0 values for the declared shape.
                if (!trim(all).empty())
                    while (std::getline(ss, tok, ',')) m.data.push_back(parse_number(tok, file, key));
                have_data = true;
            } else {
                malformed(file, key, "unknown matrix entry \"" + k + "\"");
            }
        }
        if (!have_rows || !have_cols || !have_dt || !have_data)
            malformed(file, key, "matrix needs rows, cols, dt and data");
        // Keeps the rule that data holds exactly rows x cols values, which later code relies on
        // when it indexes by position. The cast makes the product a size_t one.
        if (m.data.size() != static_cast<size_t>(m.rows) * m.cols)
            malformed(file, key, "has " + std::to_string(m.data.size()) + " values for " +
                                     std::to_string(m.rows) + " x " + std::to_string(m.cols));
        if (out.count(key)) malformed(file, key, "appears twice");
        out[key] = std::move(m);
    }
    return out;
}

// Row-major product a b: entry 3 * i + j is row i of a times column j of b. On column vectors, b
// acts first.
Mat3 mat_mul(const Mat3 &a, const Mat3 &b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    return r;
}

// Inverse by cofactors: c00, c01 and c02 belong to the first row and also give the determinant. On
// false, out is left untouched, so callers must test the result before they use it.
bool mat_inverse(const Mat3 &m, Mat3 &out) {
    const double c00 = m[4] * m[8] - m[5] * m[7];
    const double c01 = m[5] * m[6] - m[3] * m[8];
    const double c02 = m[3] * m[7] - m[4] * m[6];
    const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    // Relative test: a determinant that vanishes against the size of the
    // entries means a degenerate matrix, whatever its units.
    double scale = 0;
    for (double v : m) scale = std::max(scale, std::fabs(v));
    // The determinant is a sum of products of three entries, hence the cube of the scale. For
    // diag(1000, 1000, 1) the scale is 1000 and the limit 1e-12 * 1e9 = 0.001, far below the
    // determinant of 1e6. The zero-scale test covers the all-zero matrix.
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
    // Read from the right: K1inv turns a left pixel into a ray, R carries the ray into the right
    // camera, and K2 projects it to a right pixel.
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

// Accepts nested rows or one flat array, decided by the first element alone. A flat array is
// recorded as a single row, which mat3 and block3x3 take as "shape not given". In the flat case a
// later nested element fails the number test.
Found from_json(const nlohmann::json &v, const std::string &file, const std::string &field) {
    Found f;
    f.file = file;
    if (!v.is_array() || v.empty()) malformed(file, field, "must be a non-empty array");
    if (v[0].is_array()) {
        f.rows = static_cast<uint32_t>(v.size());
        f.cols = static_cast<uint32_t>(v[0].size());
        for (const auto &row : v) {
            // Every row is held to the length of the first, so data ends up with exactly rows x
            // cols values.
            if (!row.is_array() || row.size() != f.cols) malformed(file, field, "rows of unequal length");
            for (const auto &x : row) {
                if (!x.is_number()) malformed(file, field, "holds a value that is not a number");
                f.data.push_back(x.get<double>());
            }
        }
    } else {
        f.rows = 1;
        f.cols = static_cast<uint32_t>(v.size());
        for (const auto &x : v) {
            if (!x.is_number()) malformed(file, field, "holds a value that is not a number");
            f.data.push_back(x.get<double>());
        }
    }
    for (double x : f.data)
        if (!std::isfinite(x)) malformed(file, field, "holds a value that is not finite");
    return f;
}

// Checks the element count (any shape with that many values, e.g. 3 x 1 or
// 1 x 3 for a translation, 3 x 3 or a flat 9 for a matrix).
void expect_count(const Found &f, const std::string &field, size_t count) {
    if (f.data.size() != count)
        malformed(f.file, field, "needs " + std::to_string(count) + " values, has " +
                                     std::to_string(f.data.size()));
}

Mat3 mat3(const Found &f, const std::string &field) {
    expect_count(f, field, 9);
    // A single row of nine is taken as row-major. Other shapes with nine values, such as 9 x 1,
    // are refused.
    if (f.rows != 1 && (f.rows != 3 || f.cols != 3)) malformed(f.file, field, "must be 3 x 3");
    Mat3 m;
    std::copy(f.data.begin(), f.data.end(), m.begin());
    return m;
}

// Takes the left three columns of a 3 x 4 projection matrix. Positions 3, 7 and 11 hold the fourth
// column, which plays no part in the homography.
Mat3 block3x3(const Found &p, const std::string &field) {
    expect_count(p, field, 12);
    if (p.rows != 1 && (p.rows != 3 || p.cols != 4)) malformed(p.file, field, "must be 3 x 4");
    return {p.data[0], p.data[1], p.data[2], p.data[4], p.data[5], p.data[6],
            p.data[8], p.data[9], p.data[10]};
}

Mat3 inverse_or_fail(const Mat3 &m, const Found &f, const std::string &field, const char *what) {
    Mat3 inv;
    if (!mat_inverse(m, inv)) malformed(f.file, field, what);
    return inv;
}

void note_distortion(Calibration &cal, const std::map<std::string, Found> &all, const char *field) {
    auto it = all.find(field);
    if (it == all.end()) return;
    // One non-zero coefficient is enough for a note, and the return keeps it to one note per
    // field. Coefficients that are all zero give none.
    for (double d : it->second.data)
        if (d != 0) {
            cal.notes.push_back(it->second.file + ": distortion \"" + field +
                                "\" is not corrected; only the homography of the calibration is applied");
            return;
        }
}

} // namespace

Calibration load_calibration(const std::vector<std::string> &paths) {
    std::map<std::string, Found> all;
    Calibration cal;
    for (const auto &path : paths) {
        const std::string text = read_text(path);
        if (!cal.source.empty()) cal.source += " + ";
        cal.source += path;
        const size_t first = text.find_first_not_of(" \t\r\n");
        if (first != std::string::npos && text[first] == '{') {
            nlohmann::json j;
            try {
                j = nlohmann::json::parse(text);
            } catch (const nlohmann::json::exception &e) {
                // The library puts a tag such as "[json.exception.parse_error.101] " before its
                // text. Everything up to and including "] " is dropped, so the user sees only the
                // explanation.
                std::string what = e.what();
                if (what.rfind("[json.exception.", 0) == 0 && what.find("] ") != std::string::npos)
                    what = what.substr(what.find("] ") + 2);
                malformed(path, "", "not valid JSON: " + what);
            }
            if (!j.is_object()) malformed(path, "", "must hold one JSON object");
            for (auto it = j.begin(); it != j.end(); ++it) {
                const std::string &key = it.key();
                if (key == "image_size") {
                    const Found f = from_json(it.value(), path, key);
                    // The size test comes first because the others index the two values. The range
                    // and whole-number tests must precede the casts to uint32_t below, which are
                    // undefined for a double out of range.
                    if (f.data.size() != 2 || f.data[0] < 1 || f.data[1] < 1 || f.data[0] > 65535 ||
                        f.data[1] > 65535 || f.data[0] != std::floor(f.data[0]) ||
                        f.data[1] != std::floor(f.data[1]))
                        malformed(path, key, "must be [width, height] in whole pixels");
                    cal.image_size = std::array<uint32_t, 2>{static_cast<uint32_t>(f.data[0]),
                                                             static_cast<uint32_t>(f.data[1])};
                    continue;
                }
                if (key == "P1" || key == "P2" || key == "K1" || key == "K2" || key == "M1" ||
                    key == "M2" || key == "R" || key == "T" || key == "D1" || key == "D2") {
                    // M1 and M2 are stored under K1 and K2, so the rest of the function knows one
                    // name for each, and giving both K1 and M1 counts as a duplicate, even across
                    // files.
                    const std::string name = key == "M1" ? "K1" : key == "M2" ? "K2" : key;
                    if (all.count(name)) malformed(path, key, "given twice");
                    all[name] = from_json(it.value(), path, key);
                }
                // Other members (comments, dates, tool versions) are ignored.
            }
        } else if (text.rfind("%YAML", first == std::string::npos ? 0 : first) == first &&
                   first != std::string::npos) {
            // Leading blanks are cut off because the parser wants the header on its first line.
            for (auto &[key, m] : parse_opencv_yaml(text.substr(first), path)) {
                const std::string name = key == "M1" ? "K1" : key == "M2" ? "K2" : key;
                if (name != "K1" && name != "K2" && name != "R" && name != "T" && name != "D1" &&
                    name != "D2")
                    continue; // R1, R2, P1, P2, Q: the rectified products of the calibration
                if (all.count(name)) malformed(path, key, "given twice");
                all[name] = Found{path, m.rows, m.cols, m.data};
            }
        } else {
            malformed(path, "", "is neither a JSON object nor an OpenCV YAML file (\"%YAML:1.0\")");
        }
    }

    // A missing field cannot be blamed on one file, so such messages name all the paths that were
    // read.
    const std::string files = cal.source;
    // Returns a reference into the map, which is not changed any more from here on.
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

    // One matrix of either form is enough to select it or to conflict: P1 together with R is
    // refused, and P1 alone goes on to fail for the missing P2.
    if (all.count("P1") || all.count("P2")) {
        if (all.count("K1") || all.count("K2") || all.count("R") || all.count("T"))
            malformed(files, "P1", "give either P1 and P2 or K1, K2, R and T, not both");
        const Found &p1 = need("P1");
        const Found &p2 = need("P2");
        const Mat3 l = block3x3(p1, "P1");
        const Mat3 r = block3x3(p2, "P2");
        // The same product as K2 R K1^-1: the inverse of the left block gives the ray and the
        // right block projects it.
        cal.left_to_right = mat_mul(r, inverse_or_fail(l, p1, "P1", "left 3 x 3 block is singular"));
    } else {
        const Found &k1 = need("K1");
        const Found &k2 = need("K2");
        const Found &rot = need("R");
        const Found &t = need("T");
        // T has to be present with three values, but the values are not used: the image of a
        // direction at infinity does not depend on where the camera stands.
        expect_count(t, "T", 3);
        const Mat3 K1 = mat3(k1, "K1");
        const Mat3 K2 = mat3(k2, "K2");
        const Mat3 R = mat3(rot, "R");
        const Mat3 K1inv = inverse_or_fail(K1, k1, "K1", "is singular");
        Mat3 unused;
        // homography_from_krt inverts only K1, so a singular K2 has to be found here, where the
        // message can still name the field.
        if (!mat_inverse(K2, unused)) malformed(k2.file, "K2", "is singular");
        // R must be a rotation: orthonormal rows within calibration rounding.
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                // Row a times row b must be 1 when they are the same row and 0 otherwise. A row
                // that is 0.1 % too long gives about 1.002 and is refused.
                const double dot = R[3 * a] * R[3 * b] + R[3 * a + 1] * R[3 * b + 1] + R[3 * a + 2] * R[3 * b + 2];
                if (std::fabs(dot - (a == b ? 1.0 : 0.0)) > 1e-3)
                    malformed(rot.file, "R", "is not a rotation matrix");
            }
        (void)K1inv;
        homography_from_krt(K1, K2, R, cal.left_to_right);
        note_distortion(cal, all, "D1");
        note_distortion(cal, all, "D2");
    }
    // Also covers the right block of P2, which is not tested on its own above.
    Mat3 check;
    if (!mat_inverse(cal.left_to_right, check))
        malformed(files, "", "the calibration gives a degenerate homography");
    return cal;
}

void library_projections(const Calibration *cal, uint32_t width, uint32_t height, bool full_height,
                         float left[12], float right[12]) {
    // The library measures its homography in units of f, the root mean square
    // of the left block's first two row lengths (after scaling its third row to
    // unit length), and converts to analysis pixels with the scale
    // (width >> 1) / 0.4986. A left block diag(F, F, 1) with F equal to that
    // scale makes both conversions cancel, so the right block F-scaled is
    // exactly the analysis-pixel homography we want the warp to apply.
    const float F = static_cast<float>(width >> 1) / 0.4986f;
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
    // With subsampling, frame row 2k + 0.5 maps to 0.5 * (2k + 0.5) - 0.25 = k. For a height of
    // 480 the analysis height is 240, and A then subtracts 120 to put the origin at the centre.
    const double oy = full_height ? 0.0 : -0.25;
    const Mat3 A{1, 0, -static_cast<double>(width >> 1), 0, sy, oy - static_cast<double>(analysis_height >> 1),
                 0, 0, 1};
    Mat3 Ainv;
    mat_inverse(A, Ainv);
    // Read from the right: analysis pixel to frame pixel, left view to right view, frame pixel
    // back to analysis pixel.
    const Mat3 h = mat_mul(mat_mul(A, cal->left_to_right), Ainv);
    // The left matrix is diag(F, F, 1), so the right one needs the same factor on its first two
    // columns for right times left inverse to give h.
    const Mat3 scaled = mat_mul(h, Mat3{F, 0, 0, 0, F, 0, 0, 0, 1});
    // Normalise the overall scale (irrelevant to a homography) so the values
    // stay of moderate size in single precision.
    double norm = 0;
    for (double v : scaled) norm = std::max(norm, std::fabs(v));
    // Brings the largest entry to magnitude F, the same as in the left matrix.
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
