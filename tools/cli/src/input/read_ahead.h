// A source read on a thread of its own, a few pairs ahead of the thread
// that takes them, so that decoding a frame and making its views' luma
// overlap the analysis of the frames before. Pairs, the end and errors come
// out in the source's order, as the source gives them; the notes and
// warnings the source says while reading a pair go out when that pair (or
// the end, or the error) is taken, so that they stand where they would
// without the thread. The thread takes no signal (SIGINT, SIGTERM, SIGHUP):
// the thread that writes the results holds them while it writes a line.
// Where no thread can be started the source is read on the taker's thread.
#pragma once

#include "input/frames.h"

#include <cstddef>
#include <memory>

namespace parvex::cli {

std::unique_ptr<StereoSource> read_ahead(std::unique_ptr<StereoSource> source, size_t depth = 3);

} // namespace parvex::cli
