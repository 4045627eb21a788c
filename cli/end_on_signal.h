// A tool command that does not wait on the module (decode, ports) ended by
// a terminating signal: told as an interrupted module command is, so that
// every command ends alike under every signal a program can take.
#ifndef ENROLINK_CLI_END_ON_SIGNAL_H
#define ENROLINK_CLI_END_ON_SIGNAL_H

#include "cli/invocation.h"
#include "cli/stop_signals.h"
#include "common/descriptor.h"

namespace cli {

class EndOnSignal {
  public:
    // From now on a terminating signal prints "enrolink: interrupted" on
    // standard error (the one in place now, should descriptor 2 be taken
    // for a capture meanwhile) and, with --json, the failure object on
    // standard output, after what was printed so far; then the process ends
    // with 128 + the signal. Construct it before any other thread. Throws
    // std::system_error.
    explicit EndOnSignal(const Invocation &inv);

  private:
    common::UniqueFd standard_error_;
    StopSignals signals_;
};

}  // namespace cli

#endif
