// Running one module command: the port, the call and its failure told in
// one line.
#ifndef ENROLINK_CLI_RUN_H
#define ENROLINK_CLI_RUN_H

#include "commands.h"
#include "invocation.h"

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitModule = 1;
constexpr int kExitUsage = 2;

// Checks the arguments, opens the port and makes the call; prints the result
// or, on failure, why. Returns the exit status. Throws tools::UsageError.
int run_module_command(const CliCommand &command, const Invocation &inv);

}  // namespace cli

#endif
