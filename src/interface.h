// The default session under the C interface, for the programs that run the
// core over a transport of their own (the tests' stand-in line).
#ifndef ENROLINK_SRC_INTERFACE_H
#define ENROLINK_SRC_INTERFACE_H

#include <cstdint>

#include "enrolink.h"

namespace enrolink::core {

struct session;

// The session the exported functions run on.
session &the_default_session();

// A budget argument that leaves each command its own.
constexpr uint32_t kNoBudget = 0;

}  // namespace enrolink::core

#endif
