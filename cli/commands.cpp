#include "cli/commands.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/decode.h"
#include "cli/output.h"
#include "cli/ports.h"
#include "cli/sniff.h"
#include "common/numbers.h"
#include "common/usage.h"
#include "protocol/facts.h"

namespace cli {

namespace {

uint16_t user_id_argument(const Invocation &inv) {
    return static_cast<uint16_t>(common::parse_number(inv.args[0], 0, 65535, "ID"));
}

module_enroll_data enrolment_request(const Invocation &inv) {
    if (!inv.name) {
        throw common::UsageError{"enroll needs --name TEXT"};
    }
    module_enroll_data request{};
    if (inv.name->size() > sizeof request.user_data) {
        throw common::UsageError{"--name holds at most 32 bytes, " + common::quoted(*inv.name) +
                                 " has " + std::to_string(inv.name->size())};
    }
    std::memcpy(request.user_data, inv.name->data(), inv.name->size());
    request.enroll_attr = inv.attr;
    return request;
}

// An option of one command given with another ("status --name x").
void check_command_options(const CliCommand &command, const Invocation &inv) {
    for (const auto &[option, owners] : inv.command_options) {
        if (!common::owned_by(owners, command.name())) {
            throw common::UsageError{std::string(option) + " is an option of " +
                                     common::owners_in_words(owners) + " only"};
        }
    }
}

const CliCommand kCommands[] = {
    {protocol::kStatus, "", 0, "query the module's state",
     "Queries the module; succeeds when it reports state 0.", false, nullptr,
     [](const Invocation &, Results &) -> LibraryCall { return module_getStatus; },
     [](const Invocation &inv, const Results &, int) {
         return done_text(inv, "module ready (state 0)", "{\"ok\":true,\"state\":0}");
     }},
    {protocol::kReset, "", 0, "reset the module", "Resets the module.", false,
     "the module may still reset",
     [](const Invocation &, Results &) -> LibraryCall { return module_reset; },
     [](const Invocation &inv, const Results &, int) {
         return done_text(inv, "module reset", "{\"ok\":true}");
     }},
    {protocol::kVersion, "", 0, "print the module's version bytes",
     "Prints the module's 32 version bytes (as text when printable).", false, nullptr,
     [](const Invocation &, Results &out) -> LibraryCall {
         return [&out] { return module_getVersion(out.version); };
     },
     [](const Invocation &inv, const Results &out, int) {
         return version_bytes_text(inv, out.version, sizeof out.version);
     }},
    {protocol::kUserIds, "", 0, "list the stored user ids", "Lists the ids of every stored user.",
     false, nullptr,
     [](const Invocation &, Results &out) -> LibraryCall {
         return [&out] { return module_getAllUserId(out.list); };
     },
     [](const Invocation &inv, const Results &out, int count) {
         return user_ids_text(inv, out.list, count);
     }},
    {protocol::kUser, "ID", 1, "print one user's record",
     "Prints the data and attribute of user ID (0 to 65535).", false, nullptr,
     [](const Invocation &inv, Results &out) -> LibraryCall {
         const uint16_t id = user_id_argument(inv);
         out.user.id_high = static_cast<uint8_t>(id >> 8);
         out.user.id_low = static_cast<uint8_t>(id);
         return [&out] { return module_getUserInfo(&out.user); };
     },
     [](const Invocation &inv, const Results &out, int) { return user_text(inv, "", out.user); }},
    {protocol::kDelete, "ID", 1, "delete one user", "Deletes user ID (0 to 65535).", false,
     "the module may still delete the user",
     [](const Invocation &inv, Results &out) -> LibraryCall {
         out.id = user_id_argument(inv);
         return [&out] { return module_deleteUser(out.id); };
     },
     [](const Invocation &inv, const Results &out, int) {
         return done_text(inv, "user " + std::to_string(out.id) + " deleted", "{\"ok\":true}");
     }},
    {protocol::kDeleteAll, "", 0, "delete every user", "Deletes every stored user.", false,
     "the module may still delete every user",
     [](const Invocation &, Results &) -> LibraryCall { return module_deleteAll; },
     [](const Invocation &inv, const Results &, int) {
         return done_text(inv, "all users deleted", "{\"ok\":true}");
     }},
    {protocol::kEnroll, "--name TEXT [--attr N]", 0, "enrol a user (waits up to about 36 s)",
     "Enrols a user with up to 32 bytes of user data (TEXT) and attribute N\n"
     "(0 to 255, default 0); prints the new user's id.",
     true, "the module may still complete this enrolment",
     [](const Invocation &inv, Results &) -> LibraryCall {
         const module_enroll_data request = enrolment_request(inv);
         return [request] { return module_enrollSingle(request); };
     },
     [](const Invocation &inv, const Results &, int id) {
         return (inv.json ? "{\"id\":" : "enrolled user ") + std::to_string(id) +
                (inv.json ? "}\n" : "\n");
     }},
    {protocol::kVerify, "", 0, "verify a user (waits up to about 36 s)",
     "Verifies a user; prints the recognised user's record.", true,
     "the module may still complete this verification",
     [](const Invocation &, Results &out) -> LibraryCall {
         return [&out] { return module_verify(&out.user); };
     },
     [](const Invocation &inv, const Results &out, int) {
         return user_text(inv, "verified ", out.user);
     }},
    // Field diagnostics: the tool's own commands.
    {std::nullopt, "[FILE|-]", 0, "read a trace (or --raw capture) as decoded frames",
     "Reads what a host printed with the library's log at level 4 (enrolink\n"
     "--trace, or any host program's standard error) from FILE, or standard\n"
     "input when FILE is - or missing, and prints each command: its request, its\n"
     "answer and the library's messages in words. Other lines are shown as they\n"
     "are. With --raw FILE it reads a capture saved by sniff --raw, or any file\n"
     "of raw bytes from the line. --json prints one JSON object per line.",
     false, nullptr, nullptr, nullptr, "decode", run_decode},
    {std::nullopt, "--link PATH", 0, "watch a host program's line to its module",
     "Opens the module's port (--device, at --baud, 8N1), makes PATH a link to a\n"
     "new pseudo-terminal for the host program to open instead, and passes every\n"
     "byte on both ways as it comes, printing each frame decoded with its time,\n"
     "the time since the frame before, its direction (host> or <module) and how\n"
     "long the module took to answer. A request without an answer within its\n"
     "command's budget is reported. Ends on SIGINT, SIGTERM or SIGHUP (exit\n"
     "status 0) or when the port hangs up (1), and then removes the link. PATH\n"
     "must not exist, or be a link a sniff left behind to a pseudo-terminal that\n"
     "is gone.",
     false, nullptr, nullptr, nullptr, "sniff", run_sniff},
    {std::nullopt, "[PATH...]", 0, "list the serial ports (--probe: ask each for its status)",
     "Lists the serial ports (/dev/serial/by-id, /dev/ttyUSB*, ttyACM*, ttyAMA*,\n"
     "ttyS*: those that are real ports), or the PATHs named, with their USB ids,\n"
     "maker, product, serial number and driver, and whether you may open each.\n"
     "--probe sends one status query to each port listed: this writes to those\n"
     "ports (a port another program holds is left alone).",
     false, nullptr, nullptr, nullptr, "ports", run_ports},
};

constexpr size_t kHelpColumn = 33;

std::string synopsis(const CliCommand &command) {
    return *command.operands == '\0' ? command.name()
                                     : std::string(command.name()) + " " + command.operands;
}

// "\nOptions of enroll:\n" and its rows, or "" for a command without any.
std::string own_options_section(const CliCommand &command) {
    const std::string own = options_help(command.name());
    return own.empty() ? "" : "\nOptions of " + std::string(command.name()) + ":\n" + own;
}

}  // namespace

const char *CliCommand::name() const { return id ? protocol::find_command(*id)->word : own_name; }

std::string CliCommand::usage() const { return "enrolink " + synopsis(*this); }

const CliCommand &find_command(const std::string &name) {
    for (const CliCommand &command : kCommands) {
        if (name == command.name()) {
            return command;
        }
    }
    throw common::UsageError{"unknown command " + common::quoted(name)};
}

int run_tool_command(const CliCommand &command, const Invocation &inv) {
    check_command_options(command, inv);
    return command.run(inv);
}

LibraryCall prepare_call(const CliCommand &command, const Invocation &inv, Results &out) {
    check_command_options(command, inv);
    const int count = static_cast<int>(inv.args.size());
    if (count != command.operand_count) {
        const std::string wanted = command.operand_count == 0 ? "no arguments"
                                   : command.operand_count == 1
                                       ? "one argument"
                                       : std::to_string(command.operand_count) + " arguments";
        throw common::UsageError{std::string(command.name()) + " takes " + wanted +
                                 " (usage: " + command.usage() + ")"};
    }
    return command.prepare(inv, out);
}

std::string command_help(const CliCommand &command) {
    return "Usage: " + command.usage() + "\n" + command.help + "\n" + own_options_section(command) +
           "\nThe global options (enrolink --help) work here too.\n";
}

std::string command_options_help() {
    std::string text;
    for (const CliCommand &command : kCommands) {
        text += own_options_section(command);
    }
    return text;
}

std::string commands_help() {
    std::vector<common::HelpRow> rows;
    for (const CliCommand &command : kCommands) {
        rows.push_back({synopsis(command), command.summary});
    }
    return common::help_rows(rows, kHelpColumn);
}

}  // namespace cli
