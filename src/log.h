// Diagnostic log: one levelled channel to standard error.
#ifndef ENROLINK_SRC_LOG_H
#define ENROLINK_SRC_LOG_H

#include "enrolink.h"

namespace enrolink {

// The levels the library itself uses.
constexpr int kLogError = 2;
constexpr int kLogTrace = 4;

// Whether a message at `level` would be printed; lets a caller skip building
// a long trace that nobody sees.
bool log_enabled(int level);

}  // namespace enrolink

#endif
