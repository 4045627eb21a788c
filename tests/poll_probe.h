// Counts the process's calls of poll(2) on one descriptor, so that a test
// can tell whether the library waited on the line or only wrote to it.
#ifndef ENROLINK_TESTS_POLL_PROBE_H
#define ENROLINK_TESTS_POLL_PROBE_H

// Calls of poll() that watched `fd`, since the program started.
int poll_calls_on(int fd);

#endif
