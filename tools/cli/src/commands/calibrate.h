// `parvex calibrate`: a stereo calibration from chessboard pairs, written as
// OpenCV's intrinsics.yml / extrinsics.yml and as the tool's calibration.json,
// ready for --calib.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace parvex::cli {

struct CalibrateOptions {
    std::vector<std::string> inputs; // one FOLDER of left/right pairs, or LEFT RIGHT [LEFT RIGHT ...]
    std::string board;               // inner corners, "9x6"
    std::string square;              // side of a square, "25mm" (mm, cm, m or in; a bare number is mm)
    std::string out = ".";           // folder for the three files (made when missing)
    std::string preview;             // folder for one picture per pair, or empty
};

// Fewest pairs with the board found in both views that a calibration rests on.
constexpr size_t kMinCalibrationPairs = 5;
// The least angle between two of the board's orientations: boards that all
// face one way (within a few degrees, as lens distortion makes them seem)
// cannot tell a focal length from the distance to the board.
constexpr double kMinBoardTiltDegrees = 10;

// Registers the subcommand's options on `sub`, filling `options` when it is parsed.
void add_calibrate_options(CLI::App &sub, CalibrateOptions &options);

// Runs the calibration; returns the exit code or throws Error.
int run_calibrate(const CalibrateOptions &options);

} // namespace parvex::cli
