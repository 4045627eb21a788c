// enrolink decode: a trace, a capture or raw bytes from the line, read back
// as decoded frames.
#ifndef ENROLINK_CLI_DECODE_H
#define ENROLINK_CLI_DECODE_H

#include "invocation.h"

namespace cli {

// Reads the trace FILE (or standard input), or the capture --raw FILE, and
// prints its events. Throws tools::UsageError.
int run_decode(const Invocation &inv);

}  // namespace cli

#endif
