// The tool's commands: one row each, over the module's command vocabulary.
#ifndef ENROLINK_CLI_COMMANDS_H
#define ENROLINK_CLI_COMMANDS_H

#include <functional>
#include <string>

#include "command_ids.h"
#include "enrolink.h"
#include "invocation.h"

namespace cli {

// What a command reads from the module, kept for printing.
struct Results {
    module_user_info user{};
    uint8_t list[511] = {};
    uint8_t version[32] = {};
};

using LibraryCall = std::function<int()>;

// The operand count of a command that reads options of its own.
constexpr int kOwnOptions = -1;

struct CliCommand {
    vmod::CommandId id;    // the module command it runs; its name is the tool's
    const char *operands;  // after the name in its usage ("ID"), or ""
    int operand_count;     // 0, 1 or kOwnOptions
    const char *summary;   // its line in the general help
    const char *help;      // its own help
    bool waits_long;       // enrolment and verification: show progress
    // Reads the arguments (throwing tools::UsageError) before anything is
    // sent, and returns the library call to make.
    LibraryCall (*prepare)(const Invocation &inv, Results &out);
    void (*print)(const Invocation &inv, const Results &out, int result);

    const char *name() const;
    std::string usage() const;  // "enrolink info ID"
};

// The command of that name; throws tools::UsageError when there is none.
const CliCommand &find_command(const std::string &name);

// The library call for the invocation, its arguments checked.
LibraryCall prepare_call(const CliCommand &command, const Invocation &inv, Results &out);

// The help lines of every command, in the table's order.
std::string commands_help();

}  // namespace cli

#endif
