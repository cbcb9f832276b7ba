// Exit codes of the parvex tool and the one exception type that carries them.
//
// Every failure the tool can diagnose ends the program with its own exit code
// and a single line on standard error, so that scripts can tell the causes
// apart. The table is repeated in README and in `parvex --help`.
#pragma once

#include <stdexcept>
#include <string>

namespace parvex::cli {

enum class Exit : int {
    ok = 0,
    internal = 1,         // a fault of the tool itself
    usage = 2,            // unknown option, missing argument, malformed value
    out_of_range = 3,     // an option value outside its accepted range
    unreadable = 4,       // a missing, unreadable or empty input file, folder or stream
    bad_image = 5,        // a file that does not decode whole to an 8-bit image
    size_mismatch = 6,    // left and right differ in size, or a frame is unusable
    bad_calibration = 7,  // a calibration that cannot be read or made (file, chessboards, alignment)
    truncated_stream = 8, // a raw frame stream that ends in the middle of a frame
    cannot_write = 9,     // an output file, folder or standard output that cannot be written
    library = 10,         // the library refused a call
    no_memory = 11,       // not enough memory for what the input holds
};

const char *exit_code_table();

class Error : public std::runtime_error {
public:
    Error(Exit code, const std::string &message) : std::runtime_error(message), code_(code) {}
    Exit code() const noexcept { return code_; }

private:
    Exit code_;
};

} // namespace parvex::cli
