// `parvex demo`: a synthetic stereo scene of known geometry, analysed, with
// the pictures written into a folder and the results printed beside what the
// geometry predicts.
#pragma once

#include <string>

namespace parvex::cli {

struct DemoOptions {
    std::string out_dir = "parvex-demo";
    std::string size = "640x360"; // WIDTHxHEIGHT of the rendered scene
    long long take = 24;          // frames of the moving take (0: none)
    bool json = false;
    std::string program = "parvex"; // how the tool was invoked, for the hint it prints
};

int run_demo(const DemoOptions &options);

} // namespace parvex::cli
