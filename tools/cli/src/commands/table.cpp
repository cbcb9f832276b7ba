/*
 * Collects the subcommands into one list in a fixed order; the program name goes only to
 * demo_command.
 */
#include "commands/command.h"

namespace parvex::cli {

std::vector<Subcommand> subcommands(const std::string &program) {
    std::vector<Subcommand> all;
    all.push_back(analyze_command());
    all.push_back(sequence_command());
    all.push_back(converge_command());
    all.push_back(demo_command(program));
    all.push_back(calibrate_command());
    return all;
}

} // namespace parvex::cli
