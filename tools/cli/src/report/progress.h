// The text of the progress line of long runs (drawn by progress() of
// messages.h): a bar with the share done when the total is known, frames per
// second and the time left.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace parvex::cli {

// When a progress line may be drawn again: at most once per `gap`, however
// fast the frames come, with the first line and a final one drawn at once.
class RedrawLimiter {
public:
    using Clock = std::chrono::steady_clock;
    explicit RedrawLimiter(Clock::duration gap) : gap_(gap) {}
    // True when a line may be drawn at `now` (and it is then taken as drawn).
    bool due(Clock::time_point now, bool final = false);
    // A new line: its first state is drawn at once.
    void reset() { drawn_ = false; }

private:
    Clock::duration gap_;
    Clock::time_point last_{};
    bool drawn_ = false;
};

class ProgressText {
public:
    // `total` 0: unknown (no bar, no time left). The clock starts now.
    explicit ProgressText(size_t total);
    // The line for `done` frames, with `note` after the figures.
    std::string operator()(size_t done, const std::string &note = "") const;

    // The same for `seconds` since the start.
    static std::string format(size_t done, size_t total, double seconds, const std::string &note);

private:
    size_t total_;
    std::chrono::steady_clock::time_point start_;
};

} // namespace parvex::cli
