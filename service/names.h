// The service's names on the bus (common/bus_names.h) for its own failures.
#ifndef ENROLINK_SERVICE_NAMES_H
#define ENROLINK_SERVICE_NAMES_H

#include <string>

#include "common/bus_names.h"
#include "protocol/facts.h"
#include "service/worker_link.h"

namespace service {

using common::kAccessDeniedError;
using common::kBusName;
using common::kBusyError;
using common::kModuleInterface;
using common::kModulesPath;
using common::kRootPath;

// The error of a failure kind (org.enrolink1.Error.NoAnswer).
std::string error_name(protocol::Kind kind);

// The error's message, in the one form of common::bus_error_message.
std::string error_message(const Failure &failure);

// A usage failure (nothing sent): its words.
Failure usage_failure(const std::string &words);

}  // namespace service

#endif
