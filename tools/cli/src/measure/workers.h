// Work spread over the cores the process may use, on threads of the tool's
// own (OpenCV's pool stays off, see main.cpp), started once and kept. The
// parts are handed out in turn; each must write only what belongs to its
// index, so that the whole comes out the same whatever the split and
// whichever thread ran a part. When no thread can be started (a thread
// limit, memory pressure) the calling thread does every part. The first
// exception a part throws is rethrown once all of them are done.
#pragma once

#include <cstddef>
#include <functional>

namespace parvex::cli {

void for_each_part(size_t parts, const std::function<void(size_t)> &part);

// Two jobs at once: `second` on a thread of its own where one starts.
void both(const std::function<void()> &first, const std::function<void()> &second);

} // namespace parvex::cli
