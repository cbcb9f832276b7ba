/*
 * Measures a stereo camera rig from pictures of a chessboard and writes the result as two OpenCV
 * YAML files and one JSON file. run_calibrate drives the work: it parses the board and square
 * texts, lists the image pairs, finds the corners in both views of each pair, fits both cameras
 * together, rectifies, writes and reports. One vector of Pair records, in input order, carries
 * names, corners, skip reasons and errors from the search to the final table. Failures are thrown
 * as Error, and until the outputs are committed that also takes back the folders the run made.
 */
#include "commands/calibrate.h"

#include "commands/command.h"

#include <memory>

#include "calib/calibration.h"
#include "calib/stereo_fit.h"
#include "report/errors.h"
#include "report/format.h"
#include "input/frames.h"
#include "input/gray_mat.h"
#include "input/image.h"
#include "report/messages.h"
#include "output/output.h"
#include "output/picture_file.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <list>

namespace parvex::cli {

namespace {

// Gives the counts as a Size with columns in width and rows in height, so "9x6" becomes width 9,
// height 6. The corner loops further down index by r * width + c and depend on this order.
cv::Size parse_board(const std::string &text) {
    std::vector<uint32_t> n;
    // The option is not marked as required where it is registered, so a missing --board arrives
    // here as an empty string and gets its own message.
    if (text.empty()) throw Error(Exit::usage, "calibrate needs --board COLSxROWS (inner corners, e.g. 9x6)");
    if (!parse_numbers(text, 'x', 2, n))
        throw Error(Exit::usage, "--board \"" + text + "\": expected COLSxROWS inner corners, e.g. 9x6");
    if (n[0] < 3 || n[1] < 3 || n[0] > 100 || n[1] > 100)
        throw Error(Exit::out_of_range, "--board must have 3 .. 100 inner corners each way");
    // With equal counts the grid looks the same after a quarter turn, so the corners of the two
    // views could not be matched one to one.
    if (n[0] == n[1])
        throw Error(Exit::out_of_range,
                    "--board " + text + ": a board with as many corners each way has no orientation; use one "
                    "with different counts (e.g. 9x6)");
    return {static_cast<int>(n[0]), static_cast<int>(n[1])};
}

// Reads the leading number with strtod and takes all that follows it as the unit: "2.5cm" gives
// 2.5 and "cm", scale 10, so 25 mm. The rest must match a unit exactly, so "25 mm" with a space is
// refused.
double parse_square_mm(const std::string &text) {
    if (text.empty()) throw Error(Exit::usage, "calibrate needs --square SIZE (a square's side, e.g. 25mm)");
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    const std::string unit = end ? std::string(end) : std::string();
    // Zero stands for an unknown unit and is tested below; no accepted unit has this scale.
    double scale = 0;
    if (unit.empty() || unit == "mm") scale = 1;
    else if (unit == "cm") scale = 10;
    else if (unit == "m") scale = 1000;
    else if (unit == "in") scale = 25.4;
    // The pointer test catches text without a number: "mm" alone would otherwise pass as 0 with a
    // valid unit.
    if (end == text.c_str() || scale == 0)
        throw Error(Exit::usage, "--square \"" + text + "\": expected a length such as 25mm, 2.5cm, 0.025m or 1in");
    const double mm = v * scale;
    // strtod also accepts "inf" and "nan". A NaN makes both comparisons false, so the isfinite
    // test is what stops it.
    if (!std::isfinite(mm) || mm <= 0 || mm > 10000)
        throw Error(Exit::out_of_range, "--square must be above 0 and at most 10 m");
    return mm;
}

// stat follows symbolic links, so a link to a folder counts as one. A path that does not exist
// gives false, like a plain file.
bool is_dir(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folders a run makes for its outputs, removed again (when still empty)
// unless the run gets as far as writing them, also when a signal ends it.
class MadeFolders {
public:
    MadeFolders() = default;
    // A copy would remove the same folders a second time, and could do so while the run still
    // needs them.
    MadeFolders(const MadeFolders &) = delete;
    MadeFolders &operator=(const MadeFolders &) = delete;
    ~MadeFolders() {
        // Comes before the kept_ test, so that both ways out withdraw the folders from the signal
        // handling while their strings still exist.
        for (const auto &d : made_) keep_folder_on_signals(d.c_str());
        if (kept_) return;
        // Deepest first (made last); remove() leaves a folder with files.
        std::error_code ec;
        // The overload with an error code is used because a destructor must not throw; a folder
        // that cannot be removed simply stays.
        for (auto d = made_.rbegin(); d != made_.rend(); ++d) std::filesystem::remove(*d, ec);
    }

    // Climbs from the folder to its nearest existing ancestor and notes what is missing, then
    // creates the whole path. For "a/b/c" with "a" present, missing holds a/b/c and a/b; made_
    // receives a/b and then a/b/c, and "a" is never touched by the clean-up.
    void make(const std::string &dir) {
        namespace fs = std::filesystem;
        std::vector<fs::path> missing;
        std::error_code ec;
        for (fs::path p = fs::path(dir).lexically_normal(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
            missing.push_back(p);
            // An absolute path ends at its root, whose parent is itself; without this stop the
            // loop could go on forever. A relative path ends when its parent becomes empty.
            if (p == p.parent_path() || !p.has_relative_path()) break;
        }
        fs::create_directories(dir, ec);
        // Runs before the error check: if creation stopped halfway, the folders that did come into
        // being are recorded and the destructor removes them after the throw.
        for (auto p = missing.rbegin(); p != missing.rend(); ++p)
            if (fs::is_directory(*p)) {
                made_.push_back(p->string());
                // The pointer must come from the string stored in made_, not from a temporary,
                // because it has to stay valid until the destructor withdraws it.
                remove_folder_on_signals(made_.back().c_str());
            }
        if (ec || !fs::is_directory(dir))
            throw Error(Exit::cannot_write, dir + ": cannot create the folder" + (ec ? ": " + ec.message() : ""));
    }

    // Switches off the removal in the destructor. Call it once the outputs are in place; an
    // exception before that leaves kept_ false.
    void keep() { kept_ = true; }

private:
    std::list<std::string> made_; // shallowest first; the strings stay put for the signal handler
    bool kept_ = false;
};

// The longest side of the copy the board is searched on: the search's time
// follows the pixels it looks at (and, for OpenCV's older detector, the
// squares of any texture, minutes for a fine checker), so it runs on a copy
// of at most this size, and only the corners it finds are refined at full
// size.
constexpr int kSearchSide = 1280;

// The inner corners of the board, found by OpenCV's sector-based detector on
// a reduced copy, then refined to sub-pixel positions at full size with a
// window that stays inside the squares around each corner.
bool find_board(const Gray &g, cv::Size pattern, std::vector<cv::Point2f> &corners) {
    const cv::Mat m = mat_view(g);
    corners.clear();
    // Capped at 1, so a small picture is never enlarged. A 4000 x 3000 picture gets 1280 / 4000 =
    // 0.32 and is searched at 1280 x 960.
    const double scale = std::min(1.0, static_cast<double>(kSearchSide) / std::max(m.cols, m.rows));
    // The assignment shares the pixels of m. When resize runs, the new size makes it allocate a
    // buffer of its own, so the full-size picture stays intact for the refinement below.
    cv::Mat small = m;
    if (scale < 1) cv::resize(m, small, cv::Size(), scale, scale, cv::INTER_AREA);
    if (!cv::findChessboardCornersSB(small, pattern, corners, cv::CALIB_CB_NORMALIZE_IMAGE)) return false;
    // Takes the corners back to full-size coordinates. At scale 0.5, pixel 10 of the copy covers
    // pixels 20 and 21, and (10 + 0.5) / 0.5 - 0.5 = 20.5 is their middle; a plain division would
    // give 20, half a pixel off. At scale 1 nothing changes.
    for (auto &c : corners) // pixel centres at (i + 0.5) / scale - 0.5
        c = cv::Point2f(static_cast<float>((c.x + 0.5) / scale - 0.5), static_cast<float>((c.y + 0.5) / scale - 0.5));
    // Becomes the smallest distance between neighbours in a row, in full-size pixels. parse_board
    // allows no fewer than 3 columns, so the starting value is always replaced when the corners
    // are finite.
    double spacing = 1e9;
    for (int r = 0; r < pattern.height; ++r)
        for (int c = 0; c + 1 < pattern.width; ++c) {
            const cv::Point2f d = corners[static_cast<size_t>(r * pattern.width + c + 1)] -
                                  corners[static_cast<size_t>(r * pattern.width + c)];
            spacing = std::min(spacing, std::hypot(static_cast<double>(d.x), static_cast<double>(d.y)));
        }
    // At most 11 pixels of the searched copy: a larger picture's corners
    // are as much wider as it is.
    const int half = std::clamp(static_cast<int>(spacing / 3), 2, static_cast<int>(std::lround(11 / scale)));
    // half is half the window's side. With a spacing of 60 at scale 0.32, 60 / 3 = 20 is under the
    // cap of 34, so the window is 41 pixels wide and stays clear of the next corner, 60 away. (-1,
    // -1) means no excluded zone in the middle.
    cv::cornerSubPix(m, corners, cv::Size(half, half), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 50, 1e-4));
    return true;
}

// The detector numbers a board's corners from either end: the right view's
// order must run the same way as the left's.
bool same_order(const std::vector<cv::Point2f> &left, std::vector<cv::Point2f> &right, cv::Size pattern) {
    // Vectors from the first corner to the last, one per view. If they point opposite ways, the
    // right list is reversed in place, which for a full grid in row order is the same as numbering
    // it from the other end.
    const cv::Point2f l = left.back() - left.front(), r = right.back() - right.front();
    if (l.dot(r) < 0) std::reverse(right.begin(), right.end());
    // Compares the first rows as well, since the diagonals can agree while the rows run
    // differently. The test below asks for a cosine above 0.5, so directions less than 60 degrees
    // apart. A row of zero length gives 0 > 0 and fails.
    const auto row = [&](const std::vector<cv::Point2f> &c) { return c[static_cast<size_t>(pattern.width - 1)] - c[0]; };
    const cv::Point2f lr = row(left), rr = row(right);
    return lr.dot(rr) > 0.5 * std::hypot(lr.x, lr.y) * std::hypot(rr.x, rr.y);
}

// What is known of one left/right pair. An empty skipped means the pair takes part in the fit, and
// the two errors are filled for such pairs alone. The pictures are held during the search and
// again during the preview, and are empty in between. Once same_order has accepted a pair, equal
// indexes in the two corner lists mean the same board corner.
struct Pair {
    std::string left_name, right_name;
    Gray left, right;
    std::vector<cv::Point2f> left_corners, right_corners;
    bool left_found = false, right_found = false;
    std::string skipped; // why, when not used
    double error_left = 0, error_right = 0;
    double search_seconds = 0; // both views
};

cv::Mat to_bgr(const Gray &g) {
    cv::Mat bgr;
    cv::cvtColor(mat_view(g), bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

// Draws the text twice, a thicker black under a thinner white, so that it reads on dark and bright
// pictures. Size follows the width: 1800 columns give scale 2, thickness 4 and a baseline at row
// 52.
void label(cv::Mat &img, const std::string &text) {
    const double scale = std::max(0.4, img.cols / 900.0);
    const int thick = std::max(1, static_cast<int>(scale * 2));
    const cv::Point at(8, static_cast<int>(24 * scale) + 4);
    cv::putText(img, text, at, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), thick + 2, cv::LINE_AA);
    cv::putText(img, text, at, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255, 255, 255), thick, cv::LINE_AA);
}

// The pair with its detected corners above, and rectified below with
// horizontal lines: on a good calibration every corner sits on the same line
// in both views.
cv::Mat preview(const Pair &p, cv::Size pattern, const cv::Mat maps[4]) {
    const int w = static_cast<int>(p.left.width), h = static_cast<int>(p.left.height);
    // The left view fills the left half and the right view the right half, originals in the upper
    // row and rectified ones below. The four copies cover the whole canvas, so its uninitialised
    // pixels never show.
    cv::Mat canvas(2 * h, 2 * w, CV_8UC3);
    for (int view = 0; view < 2; ++view) {
        const Gray &g = view == 0 ? p.left : p.right;
        cv::Mat top = to_bgr(g);
        const auto &corners = view == 0 ? p.left_corners : p.right_corners;
        // A skipped pair gets a picture too, so the list may be empty here. With the found flag
        // false, OpenCV marks the corners without joining them as a board.
        if (!corners.empty())
            cv::drawChessboardCorners(top, pattern, corners, view == 0 ? p.left_found : p.right_found);
        label(top, std::string(view == 0 ? "left" : "right") +
                       ((view == 0 ? p.left_found : p.right_found) ? "" : ": board not found"));
        // The region has the exact size and type of the source, so copyTo writes into the canvas;
        // with a mismatch it would allocate a new matrix and leave the canvas unchanged.
        top.copyTo(canvas(cv::Rect(view * w, 0, w, h)));
        cv::Mat rectified;
        // maps[0] and maps[1] belong to the left view, maps[2] and maps[3] to the right, in the
        // order run_calibrate fills them.
        cv::remap(mat_view(g), rectified, maps[2 * view], maps[2 * view + 1], cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::Mat bottom;
        cv::cvtColor(rectified, bottom, cv::COLOR_GRAY2BGR);
        // The spacing depends on the height alone, so the lines continue from one view into the
        // other. A height of 960 gives a step of 40 with lines at rows 20, 60, 100 and so on.
        const int step = std::max(12, h / 24);
        for (int y = step / 2; y < h; y += step)
            cv::line(bottom, cv::Point(0, y), cv::Point(w - 1, y), cv::Scalar(0, 200, 0), 1, cv::LINE_AA);
        label(bottom, std::string(view == 0 ? "left" : "right") + ", rectified");
        bottom.copyTo(canvas(cv::Rect(view * w, h, w, h)));
    }
    return canvas;
}

// Nested arrays, one per matrix row. The elements are read as double, so the matrix must be
// CV_64F; at<double> on another type would misread its bytes.
nlohmann::json rows(const cv::Mat &m) {
    nlohmann::json j = nlohmann::json::array();
    for (int r = 0; r < m.rows; ++r) {
        nlohmann::json row = nlohmann::json::array();
        for (int c = 0; c < m.cols; ++c) row.push_back(m.at<double>(r, c));
        j.push_back(row);
    }
    return j;
}

// For vectors: at() with one index works on a single row or a single column, which lets the
// distortion row and the translation share this function. CV_64F is needed here too.
nlohmann::json flat(const cv::Mat &m) {
    nlohmann::json j = nlohmann::json::array();
    for (int i = 0; i < static_cast<int>(m.total()); ++i) j.push_back(m.at<double>(i));
    return j;
}

bool all_finite(std::initializer_list<const cv::Mat *> mats) {
    for (const cv::Mat *m : mats)
        if (!cv::checkRange(*m)) return false;
    return true;
}

} // namespace

// CLI11 keeps references to the fields of o and fills them while parsing, so o must outlive the
// parse; calibrate_command sees to that with a shared pointer.
void add_calibrate_options(CLI::App &sub, CalibrateOptions &o) {
    CLI::App *cb = &sub;
    cb->add_option("inputs", o.inputs,
                   "a FOLDER of numbered left/right images (left_01.png with right_01.png, ...), or the images as "
                   "LEFT RIGHT [LEFT RIGHT ...]")
        ->required()
        ->type_name("FOLDER|LEFT RIGHT...");
    cb->add_option("--board", o.board, "the board's inner corners, COLSxROWS (a 10 x 7 square board is 9x6)")
        ->type_name("COLSxROWS");
    cb->add_option("--square", o.square, "a square's side: 25mm, 2.5cm, 0.025m or 1in (a bare number is mm)")
        ->type_name("SIZE");
    cb->add_option("--out", o.out,
                   "folder for intrinsics.yml, extrinsics.yml and calibration.json (made if missing; earlier "
                   "ones there are replaced, with a note)")
        ->capture_default_str()
        ->type_name("DIR");
    cb->add_option("--preview", o.preview,
                   "folder for a picture of each pair: the detected corners, and the pair rectified with "
                   "horizontal lines")
        ->type_name("DIR");
}

// The order matters: arguments and output paths are checked before the slow search, files are
// written after every check of the fit has passed, and commit comes before the report on standard
// output. Until folders.keep() is reached, an exception leaves the clean-up to the destructors.
int run_calibrate(const CalibrateOptions &o) {
    const cv::Size pattern = parse_board(o.board);
    const double square = parse_square_mm(o.square);

    std::vector<std::pair<std::string, std::string>> names;
    // A single argument must be a folder, and two or more must come in pairs. One argument that is
    // no folder ends as unreadable, while none or an odd number is a usage error.
    if (o.inputs.size() == 1 && is_dir(o.inputs[0])) {
        names = folder_pairs(o.inputs[0], false);
    } else if (o.inputs.size() >= 2 && o.inputs.size() % 2 == 0) {
        for (size_t i = 0; i < o.inputs.size(); i += 2) names.emplace_back(o.inputs[i], o.inputs[i + 1]);
    } else {
        throw Error(o.inputs.size() == 1 ? Exit::unreadable : Exit::usage,
                    o.inputs.size() == 1 ? o.inputs[0] + ": not a folder (give a FOLDER or LEFT RIGHT pairs)"
                                         : "calibrate takes a FOLDER or LEFT RIGHT pairs (an even number of images)");
    }

    // Every output is checked before the work, and they appear together; a
    // folder made for them goes again when the run fails.
    MadeFolders folders;
    folders.make(o.out);
    if (!o.preview.empty()) folders.make(o.preview);
    const std::string dir = o.out + "/";
    // Declared after folders and therefore destroyed before it. Folders are removed only when
    // empty, so anything outputs clears away must be gone first.
    OutputSet outputs;
    for (const auto &in : o.inputs) outputs.guard(in);
    std::vector<std::string> replaced;
    for (const char *name : {"intrinsics.yml", "extrinsics.yml", "calibration.json"}) {
        outputs.check(dir + name);
        // Has to be asked now, because after the commit all three files exist. The list is used
        // for a note once the run has succeeded.
        std::error_code ec;
        if (std::filesystem::exists(dir + name, ec)) replaced.push_back(dir + name);
    }
    // Counts from 1, as the warnings and the final table do: index 0 gives pair_001.png.
    auto preview_name = [&](size_t i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "pair_%03zu.png", i + 1);
        return o.preview + "/" + buf;
    };
    if (!o.preview.empty())
        for (size_t i = 0; i < names.size(); ++i) outputs.check(preview_name(i));

    std::vector<Pair> pairs(names.size());
    uint32_t width = 0, height = 0;
    const auto search_line = [&](size_t done) {
        return "searching for the board: " + std::to_string(done) + " of " + std::to_string(names.size()) + " pairs";
    };
    for (size_t i = 0; i < names.size(); ++i) {
        progress(search_line(i));
        Pair &p = pairs[i];
        p.left_name = names[i].first;
        p.right_name = names[i].second;
        p.left = read_image(p.left_name);
        p.right = read_image(p.right_name);
        // The first left picture sets the size for the whole run, since a single image size goes
        // into the fit, the rectification maps and the files.
        if (i == 0) {
            width = p.left.width;
            height = p.left.height;
            // Squares of 4 pixels at the least, and no side under 16 (where
            // OpenCV's detector cannot even threshold the picture).
            const uint32_t few = static_cast<uint32_t>(std::min(pattern.width, pattern.height) + 1) * 4,
                           many = static_cast<uint32_t>(std::max(pattern.width, pattern.height) + 1) * 4;
            // For a 9x6 board, few is (6 + 1) * 4 = 28 and many is (9 + 1) * 4 = 40, so 40 x 28
            // pixels are required. Short and long sides are compared, so a portrait picture passes
            // as well.
            const uint32_t need_short = std::max(16u, few);
            if (std::min(width, height) < need_short || std::max(width, height) < many)
                throw Error(Exit::size_mismatch, p.left_name + " is " + std::to_string(width) + " x " +
                                                     std::to_string(height) + ": too small to show a " + o.board +
                                                     " board (at least " + std::to_string(many) + " x " +
                                                     std::to_string(need_short) + " pixels)");
        }
        for (const auto *g : {&p.left, &p.right})
            if (g->width != width || g->height != height)
                throw Error(Exit::size_mismatch,
                            (g == &p.left ? p.left_name : p.right_name) + " is " + std::to_string(g->width) + " x " +
                                std::to_string(g->height) + ", " + pairs[0].left_name + " is " +
                                std::to_string(width) + " x " + std::to_string(height));
        // An OpenCV exception ends the run with an Error that names the pair, whereas a board that
        // is merely not found just gets the pair skipped.
        try {
            const auto start = std::chrono::steady_clock::now();
            p.left_found = find_board(p.left, pattern, p.left_corners);
            p.right_found = find_board(p.right, pattern, p.right_corners);
            p.search_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } catch (const cv::Exception &e) {
            throw Error(Exit::bad_calibration, p.left_name + ", " + p.right_name + ": the board search failed: " + e.err);
        }
        // same_order is reached only with both boards found; it reads the first and last corners,
        // which empty lists do not have. It may also reverse right_corners, so the fit must use
        // the lists after this step.
        if (!p.left_found && !p.right_found)
            p.skipped = "the board is not found in either view";
        else if (!p.left_found)
            p.skipped = "the board is not found in the left view";
        else if (!p.right_found)
            p.skipped = "the board is not found in the right view";
        else if (!same_order(p.left_corners, p.right_corners, pattern))
            p.skipped = "the board's corners run different ways in the two views";
        // Only the corners are kept: the previews read the pictures again.
        p.left = Gray();
        p.right = Gray();
    }
    progress(search_line(names.size()), true);
    progress_done();

    // Indexes into pairs, ascending. Position k here matches img1[k], img2[k] and fit.per_pair[k],
    // which is how the errors find their way back to the right pair.
    std::vector<size_t> used;
    for (size_t i = 0; i < pairs.size(); ++i)
        if (pairs[i].skipped.empty()) used.push_back(i);
    // Warned before the count is tested, so the reasons are shown even when too few pairs remain
    // and the run stops.
    for (size_t i = 0; i < pairs.size(); ++i)
        if (!pairs[i].skipped.empty())
            warn("pair " + std::to_string(i + 1) + " (" + pairs[i].left_name + ", " + pairs[i].right_name +
                 ") skipped: " + pairs[i].skipped);
    if (used.size() < kMinCalibrationPairs)
        throw Error(Exit::bad_calibration,
                    std::to_string(used.size()) + " of " + std::to_string(pairs.size()) +
                        " pairs show the board in both views; a calibration needs at least " +
                        std::to_string(kMinCalibrationPairs));

    // The corners in the board's own plane, in the row-by-row order of the detected ones. With 25
    // mm squares, row 1, column 2 is (50, 25, 0). The millimetres used here are what make the
    // translation come out in millimetres.
    std::vector<cv::Point3f> board;
    for (int r = 0; r < pattern.height; ++r)
        for (int c = 0; c < pattern.width; ++c)
            board.emplace_back(static_cast<float>(c * square), static_cast<float>(r * square), 0.0f);
    std::vector<std::vector<cv::Point2f>> img1, img2;
    for (size_t i : used) {
        img1.push_back(pairs[i].left_corners);
        img2.push_back(pairs[i].right_corners);
    }
    const cv::Size size(static_cast<int>(width), static_cast<int>(height));
    // Tangential distortion trades off against the principal points, and so
    // against the rotation between the cameras: it is taken as zero, as most
    // stereo calibrations do, and so is the third radial term.
    // Poses that cannot tell the focal lengths apart from the distance to
    // the board: the same pose again, or the board facing one way in every
    // pair (a translation changes nothing of it).
    const PoseVariety variety = pose_variety(board, img1, img2, size);
    // The earlier test counted pairs, this one counts poses: eight pairs showing four different
    // poses pass there and stop here.
    if (variety.distinct < kMinCalibrationPairs)
        throw Error(Exit::bad_calibration,
                    "the board is in " + std::to_string(variety.distinct) + " distinct pose" +
                        (variety.distinct == 1 ? "" : "s") + " in the " + std::to_string(used.size()) +
                        " pairs that show it (a pair that repeats a pose adds nothing); a calibration needs at least " +
                        std::to_string(kMinCalibrationPairs));
    if (variety.tilt_degrees < kMinBoardTiltDegrees)
        throw Error(Exit::bad_calibration,
                    "the board faces the same way in every pair (its orientations differ by " +
                        fixed(variety.tilt_degrees, 1) + " degrees at most, under " +
                        fixed(kMinBoardTiltDegrees, 0) +
                        "), which leaves the focal lengths unknown: tilt it by 20 to 40 degrees, different ways, "
                        "in some of the pairs");
    const StereoFit fit = fit_stereo(board, img1, img2, size, [&](const std::string &stage, int iteration, double e) {
        progress(stage + ": iteration " + std::to_string(iteration) + ", RMS error " + fixed(e, 4) +
                 " px");
    });
    progress_done();
    // The poses may still leave a focal length loose: the spread a corner
    // noise of the fit's own error gives it.
    for (size_t k : {0, 1, 4, 5}) {
        // Indexes 0 and 1 are the left camera's fx and fy, 4 and 5 the right camera's; k = 5, for
        // example, picks K(1, 1) of the right one.
        const cv::Matx33d &K = k < 4 ? fit.left.K : fit.right.K;
        const double f = k % 2 == 0 ? K(0, 0) : K(1, 1);
        // Allows a spread of up to a tenth of the focal length, 80 px for 800 px. Written as a
        // negated comparison so that a NaN spread is refused too.
        if (!(fit.spread[k] <= 0.1 * f))
            throw Error(Exit::bad_calibration,
                        std::string("the poses do not pin down the ") + (k < 4 ? "left" : "right") +
                            " camera's focal length: " + (k % 2 == 0 ? "fx " : "fy ") + fixed(f, 1) +
                            " px is uncertain by " + fixed(fit.spread[k], 1) +
                            " px; tilt the board by 20 to 40 degrees, different ways, in more of the pairs");
    }
    const cv::Mat K1(fit.left.K), K2(fit.right.K), R(fit.R), T(fit.T);
    // reshape(1, 1) lays the coefficients out as one row of one channel, and clone() gives each
    // matrix storage of its own.
    const cv::Mat D1 = cv::Mat(fit.left.D).reshape(1, 1).clone(), D2 = cv::Mat(fit.right.D).reshape(1, 1).clone();
    const double rms = fit.rms;
    // Stops NaN and infinite values before they reach the rectification and the files.
    if (!std::isfinite(rms) || !all_finite({&K1, &D1, &K2, &D2, &R, &T}))
        throw Error(Exit::bad_calibration, "the calibration did not converge (boards in too few poses?)");
    for (size_t k = 0; k < used.size(); ++k) {
        pairs[used[k]].error_left = fit.per_pair[k][0];
        pairs[used[k]].error_right = fit.per_pair[k][1];
    }

    cv::Mat R1, R2, P1, P2, Q;
    // CALIB_ZERO_DISPARITY gives both rectified views the same principal point, and alpha 0 scales
    // them so that no uncovered pixels show. R1 and P1 belong to the left view, R2 and P2 to the
    // right.
    cv::stereoRectify(K1, D1, K2, D2, size, R, T, R1, R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY, 0);

    // OpenCV's pair of files, as its stereo sample writes them, with the
    // frame size for the tool's check.
    cv::FileStorage in(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    in << "M1" << K1 << "D1" << D1 << "M2" << K2 << "D2" << D2 << "image_size" << size;
    // The storage lives in memory, where ".yml" just selects the format. Releasing it completes
    // the text, which then goes through the same writer as the other outputs.
    write_text_file(dir + "intrinsics.yml", in.releaseAndGetString());
    cv::FileStorage ex(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    ex << "R" << R << "T" << T << "R1" << R1 << "R2" << R2 << "P1" << P1 << "P2" << P2 << "Q" << Q;
    write_text_file(dir + "extrinsics.yml", ex.releaseAndGetString());
    // A list of pairs that start with a string becomes a JSON object, while the two numbers of
    // image_size become an array.
    const nlohmann::json j = {{"K1", rows(K1)},
                              {"D1", flat(D1)},
                              {"K2", rows(K2)},
                              {"D2", flat(D2)},
                              {"R", rows(R)},
                              {"T", flat(T)},
                              {"image_size", {size.width, size.height}},
                              {"units", "T in millimetres"},
                              {"reprojection_rms_px", rms},
                              {"pairs_used", used.size()}};
    write_text_file(dir + "calibration.json", j.dump(2) + "\n");

    if (!o.preview.empty()) {
        cv::Mat maps[4];
        // The CV_16SC2 form splits a map in two, whole coordinates and interpolation indexes, so
        // the two halves must be passed to remap together. One set serves all pairs because they
        // share one size.
        cv::initUndistortRectifyMap(K1, D1, R1, P1, size, CV_16SC2, maps[0], maps[1]);
        cv::initUndistortRectifyMap(K2, D2, R2, P2, size, CV_16SC2, maps[2], maps[3]);
        for (size_t i = 0; i < pairs.size(); ++i) {
            pairs[i].left = read_image(pairs[i].left_name);
            pairs[i].right = read_image(pairs[i].right_name);
            // The files are read a second time and may have changed since the search. The maps and
            // the canvas are laid out for the first size, so another size cannot be drawn.
            if (pairs[i].left.width != width || pairs[i].left.height != height || pairs[i].right.width != width ||
                pairs[i].right.height != height)
                throw Error(Exit::size_mismatch, pairs[i].left_name + ": changed while the calibration ran");
            const cv::Mat picture = preview(pairs[i], pattern, maps);
            pairs[i].left = Gray();
            pairs[i].right = Gray();
            const std::string png = encode_png(picture);
            if (png.empty()) throw Error(Exit::cannot_write, preview_name(i) + ": cannot encode the picture");
            write_text_file(preview_name(i), png);
        }
    }
    // Commit first, then keep: if the commit throws, the folders still count as provisional and
    // are removed when empty.
    outputs.commit();
    folders.keep();
    if (!replaced.empty()) {
        std::string list;
        // Joins the names as "a", "a and b" or "a, b and c".
        for (size_t i = 0; i < replaced.size(); ++i)
            list += (i == 0 ? "" : i + 1 == replaced.size() ? " and " : ", ") + replaced[i];
        note("replaced the earlier " + list);
    }
    {
        std::array<double, 9> r{};
        std::array<double, 3> t{};
        // Unrolls the rotation row by row: i = 5 is row 1, column 2.
        for (int i = 0; i < 9; ++i) r[static_cast<size_t>(i)] = R.at<double>(i / 3, i % 3);
        for (int i = 0; i < 3; ++i) t[static_cast<size_t>(i)] = T.at<double>(i);
        for (const auto &w : calibration_warnings(rms, r, t)) warn(w);
    }

    // What was measured.
    std::cout << "pair  reprojection error px (left, right)  files\n";
    for (size_t i = 0; i < pairs.size(); ++i) {
        const Pair &p = pairs[i];
        // Holds just the numbers and fixed words; the file names go straight to the stream, so
        // long paths are not cut.
        char line[96];
        // The first figure is the root mean square of the two views, which weigh the same because
        // they have equally many corners: 0.3 and 0.4 give 0.354.
        if (p.skipped.empty())
            std::snprintf(line, sizeof line, "%4zu  %8.3f (%.3f, %.3f)  ", i + 1,
                          std::sqrt((p.error_left * p.error_left + p.error_right * p.error_right) / 2), p.error_left,
                          p.error_right);
        else
            std::snprintf(line, sizeof line, "%4zu  skipped: ", i + 1);
        std::cout << line << (p.skipped.empty() ? "" : p.skipped + "  ") << p.left_name << " + " << p.right_name
                  << "\n";
    }
    // Rodrigues turns the matrix into a vector along the rotation axis whose length is the angle
    // in radians. (0, 0.05, 0) is about 2.865 degrees around y.
    const cv::Mat rv = [&] {
        cv::Mat v;
        cv::Rodrigues(R, v);
        return v;
    }();
    const double deg = 180.0 / M_PI;
    const double angle = cv::norm(rv) * deg;
    // Index 0 is valid and the average below divides by a non-zero count, because the run has
    // stopped earlier with fewer than kMinCalibrationPairs pairs. Among equal times the first pair
    // is named.
    size_t slowest = 0;
    double searched = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        searched += pairs[i].search_seconds;
        if (pairs[i].search_seconds > pairs[slowest].search_seconds) slowest = i;
    }
    std::cout << used.size() << " of " << pairs.size() << " pairs used"
              << (used.size() < pairs.size() ? " (the others are skipped, see above)" : "") << "\n"
              << "board search " << fixed(searched / static_cast<double>(pairs.size()), 2)
              << " s a pair on average, at most " << fixed(pairs[slowest].search_seconds, 2) << " s (pair "
              << slowest + 1 << ")\n"
              << "RMS reprojection error " << fixed(rms, 3) << " px\n"
              << "focal length: left " << fixed(K1.at<double>(0, 0), 2) << " x "
              << fixed(K1.at<double>(1, 1), 2) << " px, right " << fixed(K2.at<double>(0, 0), 2) << " x "
              << fixed(K2.at<double>(1, 1), 2) << " px\n"
              << "principal point: left (" << fixed(K1.at<double>(0, 2), 2) << ", "
              << fixed(K1.at<double>(1, 2), 2) << ") px, right (" << fixed(K2.at<double>(0, 2), 2) << ", "
              << fixed(K2.at<double>(1, 2), 2) << ") px\n"
              << "radial distortion k1, k2: left " << fixed(D1.at<double>(0), 4) << ", "
              << fixed(D1.at<double>(1), 4) << "; right " << fixed(D2.at<double>(0), 4) << ", "
              << fixed(D2.at<double>(1), 4) << "\n"
              << "baseline " << fixed(cv::norm(T), 2) << " mm (T = [" << fixed(T.at<double>(0), 2) << ", "
              << fixed(T.at<double>(1), 2) << ", " << fixed(T.at<double>(2), 2) << "] mm)\n"
              << "rotation between the cameras " << fixed(angle, 3) << " degrees (about x "
              << fixed(rv.at<double>(0) * deg, 3) << ", y " << fixed(rv.at<double>(1) * deg, 3) << ", z "
              << fixed(rv.at<double>(2) * deg, 3) << ")\n"
              << "wrote " << dir << "intrinsics.yml, " << dir << "extrinsics.yml, " << dir << "calibration.json"
              << (o.preview.empty() ? "" : " and " + std::to_string(pairs.size()) + " pictures in " + o.preview)
              << "\n";
    return 0;
}

// Both lambdas hold the same options record, so what parsing fills in is what the run reads. The
// shared pointer keeps it alive as long as either of them exists.
Subcommand calibrate_command() {
    auto o = std::make_shared<CalibrateOptions>();
    return {"calibrate",
            "calibrate a stereo rig from chessboard pairs; writes intrinsics.yml, extrinsics.yml and "
            "calibration.json for --calib",
            [o](CLI::App &sub) { add_calibrate_options(sub, *o); }, [o] { return run_calibrate(*o); }};
}

} // namespace parvex::cli
