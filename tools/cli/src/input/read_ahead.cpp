/*
 * Runs a StereoSource on a reader thread and passes its pairs to the taker through a bounded
 * queue. The reader waits for room, takes a spare pair to refill, reads without holding the lock
 * and pushes the result; next() pops it and hands the caller's old pair back as a spare. The mutex
 * guards the queue, the spares and the stop flag, and one condition variable signals both room and
 * new items. The end or an exception travels as a last item, after which the reader leaves.
 */
#include "input/read_ahead.h"

#include "report/messages.h"

#include <pthread.h>

#include <csignal>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace parvex::cli {

namespace {

class ReadAhead : public StereoSource {
public:
    ReadAhead(std::unique_ptr<StereoSource> source, size_t depth)
        : source_(std::move(source)), depth_(depth < 1 ? 1 : depth), size_hint_(source_->size_hint()),
          fps_(source_->fps()) {
        try {
            // Started last, once the size hint and rate have been read, so the taker does not
            // touch source_ while the reader uses it. If starting fails, thread_ stays unjoinable
            // and next() reads directly.
            thread_ = std::thread(&ReadAhead::read, this);
        } catch (const std::system_error &) {
        } catch (const std::bad_alloc &) {
        }
    }

    ~ReadAhead() override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    bool next(StereoPair &pair) override {
        if (!thread_.joinable()) return source_->next(pair);
        // After the last item nothing more is pushed, so another wait would never end.
        if (finished_) return false;
        Item item;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !ready_.empty(); });
            item = std::move(ready_.front());
            ready_.pop_front();
            // The caller's last pair, for the reader to fill again.
            if (!item.end) spare_.push_back(std::move(pair));
        }
        changed_.notify_all();
        say_kept(item.said);
        if (item.end) {
            finished_ = true;
            if (item.error) std::rethrow_exception(item.error);
            return false;
        }
        pair = std::move(item.pair);
        return true;
    }

    size_t size_hint() const override { return size_hint_; }
    double fps() const override { return fps_; }

private:
    struct Item {
        StereoPair pair;
        bool end = false;
        std::exception_ptr error;
        std::vector<KeptMessage> said;
    };

    void read() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        for (bool end = false; !end;) {
            Item item;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // With a depth of 3 the reader starts a pair when at most two are waiting, so
                // ready_ never holds more than three.
                changed_.wait(lock, [&] { return stop_ || ready_.size() < depth_; });
                if (stop_) return;
                if (!spare_.empty()) {
                    item.pair = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            keep_messages_here(&item.said);
            try {
                item.end = !source_->next(item.pair);
            } catch (...) {
                // An exception leaving the thread's function would terminate the program, so it is
                // carried to the taker and rethrown there.
                item.error = std::current_exception();
                item.end = true;
            }
            // The pointer given above is into this local item, so it must be withdrawn before the
            // item is moved away.
            keep_messages_here(nullptr);
            end = item.end;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                ready_.push_back(std::move(item));
            }
            changed_.notify_all();
        }
    }

    std::unique_ptr<StereoSource> source_;
    const size_t depth_;
    const size_t size_hint_;
    const double fps_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> ready_;
    std::vector<StereoPair> spare_;
    bool stop_ = false;
    bool finished_ = false; // the taker's: the end or the error was taken
    std::thread thread_;
};

} // namespace

std::unique_ptr<StereoSource> read_ahead(std::unique_ptr<StereoSource> source, size_t depth) {
    return std::make_unique<ReadAhead>(std::move(source), depth);
}

} // namespace parvex::cli
