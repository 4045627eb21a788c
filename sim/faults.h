// The ways enrolink-sim can spoil an answer on purpose, to show a host what
// a faulty module or line looks like.
#ifndef ENROLINK_SIM_FAULTS_H
#define ENROLINK_SIM_FAULTS_H

#include <span>
#include <string>

#include "sim/virtual_module.h"

namespace vmod {

struct Fault {
    const char *name;  // as given to --fault
    const char *help;  // what the host sees
    // The bytes sent in place of a whole answer frame.
    Bytes (*spoil)(const Bytes &answer);
};

std::span<const Fault> faults();
// The fault of that name; nullptr when there is none.
const Fault *fault_named(const std::string &name);

}  // namespace vmod

#endif
