// What the user asked for on the command line, checked before the port is
// touched.
#ifndef ENROLINK_CLI_INVOCATION_H
#define ENROLINK_CLI_INVOCATION_H

#include <string>
#include <vector>

namespace cli {

struct Invocation {
    std::string device;
    bool trace = false;
    bool json = false;
    bool help = false;
    std::string command;            // as typed; empty with --help
    std::vector<std::string> args;  // after the command
};

// The global options, their defaults and the command with its arguments.
// Throws tools::UsageError.
Invocation parse_invocation(int argc, char **argv);

// The help lines of the global options.
std::string global_options_help();

// Whether the arguments ask for the command's own help.
bool wants_command_help(const Invocation &inv);

}  // namespace cli

#endif
