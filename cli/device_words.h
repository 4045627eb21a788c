// The module's port in the tool's words: the device as the tool names it,
// and why it cannot be used. Every command that uses the port, sniff too,
// opens it through enrolink::Module, which checks that it is a serial port
// and holds its exclusive flock(2) until the command is done, so that two
// cooperating programs never read each other's answers.
#ifndef ENROLINK_CLI_DEVICE_WORDS_H
#define ENROLINK_CLI_DEVICE_WORDS_H

#include <string>

#include "cli/invocation.h"
#include "enrolink.hpp"

namespace cli {

// The device named, as it appears in messages: quoted, and said to be the
// default or from $ENROLINK_DEVICE when it is.
std::string device_in_messages(const Invocation &inv);

// Why enrolink::Module could not open or lock the port, said as the tool
// says it: the device as device_in_messages() names it, and who may open it.
std::string port_words(const Invocation &inv, const enrolink::PortError &error);

// Throws common::UsageError when the device's path is empty (--device "" or
// ENROLINK_DEVICE set to nothing).
void check_device_named(const Invocation &inv);

}  // namespace cli

#endif
