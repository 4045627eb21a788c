// The service's names on the bus, shared by the service and its clients:
// its bus name, object paths, interface and errors, and the one form of an
// error's message. Versioned: an incompatible change gets a new number
// (org.enrolink2).
#ifndef ENROLINK_COMMON_BUS_NAMES_H
#define ENROLINK_COMMON_BUS_NAMES_H

#include <optional>
#include <string>

#include "common/library_messages.h"

namespace common {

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
std::string bus_error_name(FailureKind kind);

// The error's message: "kind=KIND stage=N[ code=N][ state=N]: WORDS", code
// for module-error and state for not-ready only (decimal), so a program reads
// the fields with one pattern and people read the words.
std::string bus_error_message(const FailureReport &failure);

// An error of the service read back (its log empty: the library's lines
// stay in the service); nullopt for an error that is not one of the kinds'.
std::optional<FailureReport> read_bus_error(const std::string &name, const std::string &message);

// The object path of the module called `name` (sd-bus's escaping).
std::string module_path(const std::string &name);

}  // namespace common

#endif
