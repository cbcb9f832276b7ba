#include "measure/workers.h"

#include "input/av_reader.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace parvex::cli {

void for_each_part(size_t parts, const std::function<void(size_t)> &part) {
    if (parts == 0) return;
    const size_t threads = std::min<size_t>(parts, static_cast<size_t>(std::min(usable_cores(), 16)));
    if (threads <= 1) {
        for (size_t i = 0; i < parts; ++i) part(i);
        return;
    }
    std::atomic<size_t> next{0};
    std::exception_ptr error;
    std::mutex mutex;
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < parts;) {
            try {
                part(i);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex);
                if (!error) error = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(threads - 1);
        while (helpers.size() + 1 < threads) helpers.emplace_back(work);
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) {
    }
    work();
    for (auto &t : helpers) t.join();
    if (error) std::rethrow_exception(error);
}

void both(const std::function<void()> &first, const std::function<void()> &second) {
    for_each_part(2, [&](size_t i) { i == 0 ? first() : second(); });
}

} // namespace parvex::cli
