#include "cli/commands.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <vector>

#include "cli/bus_client.h"
#include "cli/decode.h"
#include "cli/output.h"
#include "cli/ports.h"
#include "cli/protocol_rows.h"
#include "cli/sniff.h"
#include "common/json.h"
#include "common/numbers.h"
#include "common/usage.h"
#include "protocol/facts.h"

namespace cli {

namespace {

// Reads args[0] without checking that it exists: prepare_call has compared the operand count by
// then, so only a row with operand_count 1 may use this.
enrolink::UserId user_id_argument(const Invocation &inv) {
    return enrolink::UserId(common::parse_number(inv.args[0], 0, enrolink::kMaxUserId, "ID"));
}

// The user data of an enrolment, checked here to say so in the tool's words.
std::string enrolment_name(const Invocation &inv) {
    // Only a missing --name is refused here. An empty TEXT passes, since its size of 0 is within
    // the limit below.
    if (!inv.name) {
        throw common::UsageError{"enroll needs --name TEXT"};
    }
    // Counts bytes, not characters: 16 letters of two bytes each in UTF-8 make 32 and pass, 17
    // make 34 and are refused.
    if (inv.name->size() > enrolink::kUserDataSize) {
        throw common::UsageError{"--name holds at most 32 bytes, " + common::quoted(*inv.name) +
                                 " has " + std::to_string(inv.name->size())};
    }
    return *inv.name;
}

// An option of one command given with another ("status --name x").
void check_command_options(const CliCommand &command, const Invocation &inv) {
    // Stops at the first option the command does not own. Both run_tool_command and prepare_call
    // do this before anything else, so a foreign option is refused before an operand is read or a
    // port opened.
    for (const auto &[option, owners] : inv.command_options) {
        if (!common::owned_by(owners, command.name())) {
            throw common::UsageError{std::string(option) + " is an option of " +
                                     common::owners_in_words(owners) + " only"};
        }
    }
}

// {"ok":true}: what a command that only confirms prints with --json, and
// the start of every other success object.
common::JsonObject confirmed() {
    common::JsonObject object;
    object.boolean("ok", true);
    return object;
}

const CliCommand kCommands[] = {
    {.id = protocol::kStatus,
     .summary = "query the module's state",
     .help = "Queries the module; succeeds when it reports state 0.",
     .prepare = [](const Invocation &inv, Results &) -> ModuleCall {
         return [t = inv.timeout](enrolink::Module &module) {
             within(t, [&](auto... budget) { module.status(budget...); });
         };
     },
     .show =
         [](const Invocation &inv, const Results &) {
             return done_text(inv, "module ready (state 0)", confirmed().number("state", 0));
         }},
    {.id = protocol::kReset,
     .summary = "reset the module",
     .help = "Resets the module.",
     .after_interrupt = "the module may still reset",
     .prepare = [](const Invocation &inv, Results &) -> ModuleCall {
         return [t = inv.timeout](enrolink::Module &module) {
             within(t, [&](auto... budget) { module.reset(budget...); });
         };
     },
     .show = [](const Invocation &inv,
                const Results &) { return done_text(inv, "module reset", confirmed()); }},
    {.id = protocol::kVersion,
     .summary = "print the module's version bytes",
     .help = "Prints the module's 32 version bytes (as text when printable).",
     .prepare = [](const Invocation &inv, Results &out) -> ModuleCall {
         return [&out, t = inv.timeout](enrolink::Module &module) {
             out.version = within(t, [&](auto... budget) { return module.version(budget...); });
         };
     },
     .show = [](const Invocation &inv,
                const Results &out) { return version_bytes_text(inv, out.version); }},
    {.id = protocol::kUserIds,
     .summary = "list the stored user ids",
     .help = "Lists the ids of every stored user; with --all, every stored user's\n"
             "record (id, data, attribute), one a line: a record of who is enrolled,\n"
             "not a backup (the module's templates cannot be read back). A user that\n"
             "cannot be read is reported in its place, the rest go on, and the exit\n"
             "status is then 1.",
     .prepare = [](const Invocation &inv, Results &out) -> ModuleCall {
         return [&out, t = inv.timeout](enrolink::Module &module) {
             out.ids = within(t, [&](auto... budget) { return module.user_ids(budget...); });
         };
     },
     .show = [](const Invocation &inv, const Results &out) { return user_ids_text(inv, out.ids); }},
    {.id = protocol::kUser,
     .operand_count = 1,
     .operands = "ID",
     .summary = "print one user's record",
     .help = "Prints the data and attribute of user ID (0 to 65535).",
     .prepare = [](const Invocation &inv, Results &out) -> ModuleCall {
         out.id = user_id_argument(inv);
         return [&out, t = inv.timeout](enrolink::Module &module) {
             out.user = within(t, [&](auto... budget) { return module.user(out.id, budget...); });
         };
     },
     .show = [](const Invocation &inv,
                const Results &out) { return user_text(inv, "", out.user); }},
    {.id = protocol::kDelete,
     .operand_count = 1,
     .operands = "ID",
     .summary = "delete one user",
     .help = "Deletes user ID (0 to 65535).",
     .after_interrupt = "the module may still delete the user",
     .prepare = [](const Invocation &inv, Results &out) -> ModuleCall {
         out.id = user_id_argument(inv);
         return [&out, t = inv.timeout](enrolink::Module &module) {
             within(t, [&](auto... budget) { module.remove_user(out.id, budget...); });
         };
     },
     .show =
         [](const Invocation &inv, const Results &out) {
             return done_text(inv, "user " + std::to_string(out.id.value()) + " deleted",
                              confirmed());
         }},
    {.id = protocol::kDeleteAll,
     .summary = "delete every user",
     .help = "Deletes every stored user.",
     .after_interrupt = "the module may still delete every user",
     .prepare = [](const Invocation &inv, Results &) -> ModuleCall {
         return [t = inv.timeout](enrolink::Module &module) {
             within(t, [&](auto... budget) { module.remove_all_users(budget...); });
         };
     },
     .show = [](const Invocation &inv,
                const Results &) { return done_text(inv, "all users deleted", confirmed()); }},
    {.id = protocol::kEnroll,
     .waits_long = true,
     .operands = "--name TEXT [--attr N]",
     .summary = "enrol a user",
     .help = "Enrols a user with up to 32 bytes of user data (TEXT) and attribute N\n"
             "(0 to 255, default 0); prints the new user's id.",
     .after_interrupt = "the module may still complete this enrolment",
     .prepare = [](const Invocation &inv, Results &out) -> ModuleCall {
         return [&out, name = enrolment_name(inv), attr = inv.attr,
                 t = inv.timeout](enrolink::Module &module) {
             out.id = within(
                 t, [&](auto... budget) { return module.enroll(name, attr, 0, 0, budget...); });
         };
     },
     .show =
         [](const Invocation &inv, const Results &out) {
             return done_text(inv, "enrolled user " + std::to_string(out.id.value()),
                              confirmed().number("id", out.id.value()));
         }},
    {.id = protocol::kVerify,
     .waits_long = true,
     .summary = "verify a user",
     .help = "Verifies a user; prints the recognised user's record. With --loop, verifies\n"
             "again and again and prints each result, failures included, one a line,\n"
             "until interrupted (exit status 130 on SIGINT), or --count N times (exit\n"
             "status 0, or 1 when any failed).",
     .after_interrupt = "the module may still complete this verification",
     .prepare = [](const Invocation &inv, Results &out) -> ModuleCall {
         return [&out, t = inv.timeout](enrolink::Module &module) {
             out.user = within(t, [&](auto... budget) { return module.verify(budget...); });
         };
     },
     .show = [](const Invocation &inv,
                const Results &out) { return user_text(inv, "verified ", out.user); }},
    // The service's modules.
    {.summary = "list the modules enrolinkd serves (--bus: which bus)",
     .help = "Lists the modules enrolinkd serves on the system bus (or --bus BUS):\n"
             "each one's name, device and whether it is online, one a line.",
     .own_name = "modules",
     .run = run_modules},
    {.summary = "whether enrolinkd's modules are online and answering",
     .help = "Tells whether the modules enrolinkd serves (or --module NAME) are online\n"
             "and answering, with the exit codes of a monitoring plugin: 0 all are, 1 one\n"
             "is online but did not answer its last exchange, 2 one is offline, 3 the\n"
             "service or the module cannot be found. --prometheus prints their counters\n"
             "in node_exporter's textfile format instead (exit status 0, or 3).",
     .own_name = "health",
     .run = run_health},
    // Field diagnostics: the tool's own commands.
    {.operands = "[FILE|-]",
     .summary = "read a trace (or --raw capture) as decoded frames",
     .help = "Reads what a host printed with the library's log at level 4 (enrolink\n"
             "--trace, or any host program's standard error) from FILE, or standard\n"
             "input when FILE is - or missing, and prints each command: its request, its\n"
             "answer and the library's messages in words. Other lines are shown as they\n"
             "are. With --raw FILE it reads a capture saved by sniff --raw, or any file\n"
             "of raw bytes from the line. --json prints one JSON object per line.",
     .own_name = "decode",
     .run = run_decode},
    {.operands = "--link PATH",
     .summary = "watch a host program's line to its module",
     .help = "Opens the module's port (--device, at --baud, 8N1), makes PATH a link to a\n"
             "new pseudo-terminal for the host program to open instead, and passes every\n"
             "byte on both ways as it comes, printing each frame decoded with its time,\n"
             "the time since the frame before, its direction (host> or <module) and how\n"
             "long the module took to answer. A request without an answer within its\n"
             "command's budget is reported. Ends on SIGINT, SIGTERM or SIGHUP (exit\n"
             "status 0) or when the port hangs up (1), and then removes the link. PATH\n"
             "must not exist, or be a link a sniff left behind to a pseudo-terminal that\n"
             "is gone.",
     .own_name = "sniff",
     .run = run_sniff},
    {.operands = "[PATH...]",
     .summary = "list the serial ports (--probe: ask each for its status)",
     .help = "Lists the serial ports (/dev/serial/by-id, /dev/ttyUSB*, ttyACM*, ttyAMA*,\n"
             "ttyS*: those that are real ports), or the PATHs named, with their USB ids,\n"
             "maker, product, serial number and driver, and whether you may open each.\n"
             "--probe sends one status query to each port listed: this writes to those\n"
             "ports (a port another program holds is left alone).",
     .own_name = "ports",
     .run = run_ports},
};

// ---- The rows made from the protocol's, for commands the table has none of ----

const protocol::Command &typed_command(const Invocation &inv) {
    return *protocol::find_command(find_command(inv.command).id.value());
}

ModuleCall prepare_row_call(const Invocation &inv, Results &out) {
    const protocol::Command &row = typed_command(inv);
    out.request = request_from_operands(row, inv.args);
    return [&out, name = row.name, t = inv.timeout](enrolink::Module &module) {
        out.reply =
            within(t, [&](auto... budget) { return module.command(name, out.request, budget...); });
    };
}

std::string show_row_result(const Invocation &inv, const Results &out) {
    common::JsonObject json = confirmed();
    const std::string human = reply_words(typed_command(inv), out.request, out.reply, &json);
    return done_text(inv, human, json);
}

// What the rows made from the protocol's own, kept for as long as the tool runs.
struct RowWords {
    std::string operands;
    std::string summary;
    std::string help;
};

// The protocol's commands the table has no row of, each made a row.
const std::vector<CliCommand> &rows_from_protocol() {
    static std::deque<RowWords> words;
    static const std::vector<CliCommand> rows = [] {
        std::vector<CliCommand> made;
        for (const protocol::Command &row : protocol::kCommands) {
            if (std::any_of(std::begin(kCommands), std::end(kCommands),
                            [&](const CliCommand &own) { return own.id == row.id; })) {
                continue;
            }
            RowWords &text = words.emplace_back();
            text.operands = operand_names(row);
            text.summary = protocol::bus_entry(row.id).to_do;
            if (const size_t user = text.summary.find("{user}"); user != std::string::npos) {
                text.summary.replace(user, 6, "ID");
            }
            text.help = text.summary;
            text.help[0] =
                static_cast<char>(std::toupper(static_cast<unsigned char>(text.help[0])));
            text.help += row.reply.empty() ? "." : "; prints the reply's fields.";
            made.push_back({.id = row.id,
                            .operand_count = static_cast<int>(row.request.size()),
                            .operands = text.operands.c_str(),
                            .summary = text.summary.c_str(),
                            .help = text.help.c_str(),
                            .prepare = prepare_row_call,
                            .show = show_row_result});
        }
        return made;
    }();
    return rows;
}

// The module commands first, then the tool's own, as the table has them.
template <typename Visit>
void each_command(Visit visit) {
    for (const CliCommand &command : kCommands) {
        if (command.id) {
            visit(command);
        }
    }
    for (const CliCommand &command : rows_from_protocol()) {
        visit(command);
    }
    for (const CliCommand &command : kCommands) {
        if (!command.id) {
            visit(command);
        }
    }
}

constexpr size_t kHelpColumn = 33;

// The library reads an answer in three stages (sync bytes; msgId and size;
// data and check byte), each of which may wait the command's whole budget.
constexpr uint32_t kReadStages = 3;

// Its line in the general help; a command that waits long says how long at
// most: "enrol a user (waits up to about 36 s)".
std::string summary_line(const CliCommand &command) {
    if (!command.waits_long) {
        return command.summary;
    }
    // A row with waits_long must have an id: the optional is dereferenced unchecked, and so is the
    // pointer protocol::find_command returns. A command of the tool itself therefore has to leave
    // waits_long false.
    const uint32_t longest_ms = kReadStages * protocol::find_command(*command.id)->budget_ms;
    // Adding 500 before the division rounds to the nearest second: a budget of 2500 ms gives 7500
    // ms over three stages, and 8000 / 1000 prints 8, where plain division would print 7.
    return std::string(command.summary) + " (waits up to about " +
           std::to_string((longest_ms + 500) / 1000) + " s)";
}

// Serves both the usage line and the left column of the general help, so the two agree. Empty
// operands give the bare name, without a trailing space.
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

// The id decides: own_name is read only in a row without one. Such a row must set it, because
// callers build a std::string from the result and a null pointer is not allowed there.
const char *CliCommand::name() const { return id ? protocol::find_command(*id)->word : own_name; }

std::string CliCommand::usage() const { return "enrolink " + synopsis(*this); }

const CliCommand &find_command(const std::string &name) {
    const CliCommand *found = nullptr;
    each_command([&](const CliCommand &command) {
        if (found == nullptr && name == command.name()) {
            found = &command;
        }
    });
    if (found != nullptr) {
        return *found;
    }
    throw common::UsageError{"unknown command " + common::quoted(name)};
}

// A global option, or one of the command's own, that would change nothing
// here: refused, not ignored, so that a user does not trust it did something.
void check_idle_options(const CliCommand &command, const Invocation &inv) {
    const std::string name = command.name();
    if (inv.clear) {
        throw common::UsageError{"--clear has no effect on " + name +
                                 ": it discards what the port holds before a module command"};
    }
    if (inv.trace && !(name == "ports" && inv.probe)) {
        throw common::UsageError{"--trace has no effect on " + name +
                                 ": it traces the library's commands (ports: with --probe)"};
    }
    if (inv.timeout) {
        throw common::UsageError{"--timeout has no effect on " + name +
                                 ": it bounds the waits of a module command"};
    }
    if ((inv.append_raw || inv.force_raw) && !inv.raw_file) {
        throw common::UsageError{std::string(inv.append_raw ? "--append" : "--force") +
                                 " needs --raw FILE: it says what to do with a capture there"};
    }
}

// Both checks come before run, which may open files and ports, so a refused command line has
// touched nothing. The command must be a row with run set; its exit status is passed on unchanged.
int run_tool_command(const CliCommand &command, const Invocation &inv) {
    check_command_options(command, inv);
    check_idle_options(command, inv);
    return command.run(inv);
}

ModuleCall prepare_call(const CliCommand &command, const Invocation &inv, Results &out) {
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
    if (inv.count && !inv.loop) {
        throw common::UsageError{"--count goes with --loop: it says how many results to wait for"};
    }
    return command.prepare(inv, out);
}

std::string command_help(const CliCommand &command) {
    // The options section starts with a newline of its own, so a command without options gets no
    // empty gap where the section would be.
    return "Usage: " + command.usage() + "\n" + command.help + "\n" + own_options_section(command) +
           "\nThe global options (enrolink --help) work here too.\n";
}

std::string command_options_help() {
    std::string text;
    each_command([&](const CliCommand &command) { text += own_options_section(command); });
    return text;
}

std::string commands_help() {
    std::vector<common::HelpRow> rows;
    each_command([&](const CliCommand &command) {
        rows.push_back({synopsis(command), summary_line(command)});
    });
    return common::help_rows(rows, kHelpColumn);
}

}  // namespace cli
