// Work spread over the cores the process may use, on threads of the tool's
// own (OpenCV's pool stays off, see main.cpp), started once and kept. The
// parts are handed out in turn; each must write only what belongs to its
// index, so that the whole comes out the same whatever the split and
// whichever thread ran a part. When no thread can be started (a thread
// limit, memory pressure) the calling thread does every part. The first
// exception a part throws is rethrown once all of them are done.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace parvex::cli {

void for_each_part(size_t parts, const std::function<void(size_t)> &part);

// Two jobs at once: `second` on a thread of its own where one starts.
void both(const std::function<void()> &first, const std::function<void()> &second);

// One job beside the caller's own work, on a thread of the object's own,
// started with the first job and kept for the next (so that the memory
// its jobs use stays in one place), or, where none starts, done at once
// by the caller: its result is taken with wait(), which rethrows what it
// threw. Waited for when destroyed.
class Beside {
public:
    Beside() = default;
    ~Beside();
    Beside(const Beside &) = delete;
    Beside &operator=(const Beside &) = delete;
    // Starts `job`; one that is running is waited for first.
    void start(std::function<void()> job);
    // Whether a job was started and not yet waited for.
    bool pending() const { return pending_; }
    void wait();

private:
    void serve();
    void finish();
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_; // the job handed to the thread, until it is done
    bool working_ = false, stop_ = false;
    std::exception_ptr error_;
    bool pending_ = false;
};

} // namespace parvex::cli
