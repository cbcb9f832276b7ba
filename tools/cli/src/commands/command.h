// The tool's subcommands, as the dispatcher in main.cpp sees them: a name, a
// line of help, the options it registers on its own CLI11 subcommand (bound
// to the command's own record), and what runs when it is chosen. A new
// subcommand is a file in this folder with its entry, added to subcommands().
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace parvex::cli {

struct Subcommand {
    std::string name;
    std::string help;
    std::function<void(CLI::App &)> options; // registers the options (and aliases, footer) on the subcommand
    std::function<int()> run;                // returns the exit code, or throws Error
};

Subcommand analyze_command();
Subcommand sequence_command();
Subcommand converge_command();
Subcommand demo_command(const std::string &program);
Subcommand calibrate_command();

// Every subcommand, in the order --help lists them. `program` is how the
// tool was invoked.
std::vector<Subcommand> subcommands(const std::string &program);

} // namespace parvex::cli
