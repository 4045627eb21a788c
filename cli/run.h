// Running one module command: the port, the call and its failure told in
// one line (and as JSON with --json).
#ifndef ENROLINK_CLI_RUN_H
#define ENROLINK_CLI_RUN_H

#include <string>

#include "cli/commands.h"
#include "cli/invocation.h"
#include "common/library_messages.h"
#include "enrolink.hpp"

namespace cli {

// The exit statuses, as enrolink --help tells them.
constexpr int kExitOk = 0;
constexpr int kExitModule = 1;
constexpr int kExitUsage = 2;
// Interrupted by `signal_number`: the shell's convention, 128 + the signal.
constexpr int exit_status_after(int signal_number) { return 128 + signal_number; }

// Checks the arguments, opens the port through the module interface (which
// checks and locks it) and makes the call; prints the result or, on failure, why. Returns the exit
// status, and on success the result in words for people in `summary` (to tell it on standard error
// should standard output fail). Throws common::UsageError.
int run_module_command(const CliCommand &command, const Invocation &inv, std::string *summary);

// Why enrolink::Module could not open the port, told as for every command:
// one line, and the JSON object with --json.
void report_opening(const Invocation &inv, const enrolink::Error &error);

// A failure of the module interface as the tool reports it: its kind, stage,
// code or state and lines, and the lines in words for people.
common::FailureReport failure_of(const enrolink::Error &error);

}  // namespace cli

#endif
