// enrolink decode: a trace, a capture or raw bytes from the line, read back
// as decoded frames.
#ifndef ENROLINK_CLI_DECODE_H
#define ENROLINK_CLI_DECODE_H

#include "cli/invocation.h"

namespace cli {

// Reads the trace FILE (or standard input), or the capture --raw FILE, and
// prints its events. Throws common::UsageError.
int run_decode(const Invocation &inv);

}  // namespace cli

#endif
