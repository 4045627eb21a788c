// enrolink-sim's run: the line to the host, the control socket and the
// stop signals, in one loop on the main thread, until a signal ends it.
#ifndef ENROLINK_SIM_SERVER_H
#define ENROLINK_SIM_SERVER_H

#include "sim/options.h"

namespace vmod::program {

// Prints the pty's path and the control socket's, then serves until
// SIGINT, SIGTERM or SIGHUP: 0, or 2 when the --users store cannot be used
// (said on standard error). Throws for a failure to serve.
int serve(const Options &options);

}  // namespace vmod::program

#endif
