// enrolink sniff: sits between a host program and the module's port and
// shows every frame that passes, decoded and timed, without changing a byte.
#ifndef ENROLINK_CLI_SNIFF_H
#define ENROLINK_CLI_SNIFF_H

#include "cli/invocation.h"

namespace cli {

// Runs until SIGINT, SIGTERM or SIGHUP (exit 0) or until the port hangs up
// (exit 1). Throws common::UsageError.
int run_sniff(const Invocation &inv);

}  // namespace cli

#endif
