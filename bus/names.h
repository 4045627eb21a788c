// The service's names on the bus, shared by the service and its clients:
// its bus name, object paths, interface and errors (protocol.json's "bus").
// Versioned: an incompatible change gets a new number (org.enrolink2).
#ifndef ENROLINK_BUS_NAMES_H
#define ENROLINK_BUS_NAMES_H

#include <string>

#include "protocol/facts.h"

namespace buslink {

using protocol::kBusAccessDeniedError;
using protocol::kBusBusyError;
using protocol::kBusInterface;
using protocol::kBusModulesPath;
using protocol::kBusName;
using protocol::kBusRootPath;

// The error of a failure kind: the prefix and the kind's name in CamelCase
// ("no-answer": org.enrolink1.Error.NoAnswer).
std::string error_name(protocol::Kind kind);

// The object path of the module called `name` (sd-bus's escaping).
std::string module_path(const std::string &name);

// How long a client waits for a call of `command`: its three budgets and
// the margin.
uint64_t call_timeout_us(protocol::CommandId command);

}  // namespace buslink

#endif
