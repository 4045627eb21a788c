#include "commands.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "module_model.h"
#include "numbers.h"
#include "output.h"
#include "usage.h"

namespace cli {

namespace {

uint16_t user_id_argument(const Invocation &inv) {
    return static_cast<uint16_t>(tools::parse_number(inv.args[0], 0, 65535, "ID"));
}

module_enroll_data enrolment_request(const Invocation &inv) {
    module_enroll_data request{};
    bool named = false;
    for (size_t i = 0; i < inv.args.size(); ++i) {
        const std::string &arg = inv.args[i];
        if ((arg == "--name" || arg == "--attr") && i + 1 >= inv.args.size()) {
            throw tools::UsageError{arg + " needs a value"};
        }
        if (arg == "--name") {
            const std::string &name = inv.args[++i];
            if (name.size() > sizeof request.user_data) {
                throw tools::UsageError{"--name holds at most 32 bytes, '" + name + "' has " +
                                        std::to_string(name.size())};
            }
            std::memset(request.user_data, 0, sizeof request.user_data);
            std::memcpy(request.user_data, name.data(), name.size());
            named = true;
        } else if (arg == "--attr") {
            request.enroll_attr =
                static_cast<uint8_t>(tools::parse_number(inv.args[++i], 0, 255, "--attr"));
        } else {
            throw tools::UsageError{"enroll: unexpected argument '" + arg + "'"};
        }
    }
    if (!named) {
        throw tools::UsageError{"enroll needs --name TEXT"};
    }
    return request;
}

const CliCommand kCommands[] = {
    {vmod::kStatus, "", 0, "query the module's state",
     "Queries the module; succeeds when it reports state 0.", false,
     [](const Invocation &, Results &) -> LibraryCall { return module_getStatus; },
     [](const Invocation &inv, const Results &, int) {
         print_done(inv, "module ready (state 0)", "{\"ok\":true,\"state\":0}");
     }},
    {vmod::kReset, "", 0, "reset the module", "Resets the module.", false,
     [](const Invocation &, Results &) -> LibraryCall { return module_reset; },
     [](const Invocation &inv, const Results &, int) {
         print_done(inv, "module reset", "{\"ok\":true}");
     }},
    {vmod::kVersion, "", 0, "print the module's version bytes",
     "Prints the module's 32 version bytes (as text when printable).", false,
     [](const Invocation &, Results &out) -> LibraryCall {
         return [&out] { return module_getVersion(out.version); };
     },
     [](const Invocation &inv, const Results &out, int) {
         print_version(inv, out.version, sizeof out.version);
     }},
    {vmod::kUserList, "", 0, "list the stored user ids", "Lists the ids of every stored user.",
     false,
     [](const Invocation &, Results &out) -> LibraryCall {
         return [&out] { return module_getAllUserId(out.list); };
     },
     [](const Invocation &inv, const Results &out, int count) {
         print_user_ids(inv, out.list, count);
     }},
    {vmod::kUserInfo, "ID", 1, "print one user's record",
     "Prints the data and attribute of user ID (0 to 65535).", false,
     [](const Invocation &inv, Results &out) -> LibraryCall {
         const uint16_t id = user_id_argument(inv);
         out.user.id_high = static_cast<uint8_t>(id >> 8);
         out.user.id_low = static_cast<uint8_t>(id);
         return [&out] { return module_getUserInfo(&out.user); };
     },
     [](const Invocation &inv, const Results &out, int) { print_user(inv, "", out.user); }},
    {vmod::kDeleteUser, "ID", 1, "delete one user", "Deletes user ID (0 to 65535).", false,
     [](const Invocation &inv, Results &) -> LibraryCall {
         const uint16_t id = user_id_argument(inv);
         return [id] { return module_deleteUser(id); };
     },
     [](const Invocation &inv, const Results &, int) {
         const std::string human = "user " + inv.args[0] + " deleted";
         print_done(inv, human.c_str(), "{\"ok\":true}");
     }},
    {vmod::kDeleteAll, "", 0, "delete every user", "Deletes every stored user.", false,
     [](const Invocation &, Results &) -> LibraryCall { return module_deleteAll; },
     [](const Invocation &inv, const Results &, int) {
         print_done(inv, "all users deleted", "{\"ok\":true}");
     }},
    {vmod::kEnrol, "--name TEXT [--attr N]", kOwnOptions, "enrol a user (waits up to about 36 s)",
     "Enrols a user with up to 32 bytes of user data (TEXT) and attribute N\n"
     "(0 to 255, default 0); prints the new user's id.",
     true,
     [](const Invocation &inv, Results &) -> LibraryCall {
         const module_enroll_data request = enrolment_request(inv);
         return [request] { return module_enrollSingle(request); };
     },
     [](const Invocation &inv, const Results &, int id) {
         std::printf(inv.json ? "{\"id\":%d}\n" : "enrolled user %d\n", id);
     }},
    {vmod::kVerify, "", 0, "verify a user (waits up to about 36 s)",
     "Verifies a user; prints the recognised user's record.", true,
     [](const Invocation &, Results &out) -> LibraryCall {
         return [&out] { return module_verify(&out.user); };
     },
     [](const Invocation &inv, const Results &out, int) {
         print_user(inv, "verified ", out.user);
     }},
};

constexpr size_t kHelpColumn = 30;

std::string synopsis(const CliCommand &command) {
    return *command.operands == '\0' ? command.name()
                                     : std::string(command.name()) + " " + command.operands;
}

}  // namespace

const char *CliCommand::name() const { return vmod::ModuleModel::command_name(id); }

std::string CliCommand::usage() const { return "enrolink " + synopsis(*this); }

const CliCommand &find_command(const std::string &name) {
    for (const CliCommand &command : kCommands) {
        if (name == command.name()) {
            return command;
        }
    }
    throw tools::UsageError{"unknown command '" + name + "'"};
}

LibraryCall prepare_call(const CliCommand &command, const Invocation &inv, Results &out) {
    const int count = static_cast<int>(inv.args.size());
    if (command.operand_count != kOwnOptions && count != command.operand_count) {
        const std::string wanted = command.operand_count == 0 ? "no arguments"
                                   : command.operand_count == 1
                                       ? "one argument"
                                       : std::to_string(command.operand_count) + " arguments";
        throw tools::UsageError{inv.command + " takes " + wanted + " (usage: " + command.usage() +
                                ")"};
    }
    return command.prepare(inv, out);
}

std::string commands_help() {
    std::vector<tools::HelpRow> rows;
    for (const CliCommand &command : kCommands) {
        rows.push_back({synopsis(command), command.summary});
    }
    return tools::help_rows(rows, kHelpColumn);
}

}  // namespace cli
