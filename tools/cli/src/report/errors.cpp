/*
 * Holds the help text for the exit codes 0 to 11 as one string constant.
 */
#include "report/errors.h"

namespace parvex::cli {

// Kept beside the enum: a new exit code is a new line here, in README's
// table and in docs/bad-input.md.
const char *exit_code_table() {
    // Adjacent literals join into one string with static storage, so the caller may keep the
    // pointer and must not free it. Codes end in the third column and wrapped text is indented by
    // five spaces; a new entry has to keep that layout and end each printed line with its own
    // newline.
    return "Exit codes:\n"
           "  0  success\n"
           "  1  internal error\n"
           "  2  usage: unknown option, missing argument, malformed value\n"
           "  3  an option value out of range\n"
           "  4  a missing, unreadable or empty input (file, folder or frame stream); images are read from\n"
           "     regular files only, never from a pipe or a device\n"
           "  5  an input that does not decode whole to an 8-bit image (cut short, corrupt, or claiming\n"
           "     more pixels than the file can hold)\n"
           "  6  left and right of different sizes, frames unusable (odd side-by-side width, too small), or a\n"
           "     stereo photo without two views (an MPO of one image, a mono JPS)\n"
           "  7  a calibration that cannot be read or made: a malformed file (the message names the file\n"
           "     and the field), too few usable chessboard pairs, or an alignment that cannot be estimated\n"
           "  8  a raw frame stream that ends in the middle of a frame\n"
           "  9  an output file or standard output that cannot be written\n"
           " 10  the library refused a call\n"
           " 11  not enough memory\n";
}

} // namespace parvex::cli
