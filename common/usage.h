// What both tools share about their command lines: the usage error, the
// option table read with getopt_long, --version and the two-column help
// text printed from tables.
#ifndef ENROLINK_COMMON_USAGE_H
#define ENROLINK_COMMON_USAGE_H

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/text.h"

namespace common {

// Bad usage: nothing has been sent or changed yet. `why` is one line.
struct UsageError {
    std::string why;
};

// Prints "PROGRAM: WHY (see PROGRAM --help)" on standard error.
void report_usage_error(const char *program, const UsageError &error);

// "PROGRAM (enrolink) VERSION", the copyright line and the licence, as
// --version prints them.
std::string version_text(const char *program);

// One line of a help list: LEFT, then RIGHT from a fixed column on; the lines
// of a RIGHT with line ends continue at that column.
struct HelpRow {
    std::string left;
    std::string right;
};

// The rows indented by two spaces, RIGHT starting at `column` (or two spaces
// after a longer LEFT).
std::string help_rows(const std::vector<HelpRow> &rows, size_t column);

// How an option is spelt: what the command-line reader needs of a table row.
struct OptionSpelling {
    const char *name;  // "--delay"
    char short_name;   // 'd' for "-d", or 0
    bool takes_value;
};

// An option found on the command line: its row and its value ("" for a flag).
struct GivenOption {
    size_t row;
    std::string value;
};

// The command line read by getopt_long conventions: short options (also
// grouped, "-tj"), long options and unambiguous abbreviations of them,
// values as "-dPATH", "-d PATH", "--device=PATH" or "--device PATH", options
// before, between and after the operands, and "--" ending the options.
struct CommandLine {
    std::vector<GivenOption> options;   // in the order given
    std::vector<std::string> operands;  // the other arguments, in order
    std::optional<UsageError> error;    // the first problem found, if any
};

CommandLine read_command_line(std::span<const OptionSpelling> spellings, int argc, char **argv);

// One option of a tool: the table that both parses it and prints its help.
template <typename Settings>
struct Option {
    const char *name;      // "--delay"
    char short_name;       // 'd' for "-d", or 0
    const char *argument;  // "MS": the option takes a value; nullptr: a flag
    const char *help;
    // Throws UsageError for a bad value.
    void (*apply)(Settings &settings, const std::string &value);
    // The commands it belongs to, space-separated ("decode sniff");
    // nullptr: all.
    const char *command = nullptr;
};

// Whether `command` is one of `owners` ("decode sniff").
bool owned_by(const char *owners, const std::string &command);

// "decode and sniff".
std::string owners_in_words(const char *owners);

// "-d, --device PATH" or "    --delay MS": the option's left column in help.
std::string option_synopsis(const char *name, char short_name, const char *argument);

// The help rows of the options that belong to `command` (nullptr: those
// that belong to every command).
template <typename Settings, size_t N>
std::vector<HelpRow> option_help(const Option<Settings> (&table)[N],
                                 const char *command = nullptr) {
    std::vector<HelpRow> rows;
    for (const Option<Settings> &option : table) {
        const bool same = command == nullptr
                              ? option.command == nullptr
                              : option.command != nullptr && owned_by(option.command, command);
        if (same) {
            rows.push_back(
                {option_synopsis(option.name, option.short_name, option.argument), option.help});
        }
    }
    return rows;
}

template <typename Settings>
struct ParsedOptions {
    std::vector<std::string> operands;
    std::vector<const Option<Settings> *> given;  // in the order given
    std::optional<UsageError> error;              // one problem found, if any
};

// Reads the whole command line and applies each option given, in order.
// Never throws: a problem (the first unknown option or missing value, else
// the first bad value) is kept in `error` and the rest is still read, so that
// the caller knows every option (--json, say) when it reports the problem.
template <typename Settings, size_t N>
ParsedOptions<Settings> parse_options(const Option<Settings> (&table)[N], int argc, char **argv,
                                      Settings &settings) {
    std::vector<OptionSpelling> spellings;
    for (const Option<Settings> &option : table) {
        spellings.push_back({option.name, option.short_name, option.argument != nullptr});
    }
    CommandLine line = read_command_line(spellings, argc, argv);
    ParsedOptions<Settings> parsed{std::move(line.operands), {}, std::move(line.error)};
    for (const GivenOption &given : line.options) {
        const Option<Settings> &option = table[given.row];
        parsed.given.push_back(&option);
        try {
            option.apply(settings, given.value);
        } catch (const UsageError &error) {
            if (!parsed.error) {
                parsed.error = error;
            }
        }
    }
    return parsed;
}

}  // namespace common

#endif
