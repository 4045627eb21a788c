// Diagnostic log: one levelled channel per session, standard error unless
// the session was given a sink of its own.
#ifndef ENROLINK_SRC_LOG_H
#define ENROLINK_SRC_LOG_H

#include "session.h"

namespace enrolink {

// The levels the library itself uses.
using core::kLogError;
using core::kLogTrace;

}  // namespace enrolink

#endif
