// The service's names on the bus: its bus name, object paths, interface and
// errors. Versioned: an incompatible change gets a new number (org.enrolink2).
#ifndef ENROLINK_SERVICE_NAMES_H
#define ENROLINK_SERVICE_NAMES_H

#include <string>

#include "protocol/facts.h"
#include "service/worker_link.h"

namespace service {

inline constexpr char kBusName[] = "org.enrolink1";
inline constexpr char kRootPath[] = "/org/enrolink1";             // the ObjectManager
inline constexpr char kModulesPath[] = "/org/enrolink1/modules";  // one object below per module
inline constexpr char kModuleInterface[] = "org.enrolink1.Module";

// A module's queue is full: nothing was queued or sent.
inline constexpr char kBusyError[] = "org.enrolink1.Error.Busy";
// The caller's role does not allow the call (also the bus's own refusal).
inline constexpr char kAccessDeniedError[] = "org.freedesktop.DBus.Error.AccessDenied";

// The error of a failure kind: "org.enrolink1.Error." and the kind's name
// in CamelCase ("no-answer": org.enrolink1.Error.NoAnswer).
std::string error_name(protocol::Kind kind);

// The error's message: "kind=KIND stage=N[ code=N][ state=N]: WORDS", code
// for module-error and state for not-ready only (decimal), so a program reads
// the fields with one pattern and people read the words.
std::string error_message(const Failure &failure);

// A usage failure (nothing sent): its words.
Failure usage_failure(const std::string &words);

}  // namespace service

#endif
