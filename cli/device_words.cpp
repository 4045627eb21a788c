#include "cli/device_words.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "common/usage.h"

namespace cli {

namespace {

// Who may open the device: its group when that is not root's, else the
// group serial ports usually belong to.
std::string permission_hint(const std::string &device) {
    struct stat info {};
    const struct group *entry = nullptr;
    if (stat(device.c_str(), &info) == 0 && info.st_gid != 0) {
        entry = getgrgid(info.st_gid);
    }
    const std::string group = entry != nullptr ? common::escaped(entry->gr_name) : "dialout";
    return std::string(entry != nullptr ? " (the port belongs to the group "
                                        : " (serial ports usually belong to the group ") +
           group + ": sudo usermod -aG " + group + " \"$USER\", then log in again)";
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

void check_device_named(const Invocation &inv) {
    if (inv.device.empty()) {
        throw common::UsageError{inv.device_source == DeviceSource::kEnvironment
                                     ? "ENROLINK_DEVICE is set but empty"
                                     : "the device path given to --device is empty"};
    }
}

}  // namespace cli
