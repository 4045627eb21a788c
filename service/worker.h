// A module's worker: the process that holds the module's port (the library
// holds one port per process) and runs the service's requests on it, one at
// a time.
#ifndef ENROLINK_SERVICE_WORKER_H
#define ENROLINK_SERVICE_WORKER_H

#include <string>

namespace service {

// Serves the module on `device` over the socket on kWorkerSocketFd until
// the service closes its end. It opens the port, trying again every
// kReopenMs while it cannot (saying so once per new reason), reports online,
// and reports offline and ends as soon as the port hangs up (an unplugged
// adapter), without waiting out the command in progress.
// With `cut_short`, an earlier worker ended during a command: the first
// command discards a late answer to it first.
int run_worker(const std::string &device, bool cut_short);

constexpr int kReopenMs = 100;

}  // namespace service

#endif
