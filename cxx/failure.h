// A failed call, as the session recorded it: the exception of its kind,
// said in words from the protocol's sentences.
#ifndef ENROLINK_CXX_FAILURE_H
#define ENROLINK_CXX_FAILURE_H

#include <string>
#include <vector>

#include "enrolink.hpp"
#include "enrolink_session.h"

namespace enrolink::detail {

// Said of a port that would not open for want of permission: a serial
// port's group is most often the one missing.
inline constexpr const char *kDialoutHint =
    " (serial ports usually belong to the group 'dialout': run 'sudo usermod -aG dialout "
    "$USER', then log in again)";

// Throws the exception for a call (`what`: "the status query") on `device`
// that failed as `failure` says, with the library's failure lines `log`.
[[noreturn]] void throw_failure(const std::string &what, const std::string &device,
                                const enrolink_failure &failure, std::vector<std::string> log);

}  // namespace enrolink::detail

#endif
