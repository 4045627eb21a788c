// The tool's commands: one row each, over the module's command vocabulary.
#ifndef ENROLINK_CLI_COMMANDS_H
#define ENROLINK_CLI_COMMANDS_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/invocation.h"
#include "enrolink.hpp"
#include "protocol/facts.h"

namespace cli {

// What a command reads from the module, kept for printing.
struct Results {
    enrolink::UserId id;  // the user an operand named, or the one enrolled
    enrolink::User user;
    std::vector<enrolink::UserId> ids;
    std::array<uint8_t, enrolink::kVersionSize> version{};
    // A command the table has no row of: its request's and its reply's data,
    // as the frames carry them.
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
};

// The command's call on the module, its results kept in the Results.
using ModuleCall = std::function<void(enrolink::Module &module)>;

// Calls `call`, a generic lambda that passes its arguments on as a module
// call's last ones, with the --timeout budget when one was given.
template <typename Call>
auto within(const std::optional<enrolink::Budget> &timeout, Call call) {
    return timeout ? call(*timeout) : call();
}

// One row per command, written with designated initializers: a row names
// what it sets, and the rest keeps the defaults below.
struct CliCommand {
    // The module command it runs; its name is the tool's. None for a command
    // of the tool itself (decode, sniff, ports).
    std::optional<protocol::CommandId> id = std::nullopt;
    // The small members first, together: no padding between pointers.
    bool waits_long = false;    // enrolment and verification: show progress
    int operand_count = 0;      // 0 or 1
    const char *operands = "";  // after the name in its usage ("ID")
    // Its line in the general help; with waits_long, the longest wait (from
    // its budget) follows.
    const char *summary = "";
    const char *help = "";  // its own help
    // What the module may still do when the tool is interrupted while it
    // waits ("the module may still complete this enrolment"), or nullptr.
    const char *after_interrupt = nullptr;
    // Reads the arguments (throwing common::UsageError) before anything is
    // sent, and returns the call to make.
    ModuleCall (*prepare)(const Invocation &inv, Results &out) = nullptr;
    // The result as printed on standard output.
    std::string (*show)(const Invocation &inv, const Results &out) = nullptr;
    // A command of the tool itself: its name, and what it runs in place of
    // a library call (returning the exit status; throwing common::UsageError).
    const char *own_name = nullptr;
    int (*run)(const Invocation &inv) = nullptr;

    const char *name() const;
    std::string usage() const;  // "enrolink info ID"
};

// Every command of the protocol has a row: the table's, or one made from
// the protocol's row (its operands its request's fields, its summary its
// bus entry's words, its result its reply's fields).

// The command of that name; throws common::UsageError when there is none.
const CliCommand &find_command(const std::string &name);

// Runs a command of the tool itself, its options checked.
int run_tool_command(const CliCommand &command, const Invocation &inv);

// The module call for the invocation, its operands and options checked.
ModuleCall prepare_call(const CliCommand &command, const Invocation &inv, Results &out);

// The help lines of every command, in the table's order.
std::string commands_help();

// "Options of enroll:" and its rows, for every command with options of its own.
std::string command_options_help();

// "Usage: enrolink info ID", the command's help and its own options.
std::string command_help(const CliCommand &command);

}  // namespace cli

#endif
