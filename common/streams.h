// The standard streams of a tool: made safe at the start, checked at the end.
#ifndef ENROLINK_COMMON_STREAMS_H
#define ENROLINK_COMMON_STREAMS_H

#include <string>

namespace common {

// Descriptors 0, 1 and 2 that are closed get /dev/null, so that no port,
// capture or lock opened later takes their place and receives what is meant
// for them. Standard output gets it read-only: a result written to a closed
// standard output then fails, and is reported, instead of vanishing.
void reserve_standard_descriptors();

// Flushes and closes standard output. "" when everything written reached
// it; otherwise the system's text for the first failure ("No space left on
// device").
std::string close_stdout();

}  // namespace common

#endif
