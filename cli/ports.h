// enrolink ports: which serial ports there are, what sits on each, whether
// you may open it, and (--probe) whether a module answers on it.
#ifndef ENROLINK_CLI_PORTS_H
#define ENROLINK_CLI_PORTS_H

#include "cli/invocation.h"

namespace cli {

// Lists the ports found (or the PATHs named). Throws common::UsageError.
int run_ports(const Invocation &inv);

}  // namespace cli

#endif
