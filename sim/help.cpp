/*
 * Builds the text that --help prints. usage() turns the tables of faults, commands, error codes
 * and module states into rows of two columns, has common::help_rows lay them out, and joins them
 * with fixed paragraphs and the option rows from option_help(). An entry added to one of those
 * tables shows up in the help by itself, while the statement syntax and the paragraphs on the
 * control socket and the exit status are written by hand and have to be kept in step with the code
 * they describe.
 */
#include "sim/help.h"

#include <string>
#include <vector>

#include "common/hex.h"
#include "common/usage.h"
#include "protocol/facts.h"
#include "sim/faults.h"
#include "sim/module_model.h"
#include "sim/options.h"

namespace vmod::program {

namespace {

// Handed to common::help_rows for the options and the faults, whose left side is a word.
// kStatementsHelp is aligned by its own spaces, so a new value here does not move its text.
constexpr size_t kHelpColumn = 26;
// For the tables whose left side is only a number of two hex digits: commands, error codes and
// states.
constexpr size_t kCodeColumn = 8;

// Typed by hand, not drawn from a table, so a new action or form of WHEN has to be added here too.
// To read the example: the first two verify requests after the statement get the error, the third
// is answered after 2000 ms as user 3, and from the fourth on neither verify rule applies.
constexpr char kStatementsHelp[] =
    "Statements (--scenario FILE, one a line; the control socket, one a line):\n"
    "  COMMAND [WHEN] ACTION...  a rule for the requests of COMMAND (a word of\n"
    "                            Commands answered, or any) that WHEN takes,\n"
    "                            counted from 1 from the statement on: N, N-M,\n"
    "                            N- or every N (none: all of them)\n"
    "  clear                     forget every rule so far\n"
    "  hangup MS                 (control socket only) hang up now and come back\n"
    "                            on a new pty after MS milliseconds\n"
    "  # ...                     a comment, to the end of the line\n"
    "Actions:\n"
    "  delay MS                  answer after MS milliseconds\n"
    "  error CODE                a reply with this error code (Error codes)\n"
    "  state STATE               status: a reply of this state; enroll: a notice\n"
    "                            of it in place of the reply (States)\n"
    "  user ID                   verify: recognise user ID (blank data when the\n"
    "                            store has no such user)\n"
    "  fault KIND                spoil the answer (Faults)\n"
    "  hangup MS                 no answer: hang up, back after MS milliseconds\n"
    "  answer                    answer as the module would\n"
    "Where rules overlap, a later one's actions win. Every statement of a file\n"
    "is checked before the module starts: a bad one stops it, naming its line.\n"
    "Example: \"verify 1-2 error no-such-user\", \"verify 3 delay 2000 user 3\",\n"
    "\"status 1-3 state busy\", \"any every 4 fault drop\".\n";

}  // namespace

std::string usage() {
    std::vector<common::HelpRow> fault_rows;
    for (const vmod::Fault &fault : vmod::faults()) {
        fault_rows.push_back({fault.name, fault.help});
    }
    std::vector<common::HelpRow> command_rows;
    // Lists the commands the model has a row for; facts() finds the word by the same id, so number
    // and word cannot drift apart.
    for (const vmod::ModuleModel::Command &command : vmod::ModuleModel::commands()) {
        command_rows.push_back({common::hex_number(command.id, 2), command.facts().word});
    }
    std::vector<common::HelpRow> error_rows;
    for (const protocol::ModuleError &error : vmod::error_codes()) {
        // The meaning comes first and the name follows in brackets; the states below are laid out
        // the same way.
        error_rows.push_back({common::hex_number(error.value, 2),
                              std::string(error.meaning) + " (" + error.name + ")"});
    }
    std::vector<common::HelpRow> state_rows;
    for (const protocol::ModuleState &state : protocol::kModuleStates) {
        state_rows.push_back({common::hex_number(state.value, 2),
                              std::string(state.meaning) + " (" + state.name + ")"});
    }
    // The explicit std::string makes each + after it join strings: two bare literals cannot be
    // added.
    return std::string(
               "Usage: enrolink-sim [OPTION]...\n"
               "A virtual enrolment module: opens a pseudo-terminal, prints its device\n"
               "path on the first line of standard output and its control socket's path\n"
               "on the second, and answers the module's protocol on it until interrupted\n"
               "(SIGINT, SIGTERM or SIGHUP). After a hang-up it comes back on a new\n"
               "pseudo-terminal (behind the same --link) and prints its path on a line of\n"
               "its own.\n"
               "\n"
               "Options:\n") +
           common::help_rows(option_help(), kHelpColumn) + "\n" + kStatementsHelp +
           "\nFaults (--fault):\n" + common::help_rows(fault_rows, kHelpColumn) +
           "\nCommands answered:\n" + common::help_rows(command_rows, kCodeColumn) +
           "\nError codes answered (error):\n" + common::help_rows(error_rows, kCodeColumn) +
           "\nStates (state):\n" + common::help_rows(state_rows, kCodeColumn) +
           "\nControl socket: $XDG_RUNTIME_DIR (else $TMPDIR, else /tmp)/enrolink-sim.XXXXXX/\n"
           "control, mode 0600 in a folder of mode 0700; each line sent is answered\n"
           "\"ok\" or \"error: WHY\" (e.g. echo 'hangup 500' | socat - UNIX:PATH).\n"
           "Bounded by the options above: a rule past --most-rules or --client-rules,\n"
           "or a line past --longest-line (dropped up to its end), is refused naming\n"
           "the bound, and the connection goes on; a client's lines wait while\n"
           "--most-unread of its answers go unread; a client past --most-clients or\n"
           "--idle-timeout is told so and closed. No bound met changes a rule in force.\n" +
           "\nExit status: 0 when stopped by a signal; 2 for bad usage or a bad\n"
           "scenario or store; 1 when it could not serve. Either says why on\n"
           "standard error.\n";
}

}  // namespace vmod::program
