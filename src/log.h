// Diagnostic log: one levelled channel to standard error.
#ifndef ENROLINK_SRC_LOG_H
#define ENROLINK_SRC_LOG_H

#include "enrolink.h"

namespace enrolink {

// The levels the library itself uses.
constexpr int kLogError = 2;
constexpr int kLogTrace = 4;

}  // namespace enrolink

#endif
