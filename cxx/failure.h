// A failed call read from the library's lines: the exception of its kind,
// said in words from the protocol's sentences.
#ifndef ENROLINK_CXX_FAILURE_H
#define ENROLINK_CXX_FAILURE_H

#include <string>

#include "enrolink.hpp"

namespace enrolink::detail {

// Said of a port that would not open for want of permission: a serial
// port's group is most often the one missing.
inline constexpr const char *kDialoutHint =
    " (serial ports usually belong to the group 'dialout': run 'sudo usermod -aG dialout "
    "$USER', then log in again)";

// Throws the exception for a call (`what`: "the status query") on `device`
// that failed with the library's `log` text.
[[noreturn]] void throw_failure(const std::string &what, const std::string &device,
                                const std::string &log);

// The system's error number whose standard text is `reason`; 0 for none.
int error_number_of(const std::string &reason);

}  // namespace enrolink::detail

#endif
