// enrolink: a bring-up tool that runs one module command from the shell.
// Exit status: 0 success, 1 the module refused or did not answer (or the port
// could not be opened), 2 bad usage. A failure is told in one line on stderr
// (after the trace, with --trace).
#include <cstdio>
#include <exception>
#include <string>

#include "commands.h"
#include "invocation.h"
#include "run.h"
#include "usage.h"

namespace {

constexpr char kProgram[] = "enrolink";

std::string general_help() {
    return "usage: enrolink [--device PATH] [--trace] [--json] COMMAND [ARGS]\n"
           "\n"
           "Runs one command on the enrolment module at PATH (default: $ENROLINK_DEVICE,\n"
           "then /dev/ttyS0) and prints its result.\n"
           "\n"
           "commands:\n" +
           cli::commands_help() + "\noptions:\n" + cli::global_options_help() +
           "\n"
           "exit status: 0 success, 1 the module refused or did not answer, 2 bad usage\n";
}

int run(int argc, char **argv) {
    const cli::Invocation inv = cli::parse_invocation(argc, argv);
    if (inv.help || inv.command == "help") {
        std::fputs(general_help().c_str(), stdout);
        return cli::kExitOk;
    }
    const cli::CliCommand &command = cli::find_command(inv.command);
    if (cli::wants_command_help(inv)) {
        std::printf("usage: %s\n\n%s\n", command.usage().c_str(), command.help);
        return cli::kExitOk;
    }
    return cli::run_module_command(command, inv);
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const tools::UsageError &e) {
        tools::report_usage_error(kProgram, e);
        return cli::kExitUsage;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return cli::kExitModule;
    }
}
