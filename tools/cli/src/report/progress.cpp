/*
 * Decides when a progress line may be redrawn and composes its text. The time since construction
 * is passed to the static format(), whose result depends on its arguments alone.
 */
#include "report/progress.h"

#include <cmath>
#include <cstdio>

namespace parvex::cli {

namespace {

// Rounds before splitting, so 59.6 seconds reads "1:00" and not "0:60"; 3725 seconds reads
// "1:02:05".
std::string clock_text(double seconds) {
    const long long s = std::llround(seconds);
    char buf[48];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

} // namespace

bool RedrawLimiter::due(Clock::time_point now, bool final) {
    // A refused call leaves last_ alone, so the gap runs from the last line drawn.
    if (drawn_ && !final && now - last_ < gap_) return false;
    drawn_ = true;
    last_ = now;
    return true;
}

ProgressText::ProgressText(size_t total) : total_(total), start_(std::chrono::steady_clock::now()) {}

std::string ProgressText::operator()(size_t done, const std::string &note) const {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    return format(done, total_, seconds, note);
}

std::string ProgressText::format(size_t done, size_t total, double seconds, const std::string &note) {
    std::string out;
    char buf[96];
    // A container's count can be short of the frames that come: past it the
    // bar gives way to a plain count.
    const bool bar = total != 0 && done <= total;
    if (bar) {
        // 50 of 200 fills 50 * 24 / 200 = 6 places. As done is at most total here, width - filled
        // cannot wrap.
        const size_t width = 24, filled = done * width / total;
        out = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
        std::snprintf(buf, sizeof buf, "%zu/%zu %3zu%%", done, total, done * 100 / total);
        out += buf;
    } else {
        out = "frame " + std::to_string(done);
    }
    // Without elapsed time or a finished frame there is no rate to divide by.
    if (seconds > 0 && done > 0) {
        const double rate = static_cast<double>(done) / seconds;
        std::snprintf(buf, sizeof buf, "  %.1f frames/s", rate);
        out += buf;
        if (bar) out += "  " + clock_text(static_cast<double>(total - done) / rate) + " left";
    }
    if (!note.empty()) out += "  " + note;
    return out;
}

} // namespace parvex::cli
