// The module's commands as the worker makes them: one request in, one
// answer (or failure, in the failure vocabulary) out.
#ifndef ENROLINK_SERVICE_MODULE_CALLS_H
#define ENROLINK_SERVICE_MODULE_CALLS_H

#include <optional>
#include <string>

#include "service/worker_link.h"

namespace service {

// Opens the module's port through the C++ interface, which locks it as the
// tool does (a second program finds it busy); why not, when it cannot.
std::optional<Failure> open_module(const std::string &device);

// The next command first discards what the port holds and whatever arrives
// until the line has been quiet: an answer to a command of an earlier worker
// that was cut short may still come.
void discard_before_next_command();

// Runs one command on the open port; the answer to send back. After a failed
// command the next one discards first, as above.
Event call_module(const Request &request);

}  // namespace service

#endif
