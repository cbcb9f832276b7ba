// Sources of stereo frame pairs for `parvex sequence`: a folder of numbered
// image files, or a stream of raw 8-bit frames.
#pragma once

#include "image.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace parvex::cli {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The next pair, or false at the end. Throws Error on bad input.
    virtual bool next(Gray &left, Gray &right) = 0;
    // Number of pairs when known in advance, else 0.
    virtual size_t size_hint() const { return 0; }
};

// Pairs of files in `dir`: every image whose name contains "left" (any case)
// with the same name with "right" in its place; or, with `side_by_side`,
// every image whose name holds a number. Ordered by the last number in the
// name. Throws Error(unreadable) when the folder holds no such files or a
// partner is missing.
std::unique_ptr<FrameSource> folder_source(const std::string &dir, bool side_by_side);

// The ordered list of pairs that folder_source would read, for messages and tests.
std::vector<std::pair<std::string, std::string>> folder_pairs(const std::string &dir, bool side_by_side);

// Raw 8-bit frames of width x height samples from `stream`: left then right,
// or with `side_by_side` one frame holding both halves. Throws
// Error(truncated_stream) when the stream ends inside a frame.
std::unique_ptr<FrameSource> raw_source(std::FILE *stream, const std::string &name, uint32_t width,
                                        uint32_t height, bool side_by_side);

// Splits `text` at `separator` into unsigned decimal numbers of at most 9
// digits each (spaces around them allowed); false unless there are exactly
// `count` of them.
bool parse_numbers(const std::string &text, char separator, size_t count, std::vector<uint32_t> &out);

// Parses "WxH"; throws Error(usage) or Error(out_of_range).
void parse_size(const std::string &text, uint32_t &width, uint32_t &height, const char *option = "--raw");

} // namespace parvex::cli
