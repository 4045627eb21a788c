#include "cli/ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/device_words.h"
#include "cli/end_on_signal.h"
#include "cli/output.h"
#include "cli/run.h"
#include "common/descriptor.h"
#include "common/json.h"
#include "common/library_messages.h"
#include "common/text.h"
#include "enrolink.hpp"
#include "protocol/facts.h"

namespace cli {

namespace {

// The ports of a machine: device nodes and what sysfs says of each. Tests
// set ENROLINK_PORTS_ROOT to a folder that holds a dev/ and a sys/ of their
// own; nothing else reads it.
constexpr char kRootVariable[] = "ENROLINK_PORTS_ROOT";
constexpr const char *kPortPrefixes[] = {"ttyUSB", "ttyACM", "ttyAMA", "ttyS"};
// A sysfs attribute holds at most a page; what is longer is no attribute.
constexpr size_t kMostAttributeBytes = 4096;

struct Usb {
    std::string vendor, product, manufacturer, product_name, serial;
};

struct PortInfo {
    std::string path;        // as the user opens it: "/dev/ttyUSB0"
    std::string name;        // the device's own name, as sysfs knows it: "ttyUSB0"
    std::string stat_error;  // why the path could not be looked at, if it could not
    std::vector<std::string> by_id;
    bool listed = false;  // sysfs has it
    std::optional<Usb> usb;
    std::string driver;
    bool character_device = false;
    bool may_open = false;
    std::string join_group;  // the group that would let you open it, if any
    std::optional<common::FailureReport> probe_failure;
    std::string probe;         // what the probe found, in words; "" when not probed
    std::string probe_result;  // "module", "other", "silent" or "not-probed"
    bool not_a_port = false;   // probed: missing, or no serial port
};

class Machine {
  public:
    Machine() {
        const char *root = std::getenv(kRootVariable);
        root_ = root != nullptr ? root : "";
    }

    // "/dev/ttyUSB0" as found on disk.
    std::string on_disk(const std::string &path) const { return root_ + path; }

    // The names in a folder; none when it does not exist. Throws
    // ToolFailure when it exists but cannot be listed: "no ports" would be
    // untrue.
    std::vector<std::string> entries(const std::string &folder) const {
        std::vector<std::string> names;
        DIR *dir = opendir(on_disk(folder).c_str());
        if (dir == nullptr) {
            if (errno == ENOENT || errno == ENOTDIR) {
                return names;
            }
            throw ToolFailure(common::FailureKind::kFile, "cannot list " + common::quoted(folder) +
                                                              ": " + std::strerror(errno));
        }
        while (const dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                names.emplace_back(entry->d_name);
            }
        }
        closedir(dir);
        return names;
    }

    // The first line of a sysfs attribute; "" when there is none. Only a
    // regular file is read, without waiting (a FIFO in its place would
    // block), and only its first kMostAttributeBytes.
    std::string attribute(const std::string &path) const {
        const common::UniqueFd file(
            open(on_disk(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat info {};
        if (!file.valid() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            return "";
        }
        std::string text(kMostAttributeBytes, '\0');
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = read(file.get(), text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        text.resize(got);
        return text.substr(0, text.find('\n'));
    }

    bool exists(const std::string &path) const {
        struct stat info {};
        return stat(on_disk(path).c_str(), &info) == 0;
    }

    // Where a link points ("../../ttyUSB0"), one step only.
    std::optional<std::string> link_target(const std::string &path) const {
        char target[PATH_MAX];
        const ssize_t n = readlink(on_disk(path).c_str(), target, sizeof target - 1);
        if (n <= 0) {
            return std::nullopt;
        }
        return std::string(target, static_cast<size_t>(n));
    }

    // The folder a sysfs link leads to, as a path below the root.
    std::optional<std::string> resolved(const std::string &path) const {
        char real[PATH_MAX];
        if (realpath(on_disk(path).c_str(), real) == nullptr) {
            return std::nullopt;
        }
        const std::string found = real;
        char real_root[PATH_MAX];
        const std::string root =
            root_.empty() ? ""
                          : (realpath(root_.c_str(), real_root) != nullptr ? real_root : root_);
        if (found.compare(0, root.size(), root) != 0) {
            return std::nullopt;
        }
        return found.substr(root.size());
    }

  private:
    std::string root_;
};

// A number written in decimal digits, without its leading zeros.
std::string_view significant_digits(std::string_view digits) {
    const size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

// ttyS2 before ttyS10, however many digits a number has.
bool natural_order(const std::string &a, const std::string &b) {
    const size_t a_digits = a.find_last_not_of("0123456789") + 1;
    const size_t b_digits = b.find_last_not_of("0123456789") + 1;
    if (a.compare(0, a_digits, b, 0, b_digits) != 0 || a_digits == a.size() ||
        b_digits == b.size()) {
        return a < b;
    }
    const std::string_view a_number = significant_digits(std::string_view(a).substr(a_digits));
    const std::string_view b_number = significant_digits(std::string_view(b).substr(b_digits));
    if (a_number.size() != b_number.size()) {
        return a_number.size() < b_number.size();
    }
    return a_number != b_number ? a_number < b_number : a < b;
}

std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// A serial port the system has, not a placeholder: sysfs knows a device
// behind it, and a serial core port of type 0 (unknown) has no hardware.
bool is_real_port(const Machine &machine, const std::string &name) {
    const std::string tty = "/sys/class/tty/" + name;
    return machine.exists(tty + "/device") && machine.attribute(tty + "/type") != "0";
}

void read_sysfs(const Machine &machine, PortInfo *port) {
    const std::string tty = "/sys/class/tty/" + port->name;
    const std::optional<std::string> device = machine.resolved(tty + "/device");
    port->listed = device.has_value();
    if (!device) {
        return;
    }
    // Up from the port: its driver (past the serial core's own "port" and
    // "ctrl"), and the USB device, the first folder with ids.
    for (std::string at = *device; at.size() > 4 && at.rfind("/sys", 0) == 0;
         at = at.substr(0, at.rfind('/'))) {
        const std::optional<std::string> driver = machine.resolved(at + "/driver");
        if (port->driver.empty() && driver &&
            driver->find("/bus/serial-base/") == std::string::npos) {
            port->driver = base_name(*driver);
        }
        if (machine.exists(at + "/idVendor")) {
            port->usb =
                Usb{machine.attribute(at + "/idVendor"), machine.attribute(at + "/idProduct"),
                    machine.attribute(at + "/manufacturer"), machine.attribute(at + "/product"),
                    machine.attribute(at + "/serial")};
            return;
        }
    }
}

bool in_group(gid_t group) {
    if (getegid() == group) {
        return true;
    }
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    return count > 0 &&
           std::find(groups.begin(), groups.begin() + count, group) != groups.begin() + count;
}

void read_access(const Machine &machine, PortInfo *port) {
    const std::string path = machine.on_disk(port->path);
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        port->stat_error = std::strerror(errno);
        return;
    }
    port->character_device = S_ISCHR(info.st_mode);
    port->may_open = access(path.c_str(), R_OK | W_OK) == 0;
    if (port->may_open || (info.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP) ||
        in_group(info.st_gid)) {
        return;
    }
    if (const struct group *entry = getgrgid(info.st_gid)) {
        port->join_group = entry->gr_name;
    }
}

// The ports found on the machine, in a natural order.
std::vector<PortInfo> find_ports(const Machine &machine) {
    std::vector<std::string> names;
    for (const std::string &name : machine.entries("/dev")) {
        for (const char *prefix : kPortPrefixes) {
            if (name.rfind(prefix, 0) == 0 && name.size() > std::string(prefix).size() &&
                is_real_port(machine, name)) {
                names.push_back(name);
            }
        }
    }
    // Below /dev: listed after it, so that an unlistable /dev is what is told.
    std::map<std::string, std::vector<std::string>> by_id;  // name -> its by-id links
    for (const std::string &link : machine.entries("/dev/serial/by-id")) {
        const std::string path = "/dev/serial/by-id/" + link;
        if (const std::optional<std::string> target = machine.link_target(path)) {
            by_id[base_name(*target)].push_back(path);
        }
    }
    for (const auto &[name, links] : by_id) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end(), natural_order);
    std::vector<PortInfo> ports;
    for (const std::string &name : names) {
        PortInfo port;
        port.path = "/dev/" + name;
        port.name = name;
        port.by_id = by_id[name];
        std::sort(port.by_id.begin(), port.by_id.end());
        ports.push_back(port);
    }
    return ports;
}

// One status query, as a host would send it: through the module interface.
void probe(const Invocation &inv, PortInfo *port) {
    Invocation one = inv;
    one.device = port->path;
    one.device_source = DeviceSource::kOption;
    enrolink::set_log_level(inv.trace ? protocol::kLogTrace : 0);
    try {
        std::optional<enrolink::Module> module;
        try {
            module.emplace(port->path);
        } catch (const enrolink::PortError &e) {
            if (e.error_number() == 0) {
                throw;  // opened, but not set up as a line: a failure of the probe
            }
            port->probe_result = "not-probed";
            port->probe = "not probed: " + port_words(one, e);
            const int error = e.error_number();
            port->not_a_port = error == ENOTTY || error == ENOENT || error == ENOTDIR;
            return;
        }
        module->status();
        port->probe_result = "module";
        port->probe = "a module answered: ready (state 0)";
        return;
    } catch (const enrolink::Error &e) {
        port->probe_failure = failure_of(e);
    }
    const common::FailureReport &failure = *port->probe_failure;
    switch (failure.kind) {
    case common::FailureKind::kNoAnswer:
        port->probe_result = "silent";
        port->probe = "no answer";
        break;
    case common::FailureKind::kBadFrame:
        port->probe_result = "other";
        port->probe = "an answer, but not like a module: " + common::escaped(failure.words);
        break;
    case common::FailureKind::kPort:
        port->probe_result = "not-probed";
        port->probe = "not probed: " + common::escaped(failure.words);
        break;
    default:  // a whole frame came back: a module, not in order
        port->probe_result = "module";
        port->probe = "a module answered: " + common::escaped(failure.words);
    }
}

std::string usb_words(const Usb &usb) {
    std::string words = "USB " + usb.vendor + ":" + usb.product;
    for (const std::string *part : {&usb.manufacturer, &usb.product_name}) {
        if (!part->empty()) {
            words += ", " + common::escaped(*part);
        }
    }
    return usb.serial.empty() ? words : words + ", serial " + common::escaped(usb.serial);
}

std::string line_for_people(const PortInfo &port) {
    std::string line = common::escaped(port.path) + ": ";
    if (port.usb) {
        line += usb_words(*port.usb);
    } else {
        line += port.listed ? "built in" : "not a port the system lists";
    }
    if (!port.driver.empty()) {
        line += ", driver " + common::escaped(port.driver);
    }
    for (const std::string &link : port.by_id) {
        line += "; also " + common::escaped(link);
    }
    if (!port.stat_error.empty()) {
        line += "; " + port.stat_error;
    } else if (!port.character_device) {
        line += "; not a character device";
    } else if (port.may_open) {
        line += "; you may open it";
    } else if (!port.join_group.empty()) {
        const std::string group = common::escaped(port.join_group);
        line += "; you may not open it: join the group " + group + " (sudo usermod -aG " + group +
                " \"$USER\", then log in again)";
    } else {
        line += "; you may not open it";
    }
    return port.probe.empty() ? line : line + "; probe: " + port.probe;
}

std::string port_json(const PortInfo &port) {
    common::JsonObject object;
    object.text("path", port.path).raw("by_id", common::json_strings(port.by_id));
    object.text("kind", port.usb ? "usb" : port.listed ? "built-in" : "unlisted");
    if (port.usb) {
        common::JsonObject usb;
        usb.text("vendor", port.usb->vendor)
            .text("product", port.usb->product)
            .text("manufacturer", port.usb->manufacturer)
            .text("product_name", port.usb->product_name)
            .text("serial", port.usb->serial);
        object.raw("usb", usb.str());
    } else {
        object.null("usb");
    }
    port.driver.empty() ? object.null("driver") : object.text("driver", port.driver);
    port.stat_error.empty() ? object.null("error") : object.text("error", port.stat_error);
    object.boolean("character_device", port.character_device).boolean("may_open", port.may_open);
    port.join_group.empty() ? object.null("join_group")
                            : object.text("join_group", port.join_group);
    if (port.probe.empty()) {
        object.null("probe");
    } else {
        common::JsonObject probed;
        probed.text("result", port.probe_result).text("words", port.probe);
        object.raw("probe", probed.str());
    }
    return object.str();
}

// Without --probe, 0. With it: 2 when a path given is no port, else 0 when
// a module answered on some port probed, 1 when none did.
int probe_status(const Invocation &inv, const std::vector<PortInfo> &ports) {
    if (!inv.probe) {
        return kExitOk;
    }
    if (std::any_of(ports.begin(), ports.end(), [](const PortInfo &p) { return p.not_a_port; })) {
        return kExitUsage;
    }
    const bool answered = std::any_of(ports.begin(), ports.end(),
                                      [](const PortInfo &p) { return p.probe_result == "module"; });
    return answered ? kExitOk : kExitModule;
}

}  // namespace

int run_ports(const Invocation &inv) {
    const EndOnSignal interrupts(inv);
    const Machine machine;
    std::vector<PortInfo> ports;
    if (inv.args.empty()) {
        ports = find_ports(machine);
    }
    for (const std::string &path : inv.args) {
        PortInfo port;
        port.path = path;
        // A link (/dev/serial/by-id/..., /dev/enrolink) names the device it leads to.
        char real[PATH_MAX];
        port.name = base_name(realpath(path.c_str(), real) != nullptr ? real : path);
        ports.push_back(port);
    }
    for (PortInfo &port : ports) {
        read_sysfs(machine, &port);
        read_access(machine, &port);
        if (inv.probe && port.character_device) {
            probe(inv, &port);
        }
        port.not_a_port = port.not_a_port || (inv.probe && !port.character_device);
    }
    if (inv.json) {
        std::vector<std::string> objects;
        objects.reserve(ports.size());
        for (const PortInfo &port : ports) {
            objects.push_back(port_json(port));
        }
        common::JsonObject list;
        list.boolean("ok", true).raw("ports", common::json_array(objects));
        std::printf("%s\n", list.str().c_str());
    } else if (ports.empty()) {
        std::printf("no serial ports found\n");
    }
    for (const PortInfo &port : ports) {
        if (!inv.json) {
            std::printf("%s\n", line_for_people(port).c_str());
        }
    }
    return probe_status(inv, ports);
}

}  // namespace cli
