#include "cli/invocation.h"

#include <cctype>
#include <cstdlib>

#include "common/line_rates.h"
#include "common/numbers.h"
#include "common/text.h"

namespace cli {

namespace {

using Option = common::Option<Invocation>;

const Option kOptions[] = {
    {"--device", 'd', "PATH",
     "the module's serial port (default: $ENROLINK_DEVICE,\nthen /dev/enrolink)",
     [](Invocation &inv, const std::string &path) {
         // Path and source change together, or a message about the port would name the wrong
         // origin.
         inv.device = path;
         inv.device_source = DeviceSource::kOption;
     }},
    {"--trace", 't', nullptr, "print every frame sent and received (log level 4)",
     [](Invocation &inv, const std::string &) { inv.trace = true; }},
    {"--json", 'j', nullptr, "print the result, or the failure, as one JSON object",
     [](Invocation &inv, const std::string &) { inv.json = true; }},
    {"--clear", 'c', nullptr,
     "first discard what the port holds and what arrives\nuntil the line is quiet (a late "
     "answer)",
     [](Invocation &inv, const std::string &) { inv.clear = true; }},
    {"--timeout", 'T', "DURATION",
     "wait at most DURATION (500ms, 30s) for each of the\nanswer's three parts, not the command's "
     "budget",
     [](Invocation &inv, const std::string &text) {
         inv.timeout = parse_duration(text, "--timeout");
     }},
    {"--bus", 'B', "BUS",
     "send the command through enrolinkd on BUS: system,\nsession or a D-Bus address (modules: the "
     "bus to ask)",
     [](Invocation &inv, const std::string &bus) { inv.bus = bus; }},
    {"--module", 'm', "NAME", "with --bus: the module's name in the service",
     [](Invocation &inv, const std::string &name) { inv.module = name; }},
    {"--help", 'h', nullptr, "this text; with a COMMAND, that command's help",
     [](Invocation &inv, const std::string &) { inv.help = true; }},
    {"--version", 'V', nullptr, "the tool's and the package's version",
     [](Invocation &inv, const std::string &) { inv.version = true; }},
    {"--name", 'n', "TEXT", "the user data: up to 32 bytes",
     [](Invocation &inv, const std::string &text) { inv.name = text; }, "enroll"},
    {"--attr", 'a', "N", "the user's attribute, 0 to 255 (default 0)",
     [](Invocation &inv, const std::string &value) {
         inv.attr = static_cast<uint8_t>(common::parse_number(value, 0, 255, "--attr"));
     },
     "enroll"},
    {"--loop", 0, nullptr, "verify again and again, a line per result, until\ninterrupted",
     [](Invocation &inv, const std::string &) { inv.loop = true; }, "verify"},
    {"--count", 0, "N", "with --loop: stop after N results",
     [](Invocation &inv, const std::string &value) {
         inv.count = common::parse_number(value, 1, 1L << 30, "--count");
     },
     "verify"},
    {"--all", 0, nullptr, "print every stored user's record, not only the ids",
     [](Invocation &inv, const std::string &) { inv.all_users = true; }, "users"},
    {"--prometheus", 0, nullptr, "the counters in node_exporter's textfile format",
     [](Invocation &inv, const std::string &) { inv.prometheus = true; }, "health"},
    {"--raw", 'r', "FILE",
     "decode: read this capture (or raw bytes), not a\ntrace; sniff: also save the line to it",
     [](Invocation &inv, const std::string &file) { inv.raw_file = file; }, "decode sniff"},
    {"--summary", 's', nullptr,
     "decode: per command, the count, failures by kind and\nlatencies, not every frame",
     [](Invocation &inv, const std::string &) { inv.summary = true; }, "decode"},
    {"--plot", 0, "FILE",
     "decode: draw the capture's exchanges to FILE (SVG;\n- for standard output)",
     [](Invocation &inv, const std::string &file) { inv.plot_file = file; }, "decode"},
    {"--append", 0, nullptr, "sniff: add to the --raw capture that is there",
     [](Invocation &inv, const std::string &) { inv.append_raw = true; }, "sniff"},
    {"--force", 0, nullptr, "sniff: replace the --raw file that is there",
     [](Invocation &inv, const std::string &) { inv.force_raw = true; }, "sniff"},
    {"--link", 'l', "PATH", "the link to make to the host's side of the line",
     [](Invocation &inv, const std::string &path) { inv.link = path; }, "sniff"},
    {"--baud", 'b', "N", "the module's line rate (default 115200)",
     [](Invocation &inv, const std::string &rate) {
         inv.baud = common::parse_line_rate(rate, "--baud");
     },
     "sniff"},
    {"--probe", 'p', nullptr, "send each port one status query (writes to the ports)",
     [](Invocation &inv, const std::string &) { inv.probe = true; }, "ports"},
};

constexpr size_t kHelpColumn = 24;

// getenv gives null only for an unset variable, so a variable that is set wins over the built-in
// path whatever it holds.
void take_device_from_environment(Invocation &inv) {
    const char *env = std::getenv(protocol::kDeviceVariable);
    if (env != nullptr) {
        inv.device = env;
        inv.device_source = DeviceSource::kEnvironment;
    } else {
        inv.device = protocol::kDefaultDevice;
        inv.device_source = DeviceSource::kDefault;
    }
}

// The most a session's budget holds, in milliseconds.
constexpr double kMostDurationMs = 4294967295.0;

}  // namespace

std::chrono::milliseconds parse_duration(const std::string &text, const std::string &what) {
    const auto refuse = [&](const std::string &why) {
        return common::UsageError{what + " " + why + ", not " + common::quoted(text)};
    };
    size_t digits = 0;
    while (digits < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[digits])) != 0 || text[digits] == '.')) {
        ++digits;
    }
    const std::string number = text.substr(0, digits);
    const std::string unit = text.substr(digits);
    if (number.empty() || number.find('.') != number.rfind('.') || number == "." ||
        (unit != "ms" && unit != "s")) {
        throw refuse("is a number with its unit, such as 500ms or 30s");
    }
    const double ms = std::strtod(number.c_str(), nullptr) * (unit == "s" ? 1000.0 : 1.0);
    if (ms < 1.0) {
        throw refuse("is at least 1ms (the line is polled every 10 ms)");
    }
    if (ms > kMostDurationMs) {
        throw refuse("is at most 4294967295ms");
    }
    return std::chrono::milliseconds(static_cast<long long>(ms));
}

Invocation parse_invocation(int argc, char **argv) {
    Invocation inv;
    // Has to come before the options are read: --device overwrites both fields, and the other way
    // round the environment would win over the command line.
    take_device_from_environment(inv);
    common::ParsedOptions<Invocation> parsed = common::parse_options(kOptions, argc, argv, inv);
    // The operands "help enroll" give the command "help" and the one argument "enroll". Without
    // operands the command stays empty, which main tells apart from an unknown one.
    if (!parsed.operands.empty()) {
        inv.command = parsed.operands.front();
        inv.args.assign(parsed.operands.begin() + 1, parsed.operands.end());
    }
    // Only options tied to a command are noted, each with its command list as the table has it, so
    // that "--raw" is kept with "decode sniff" as one string. Global options fit any command and
    // need no entry.
    for (const Option *option : parsed.given) {
        if (option->command != nullptr) {
            inv.command_options.emplace_back(option->name, option->command);
        }
    }
    // The fields set before the problem are kept beside it, so a --json already read still shapes
    // the report.
    inv.error = parsed.error;
    return inv;
}

// A null `command` asks for the rows that belong to no command.
std::string options_help(const char *command) {
    return common::help_rows(common::option_help(kOptions, command), kHelpColumn);
}

}  // namespace cli
