// The signals that end a tool: which they are, and what a tool does about
// a reader of its output that went away.
#ifndef ENROLINK_COMMON_SIGNAL_SETS_H
#define ENROLINK_COMMON_SIGNAL_SETS_H

#include <signal.h>

namespace common {

// Every signal whose default action ends the process and that a program
// can take: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, the
// real-time signals and the rest. A tool blocks them and takes them from a
// signalfd, so that each ends it the same clean way. Not in the set: the
// signals of a fault (SIGSEGV, SIGABRT, ...), SIGKILL and SIGSTOP, which no
// program can take, and SIGPIPE and SIGXFSZ, which ignore_write_signals()
// turns into failed writes.
sigset_t terminating_signals();

// A write to a pipe nobody reads, or past the file size limit, fails
// (EPIPE, EFBIG) instead of killing the process, so that the tool can tell
// what it did and why its output is short.
void ignore_write_signals();

}  // namespace common

#endif
