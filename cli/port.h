// The module's port for one command: checked before the library opens it,
// so that a failure names the device and says what to do, and held under an
// exclusive flock(2) until the command is done, so that two cooperating
// programs never read each other's answers.
#ifndef ENROLINK_CLI_PORT_H
#define ENROLINK_CLI_PORT_H

#include <optional>
#include <string>

#include "cli/invocation.h"
#include "common/descriptor.h"
#include "enrolink.hpp"

namespace cli {

// Why the port cannot be used, for people: "'/dev/null' is not a serial port".
struct PortError {
    std::string why;
};

// The device named, as it appears in messages: quoted, and said to be the
// default or from $ENROLINK_DEVICE when it is.
std::string device_in_messages(const Invocation &inv);

// Why enrolink::Module could not open or lock the port, said as the tool
// says it: the device as device_in_messages() names it, and who may open it.
std::string port_words(const Invocation &inv, const enrolink::PortError &error);

// The port of a command that does not go through the library (sniff).
class PortLock {
  public:
    // Checks that inv.device names a serial port that can be opened and that
    // no other program holds, and takes the lock. Throws common::UsageError
    // for an empty path, PortError for the rest.
    // The lock goes with the descriptor: when the object goes, or when a
    // check after the open fails.
    explicit PortLock(const Invocation &inv);

  private:
    common::UniqueFd fd_;
};

// Takes the port's lock into `lock`. A PortError is reported as every
// failure is (one line, and the JSON object with --json): then false.
bool lock_or_report(const Invocation &inv, std::optional<PortLock> *lock);

}  // namespace cli

#endif
