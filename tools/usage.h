// What both tools share about their command lines: the usage error, the
// option table and the two-column help text printed from tables.
#ifndef ENROLINK_TOOLS_USAGE_H
#define ENROLINK_TOOLS_USAGE_H

#include <cstddef>
#include <string>
#include <vector>

namespace tools {

// Bad usage: nothing has been sent or changed yet. `why` is one line.
struct UsageError {
    std::string why;
};

// Prints "PROGRAM: WHY (see PROGRAM --help)" on standard error.
void report_usage_error(const char *program, const UsageError &error);

// One line of a help list: LEFT, then RIGHT from a fixed column on; the lines
// of a RIGHT with line ends continue at that column.
struct HelpRow {
    std::string left;
    std::string right;
};

// The rows indented by two spaces, RIGHT starting at `column` (or two spaces
// after a longer LEFT).
std::string help_rows(const std::vector<HelpRow> &rows, size_t column);

// One option of a tool: the table that both parses it and prints its help.
template <typename Settings>
struct Option {
    const char *name;      // "--delay"
    char short_name;       // 'h' for "-h", or 0
    const char *argument;  // "MS": the option takes a value; nullptr: a flag
    const char *help;
    void (*apply)(Settings &settings, const std::string &value);
    bool last = false;  // nothing after it is read (--help)
};

template <typename Settings, size_t N>
std::vector<HelpRow> option_help(const Option<Settings> (&table)[N]) {
    std::vector<HelpRow> rows;
    for (const Option<Settings> &option : table) {
        std::string left = option.name;
        if (option.argument != nullptr) {
            left += std::string(" ") + option.argument;
        }
        rows.push_back({left, option.help});
    }
    return rows;
}

template <typename Settings, size_t N>
const Option<Settings> *find_option(const Option<Settings> (&table)[N], const std::string &arg) {
    for (const Option<Settings> &option : table) {
        if (arg == option.name ||
            (option.short_name != 0 && arg == std::string{'-', option.short_name})) {
            return &option;
        }
    }
    return nullptr;
}

// Applies the options that lead argv, up to the first argument that is not
// an option or up to an option marked `last`. Returns the index of the first
// argument not taken. Throws UsageError for an unknown option or a missing
// value.
template <typename Settings, size_t N>
int take_options(const Option<Settings> (&table)[N], int argc, char **argv, Settings &settings) {
    int i = 1;
    while (i < argc && argv[i][0] == '-') {
        const std::string arg = argv[i++];
        const Option<Settings> *option = find_option(table, arg);
        if (option == nullptr) {
            throw UsageError{"unknown option '" + arg + "'"};
        }
        std::string value;
        if (option->argument != nullptr) {
            if (i >= argc) {
                throw UsageError{arg + " needs a value"};
            }
            value = argv[i++];
        }
        option->apply(settings, value);
        if (option->last) {
            break;
        }
    }
    return i;
}

}  // namespace tools

#endif
