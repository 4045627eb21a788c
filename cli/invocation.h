// What the user asked for on the command line, read before the port is
// touched: one option table for the tool, getopt_long conventions.
#ifndef ENROLINK_CLI_INVOCATION_H
#define ENROLINK_CLI_INVOCATION_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/usage.h"
#include "protocol/facts.h"

namespace cli {

// Where the device path came from, for messages about it.
enum class DeviceSource { kOption, kEnvironment, kDefault };

struct Invocation {
    std::string device;
    DeviceSource device_source = DeviceSource::kDefault;
    bool trace = false;
    bool json = false;
    bool clear = false;
    bool help = false;
    bool version = false;
    std::string command;            // the first operand, as typed; empty when none
    std::vector<std::string> args;  // the operands after it
    // --timeout: each read stage's wait instead of the command's budget.
    std::optional<std::chrono::milliseconds> timeout;
    // enroll's options.
    std::optional<std::string> name;
    uint8_t attr = 0;
    // verify's: verify until interrupted, or --count times.
    bool loop = false;
    std::optional<long> count;
    // users': every user's record, not only the ids.
    bool all_users = false;
    bool prometheus = false;
    // The diagnostics' options: decode's capture to read or sniff's to
    // save, sniff's link and line rate, ports' probe.
    std::optional<std::string> raw_file;
    std::optional<std::string> link;
    unsigned baud = protocol::kLineRate;  // one of protocol::kRates
    bool probe = false;
    // sniff --raw FILE that exists: add to it, or replace it.
    bool append_raw = false;
    bool force_raw = false;
    // decode's views: the summary table, the picture's file.
    bool summary = false;
    std::optional<std::string> plot_file;
    // Through enrolinkd: the bus ("system", "session" or an address) and the
    // module's name in the service.
    std::optional<std::string> bus;
    std::optional<std::string> module;
    // Each option given that belongs to one command: {"--name", "enroll"}.
    std::vector<std::pair<const char *, const char *>> command_options;
    // The first problem with the command line, told once --json is known.
    std::optional<common::UsageError> error;
};

// Reads the options (before or after the command) and the operands. Never
// throws: a problem is kept in `error`.
Invocation parse_invocation(int argc, char **argv);

// A duration with its unit, "500ms" or "30s" (or "2.5s"): at least 1 ms.
// Throws common::UsageError naming `what`.
std::chrono::milliseconds parse_duration(const std::string &text, const std::string &what);

// The help lines of the options that belong to `command` (nullptr: the
// global options).
std::string options_help(const char *command);

}  // namespace cli

#endif
