// enrolink: a bring-up tool that runs one module command from the shell.
// Exit status: 0 success, 1 the module refused or did not answer (or the port
// or standard output failed, or enrolinkd refused the caller's role), 2 bad
// usage, 128 + the signal when interrupted.
// A failure is told in one line on stderr (after the trace, with --trace)
// and, with --json, as one object on stdout.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "cli/bus_client.h"
#include "cli/commands.h"
#include "cli/invocation.h"
#include "cli/output.h"
#include "cli/run.h"
#include "common/signal_sets.h"
#include "common/streams.h"
#include "common/usage.h"

namespace {

constexpr char kProgram[] = "enrolink";

constexpr size_t kExitStatusColumn = 8;

// The exit statuses, from the constants the tool exits with.
std::string exit_status_help() {
    const auto status = [](int value) { return std::to_string(value); };
    return common::help_rows(
        {
            {status(cli::kExitOk), "success"},
            {status(cli::kExitModule),
             "the module refused or did not answer, the port failed, the\n"
             "result could not be written, or enrolinkd refused the call"},
            {status(cli::kExitUsage), "bad usage: nothing was sent"},
            {status(cli::exit_status_after(SIGINT)),
             "interrupted by SIGINT (" + status(cli::exit_status_after(SIGTERM)) + ": by SIGTERM)"},
        },
        kExitStatusColumn);
}

std::string general_help() {
    return "Usage: enrolink [OPTION]... COMMAND [ARG]...\n"
           "  or:  enrolink help [COMMAND]\n"
           "Run one command on the enrolment module on a serial port and print its\n"
           "result. Options may come before or after the command.\n"
           "\n"
           "Commands:\n" +
           cli::commands_help() + "\nOptions:\n" + cli::options_help(nullptr) +
           cli::command_options_help() +
           "\n"
           "Ids and numbers are decimal, or hex after 0x. help COMMAND, COMMAND --help\n"
           "and --help COMMAND explain one command.\n"
           "\n"
           "Exit status:\n" +
           exit_status_help();
}

// help, help COMMAND, --help, COMMAND --help and --help COMMAND.
int show_help(const cli::Invocation &inv) {
    const bool help_command = inv.command == "help";
    if (help_command && inv.args.size() > 1) {
        throw common::UsageError{"help takes one command at most"};
    }
    const std::string topic = help_command ? (inv.args.empty() ? "" : inv.args[0]) : inv.command;
    if (topic.empty() || topic == "help") {  // help help: what help does is the general help
        std::fputs(general_help().c_str(), stdout);
    } else {
        std::fputs(cli::command_help(cli::find_command(topic)).c_str(), stdout);
    }
    return cli::kExitOk;
}

int run(const cli::Invocation &inv, std::string *summary) {
    if (inv.error) {
        throw *inv.error;
    }
    if (inv.help || inv.command == "help") {
        return show_help(inv);
    }
    if (inv.version) {
        std::fputs(common::version_text(kProgram).c_str(), stdout);
        return cli::kExitOk;
    }
    if (inv.command.empty()) {
        throw common::UsageError{"no command given"};
    }
    const cli::CliCommand &command = cli::find_command(inv.command);
    if (command.run != nullptr) {
        return cli::run_tool_command(command, inv);
    }
    return cli::run_module_command(command, inv, summary);
}

int run_reporting_failures(const cli::Invocation &inv, std::string *summary) {
    try {
        return run(inv, summary);
    } catch (const common::UsageError &e) {
        cli::report_failure(inv, e.why + " (see enrolink --help)", common::FailureKind::kUsage,
                            e.why);
        return cli::kExitUsage;
    } catch (const cli::ToolFailure &e) {
        cli::report_failure(inv, e.what(), e.kind, e.what());
        return cli::kExitModule;
    } catch (const std::exception &e) {
        cli::report_failure(inv, e.what(), common::FailureKind::kUnknown, e.what());
        return cli::kExitModule;
    }
}

}  // namespace

int main(int argc, char **argv) {
    common::reserve_standard_descriptors();
    cli::keep_command_line(argv);
    // A reader of the output that went away (| true, | head) is a failed
    // write, told with the result, not a silent death after the command acted.
    common::ignore_write_signals();
    const cli::Invocation inv = cli::parse_invocation(argc, argv);
    std::string summary;
    const int status = run_reporting_failures(inv, &summary);
    // What was printed counts only once it reached standard output.
    const std::string failure = common::close_stdout();
    if (failure.empty()) {
        return status;
    }
    std::fprintf(stderr, "%s: cannot write to standard output: %s%s\n", kProgram, failure.c_str(),
                 summary.empty() ? "" : ("; the result was: " + summary).c_str());
    return status == cli::kExitOk ? cli::kExitModule : status;
}
