// What enrolinkd tells its operator to do where the tools' own advice would
// be wrong for it: a port it may not open is not mended by joining dialout
// (the tools' advice), but by giving the port to the service's own group
// with a udev rule, and, under systemd, by letting its unit allow the node.
#ifndef ENROLINK_SERVICE_ADVICE_H
#define ENROLINK_SERVICE_ADVICE_H

#include <string>

namespace service {

// Said after "cannot open PORT: REASON" when opening failed with
// `error_number`: for EACCES (the port is not the service's group's) and
// EPERM (the unit's device policy refused it, or the group again), the
// service's group, the udev rule and the package's notes, in parentheses
// after a space; empty for any other error.
std::string advice_on_opening(int error_number);

}  // namespace service

#endif
