// The module commands through enrolinkd instead of the port (--bus and
// --module), with the output and JSON of direct use, and the service's
// modules listed (modules). bus_client.cpp is the client (in enrolink-bus),
// bus_handoff.cpp the tool's way to it.
#ifndef ENROLINK_CLI_BUS_CLIENT_H
#define ENROLINK_CLI_BUS_CLIENT_H

#include <string>

#include "cli/commands.h"
#include "cli/invocation.h"

namespace cli {

// The default bus of --bus and of modules: the system bus.
inline constexpr char kDefaultBus[] = "system";

// Runs the module command through the service; as run_module_command. A
// failure is reported with the kind, stage, code, state and words the
// service's error carries (and no library lines: those stay in the service).
int run_bus_command(const CliCommand &command, const Invocation &inv, std::string *summary);

// enrolink modules: the service's modules, one a line ("door1  /dev/x  online").
int run_modules(const Invocation &inv);

// enrolink health: whether the service's modules (or --module NAME) are
// online and answering, with the monitoring plugins' exit codes (0 ok, 1 a
// module online but not answering, 2 one offline, 3 the service or the
// module not found); --prometheus: their counters in node_exporter's
// textfile format (exit 0, or 3).
int run_health(const Invocation &inv);

// The command line as main got it: the tool runs the client with it.
void keep_command_line(char **argv);

}  // namespace cli

#endif
