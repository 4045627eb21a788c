/*
 * Checks that a serial device can be used, locks it, and words the failures for people. The
 * PortLock constructor runs its checks from cheap to intrusive: path, file type, open, terminal,
 * lock. The first one that fails throws, and lock_or_report() turns a PortError into a report and
 * false. port_words() gives the same wording to errors that come from the library.
 */
#include "cli/port.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/output.h"
#include "common/text.h"
#include "common/usage.h"

namespace cli {

namespace {

// Who may open the device: its group when that is not root's, else the
// group serial ports usually belong to.
std::string permission_hint(const std::string &device) {
    struct stat info {};
    const struct group *entry = nullptr;
    // stat() follows links, so the group is the device's own. A port of group uucp yields "the
    // port belongs to the group uucp"; group 0, or an id without a name, falls back to dialout.
    if (stat(device.c_str(), &info) == 0 && info.st_gid != 0) {
        entry = getgrgid(info.st_gid);
    }
    const std::string group = entry != nullptr ? common::escaped(entry->gr_name) : "dialout";
    return std::string(entry != nullptr ? " (the port belongs to the group "
                                        : " (serial ports usually belong to the group ") +
           group + ": sudo usermod -aG " + group + " \"$USER\", then log in again)";
}

[[noreturn]] void fail_to_open(const Invocation &inv, int error) {
    std::string why = "cannot open " + device_in_messages(inv) + ": " + std::strerror(error);
    if (error == EACCES || error == EPERM) {
        why += permission_hint(inv.device);
    }
    throw PortError{why};
}

[[noreturn]] void not_a_serial_port(const Invocation &inv) {
    throw PortError{device_in_messages(inv) + " is not a serial port"};
}

}  // namespace

std::string port_words(const Invocation &inv, const enrolink::PortError &error) {
    switch (error.error_number()) {
    case ENOTTY:
        return device_in_messages(inv) + " is not a serial port";
    case EWOULDBLOCK:
        return device_in_messages(inv) + " is busy (another program is using it)";
    case EACCES:
    case EPERM:
        return "cannot open " + device_in_messages(inv) + ": " +
               std::strerror(error.error_number()) + permission_hint(inv.device);
    default:
        return "cannot open " + device_in_messages(inv) + ": " +
               std::strerror(error.error_number());
    }
}

std::string device_in_messages(const Invocation &inv) {
    std::string device = common::quoted(inv.device);
    switch (inv.device_source) {
    case DeviceSource::kDefault:
        return device + " (the default port; name one with --device or ENROLINK_DEVICE)";
    case DeviceSource::kEnvironment:
        return device + " (from ENROLINK_DEVICE)";
    case DeviceSource::kOption:
        break;
    }
    return device;
}

PortLock::PortLock(const Invocation &inv) {
    // Tested first, because stat() of an empty path would only say that no such file exists.
    if (inv.device.empty()) {
        throw common::UsageError{inv.device_source == DeviceSource::kEnvironment
                                     ? "ENROLINK_DEVICE is set but empty"
                                     : "the device path given to --device is empty"};
    }
    struct stat info {};
    if (stat(inv.device.c_str(), &info) != 0) {
        fail_to_open(inv, errno);
    }
    // Before the open, so that a regular file or a FIFO is turned down without being opened.
    if (!S_ISCHR(info.st_mode)) {
        not_a_serial_port(inv);
    }
    // Without O_NONBLOCK a port waiting for carrier would block the open.
    fd_.reset(open(inv.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd_.valid()) {
        fail_to_open(inv, errno);
    }
    // Other character devices, such as /dev/null, pass the type check and are caught here.
    if (isatty(fd_.get()) != 1) {
        not_a_serial_port(inv);
    }
    // LOCK_NB fails at once instead of waiting for the holder. The lock is advisory: only programs
    // that call flock() too are kept out.
    if (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since building the message may change errno.
        const int error = errno;
        if (error == EWOULDBLOCK) {
            throw PortError{device_in_messages(inv) + " is busy (another program is using it)"};
        }
        throw PortError{"cannot lock " + device_in_messages(inv) + ": " + std::strerror(error)};
    }
}

// A UsageError for an empty path is not caught and reaches the caller. After false, `*lock` is
// empty.
bool lock_or_report(const Invocation &inv, std::optional<PortLock> *lock) {
    try {
        lock->emplace(inv);
        return true;
    } catch (const PortError &e) {
        report_failure(inv, e.why, common::FailureKind::kPort, e.why);
        return false;
    }
}

}  // namespace cli
