// enrolink-sim --help: the options, the statements of a scenario, and the
// tables the simulator answers from (its faults, commands, error codes and
// states).
#ifndef ENROLINK_SIM_HELP_H
#define ENROLINK_SIM_HELP_H

#include <string>

namespace vmod::program {

std::string usage();

}  // namespace vmod::program

#endif
