// What the service serves: its modules (a name and a device path each) and
// who may use them, from the configuration file and the command line.
//
// The file (default /etc/enrolink/enrolinkd.conf) holds "key = value" lines;
// '#' starts a comment. Before the first section they set the defaults:
//   observe-group = enrolink-observe the group of the observe role
//   verify-group = enrolink          the group of the verify role
//   manage-group = enrolink-admin    the group of the manage role
//   queue = 16                       calls a module holds waiting
// and each section "[NAME]" is one module:
//   device = /dev/serial/by-id/...   its port (required)
//   queue = 4                        its own bound
//   probe = 60                       a status query after 60 s without a
//                                    call (its own, or the default's; 0 or
//                                    none: never), so that Answering stays
//                                    true to the module
#ifndef ENROLINK_SERVICE_CONFIG_H
#define ENROLINK_SERVICE_CONFIG_H

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace service {

inline constexpr char kDefaultConfig[] = "/etc/enrolink/enrolinkd.conf";
inline constexpr size_t kDefaultQueue = 16;
inline constexpr size_t kMostQueue = 1000;
inline constexpr size_t kMostModuleName = 32;

inline constexpr unsigned kMostProbeSeconds = 86400;

struct ModuleConfig {
    std::string name;    // letters, digits, '_' and '-': a part of its object path
    std::string device;  // a path
    size_t queue = kDefaultQueue;
    unsigned probe_seconds = 0;  // a status query after this long idle; 0: none
};

struct Config {
    std::string observe_group = "enrolink-observe";
    std::string verify_group = "enrolink";
    std::string manage_group = "enrolink-admin";
    size_t queue = kDefaultQueue;
    unsigned probe_seconds = 0;
    std::vector<ModuleConfig> modules;
};

// Reads the file into `config` (modules appended), adding each problem
// ("FILE:LINE: why") to `problems`: a line it cannot read, a key it does
// not know or that is given twice in one section, a NUL byte, a module
// without a device. A bad line is left out, and the rest still read.
void read_config(std::istream &in, const std::string &file, Config &config,
                 std::vector<std::string> &problems);

// The drop-ins read after `file`: FILE.d/*.conf, in the order of their names.
std::vector<std::string> drop_ins(const std::string &file);

// A module from the command line: "NAME=PATH".
ModuleConfig module_argument(const std::string &text, size_t queue);

// Adds to `problems` a repeated name, two modules on one device (the same
// file under two paths, links resolved), or no module at all.
void check_modules(const Config &config, std::vector<std::string> &problems);

}  // namespace service

#endif
