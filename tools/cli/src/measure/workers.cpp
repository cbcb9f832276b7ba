/*
 * Runs indexed parts of a piece of work on the calling thread and shared pool threads, and single
 * jobs on a thread kept by a Beside. for_each_part() queues one shared Job for several helpers,
 * takes parts itself, then waits until no helper is inside a part and rethrows the first error
 * caught. A Beside holds one job at a time: start() hands it over and wait() collects its end and
 * its error.
 */
#include "measure/workers.h"

#include "input/av_reader.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace parvex::cli {

namespace {

// One call's parts, shared by the caller and the helpers it asked for: a
// helper that starts after every part is taken finds nothing to do, and
// the caller waits only for helpers that took a part.
struct Job {
    Job(size_t n, const std::function<void(size_t)> &f) : parts(n), part(f) {}
    const size_t parts;
    // Refers to the caller's function, so it may be called only while for_each_part() has not
    // returned; help() keeps to that.
    const std::function<void(size_t)> &part;
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::condition_variable idle;
    size_t busy = 0; // helpers inside a part
    std::exception_ptr error;

    void run_parts() {
        // fetch_add gives each index to one thread. Every thread overshoots once to leave the
        // loop: 3 parts on 2 threads leave next at 5, hence the tests with < and >= rather than
        // equality.
        for (size_t i; (i = next.fetch_add(1)) < parts;) {
            try {
                part(i);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex);
                // Only the first error is kept, and the remaining parts still run.
                if (!error) error = std::current_exception();
            }
        }
    }
    void help() {
        {
            // The test and the count share the mutex with the caller's wait. The caller waits only
            // after next has reached parts, so a helper that locks later leaves without touching
            // part, and one that locked earlier is already in busy.
            const std::lock_guard<std::mutex> lock(mutex);
            if (next.load() >= parts) return;
            ++busy;
        }
        run_parts();
        const std::lock_guard<std::mutex> lock(mutex);
        if (--busy == 0) idle.notify_all();
    }
};

// The tool's threads, started once, on first need, and kept for the
// process: a frame's work in parts costs no thread start. They take no
// signals (the main thread does), and end with the process.
class Pool {
public:
    static Pool &get() {
        static Pool pool;
        return pool;
    }
    // Asks up to `helpers` threads to help with `job`; the threads there
    // are (fewer where they cannot start).
    size_t ask(const std::shared_ptr<Job> &job, size_t helpers) {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Counts all threads, busy or not, so the pool grows to the largest number of helpers
        // asked for.
        while (threads_.size() < helpers) {
            try {
                threads_.emplace_back(&Pool::serve, this);
            } catch (const std::system_error &) {
                break;
            } catch (const std::bad_alloc &) {
                break;
            }
        }
        const size_t n = std::min(helpers, threads_.size());
        // One entry per helper wanted, all sharing the same job.
        for (size_t i = 0; i < n; ++i) queue_.push_back(job);
        if (n) wake_.notify_all();
        return n;
    }
    ~Pool() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto &t : threads_) t.join();
    }

private:
    Pool() = default;
    void serve() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                // On stop, entries still queued are taken first; the thread ends once the queue is
                // empty.
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job->help();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

} // namespace

void for_each_part(size_t parts, const std::function<void(size_t)> &part) {
    if (parts == 0) return;
    // 40 parts on 8 cores give 8 threads: the caller and 7 helpers. Beyond 16 cores the number
    // stays 16.
    const size_t threads = std::min<size_t>(parts, static_cast<size_t>(std::min(usable_cores(), 16)));
    if (threads <= 1) {
        // Here an exception leaves at once and skips the later parts, unlike the threaded path.
        for (size_t i = 0; i < parts; ++i) part(i);
        return;
    }
    const auto job = std::make_shared<Job>(parts, part);
    Pool::get().ask(job, threads - 1);
    // The caller can finish every part alone, so progress needs no free helper, even when a part
    // itself calls for_each_part().
    job->run_parts();
    std::unique_lock<std::mutex> lock(job->mutex);
    job->idle.wait(lock, [&] { return job->busy == 0; });
    if (job->error) std::rethrow_exception(job->error);
}

void both(const std::function<void()> &first, const std::function<void()> &second) {
    for_each_part(2, [&](size_t i) { i == 0 ? first() : second(); });
}

} // namespace parvex::cli

namespace parvex::cli {

Beside::~Beside() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Beside::serve() {
    // Signals are the main thread's to take.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || working_; });
        // Tests working_ rather than stop_, so a job already handed over is run before the thread
        // ends.
        if (!working_) return;
        lock.unlock();
        try {
            // Runs unlocked; job_ and error_ stay this thread's until working_ is cleared under
            // the mutex.
            job_();
        } catch (...) {
            error_ = std::current_exception();
        }
        // Destroys what the job captured before a waiter is let go.
        job_ = nullptr;
        lock.lock();
        working_ = false;
        changed_.notify_all();
    }
}

void Beside::start(std::function<void()> job) {
    // Waits for the job before; an error of it that wait() has not taken is dropped.
    finish();
    error_ = nullptr;
    pending_ = true;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread(&Beside::serve, this);
        } catch (const std::system_error &) {
        } catch (const std::bad_alloc &) {
        }
    }
    if (!thread_.joinable()) {
        try {
            // Without a thread the job runs here, and its error is still kept for wait().
            job();
        } catch (...) {
            error_ = std::current_exception();
        }
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        job_ = std::move(job);
        working_ = true;
    }
    changed_.notify_all();
}

void Beside::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !working_; });
}

void Beside::wait() {
    finish();
    pending_ = false;
    // The exchange clears the error, so a second wait() does not throw it again.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

} // namespace parvex::cli
