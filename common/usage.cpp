#include "common/usage.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#if !defined(ENROLINK_PACKAGE_VERSION) || !defined(ENROLINK_COPYRIGHT)
#error "ENROLINK_PACKAGE_VERSION and ENROLINK_COPYRIGHT are set by the build"
#endif

namespace common {

namespace {

// getopt_long's value for a row without a short name: past every character.
constexpr int kLongOnly = 0x100;

// The table's rows as getopt_long wants them.
struct GetoptTables {
    std::string short_options = "-:";  // operands in order; ':' for a missing value
    std::vector<option> long_options;
};

GetoptTables getopt_tables(std::span<const OptionSpelling> spellings) {
    GetoptTables tables;
    for (size_t row = 0; row < spellings.size(); ++row) {
        const OptionSpelling &spelling = spellings[row];
        const int has_arg = spelling.takes_value ? required_argument : no_argument;
        const int value =
            spelling.short_name != 0 ? spelling.short_name : kLongOnly + static_cast<int>(row);
        tables.long_options.push_back({spelling.name + 2, has_arg, nullptr, value});
        if (spelling.short_name != 0) {
            tables.short_options += spelling.short_name;
            if (spelling.takes_value) {
                tables.short_options += ':';
            }
        }
    }
    tables.long_options.push_back({nullptr, 0, nullptr, 0});
    return tables;
}

// The row that getopt_long's value stands for, or spellings.size().
size_t row_of(std::span<const OptionSpelling> spellings, int value) {
    for (size_t row = 0; row < spellings.size(); ++row) {
        const int own = spellings[row].short_name != 0 ? spellings[row].short_name
                                                       : kLongOnly + static_cast<int>(row);
        if (own == value) {
            return row;
        }
    }
    return spellings.size();
}

// "--verify-user, --version" for "--ver": the long names `typed` abbreviates.
std::string names_abbreviated(std::span<const OptionSpelling> spellings, const std::string &typed) {
    std::string names;
    for (const OptionSpelling &spelling : spellings) {
        if (std::strncmp(spelling.name, typed.c_str(), typed.size()) == 0) {
            names += (names.empty() ? "" : ", ") + std::string(spelling.name);
        }
    }
    return names;
}

// Why getopt_long refused an argument: code ':' is a value missing, '?' an
// unknown or ambiguous option or a value given to a flag. `option_char` is
// getopt's optopt (0 for an unknown long option), `arg` the argument read
// last, which is the one refused unless an unknown short option stands
// inside a group ("-jx").
UsageError refusal(std::span<const OptionSpelling> spellings, int code, int option_char,
                   const std::string &arg) {
    const std::string typed = arg.substr(0, arg.find('='));
    const bool is_long = arg.rfind("--", 0) == 0;
    const size_t row = row_of(spellings, option_char);
    if (code == ':') {
        const std::string name = is_long ? typed : std::string{'-', static_cast<char>(option_char)};
        return {quoted(name) + " needs a value"};
    }
    if (row < spellings.size()) {  // only a long option can be given a value it does not take
        return {quoted(spellings[row].name) + " takes no value"};
    }
    if (option_char != 0) {
        return {"unknown option " + quoted(std::string{'-', static_cast<char>(option_char)})};
    }
    const std::string candidates = names_abbreviated(spellings, typed);
    if (candidates.find(',') != std::string::npos) {
        return {"option " + quoted(typed) + " is ambiguous (" + candidates + ")"};
    }
    return {"unknown option " + quoted(typed)};
}

}  // namespace

void report_usage_error(const char *program, const UsageError &error) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", program, error.why.c_str(), program);
}

std::string version_text(const char *program) {
    return std::string(program) +
           " (enrolink) " ENROLINK_PACKAGE_VERSION "\n" ENROLINK_COPYRIGHT
           ".\n"
           "MIT License: free to use, change and share. There is NO WARRANTY.\n";
}

bool owned_by(const char *owners, const std::string &command) {
    const std::string list = std::string(" ") + owners + " ";
    return list.find(" " + command + " ") != std::string::npos;
}

std::string owners_in_words(const char *owners) {
    std::vector<std::string> names;
    std::istringstream words(owners);
    for (std::string name; words >> name;) {
        names.push_back(name);
    }
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return out;
}

std::string help_rows(const std::vector<HelpRow> &rows, size_t column) {
    const std::string indent(column, ' ');
    std::string out;
    for (const HelpRow &row : rows) {
        std::string line = "  " + row.left;
        line.append(line.size() + 2 <= column ? column - line.size() : 2, ' ');
        for (char c : row.right) {
            line += c;
            if (c == '\n') {
                line += indent;
            }
        }
        out += line + "\n";
    }
    return out;
}

std::string option_synopsis(const char *name, char short_name, const char *argument) {
    std::string left = short_name != 0 ? std::string{'-', short_name} + ", " : "    ";
    left += name;
    if (argument != nullptr) {
        left += std::string(" ") + argument;
    }
    return left;
}

CommandLine read_command_line(std::span<const OptionSpelling> spellings, int argc, char **argv) {
    GetoptTables tables = getopt_tables(spellings);
    CommandLine line;
    optind = 0;  // a full new scan, also when a process reads twice
    opterr = 0;  // problems are told by the caller, quoted
    for (;;) {
        const int code = getopt_long(argc, argv, tables.short_options.c_str(),
                                     tables.long_options.data(), nullptr);
        if (code == -1) {
            break;
        }
        if (code == 1) {
            line.operands.emplace_back(optarg);
        } else if (code == '?' || code == ':') {
            if (!line.error) {
                line.error = refusal(spellings, code, optopt, argv[optind - 1]);
            }
        } else {
            line.options.push_back({row_of(spellings, code), optarg != nullptr ? optarg : ""});
        }
    }
    // What follows "--" is operands only.
    for (int i = optind; i < argc; ++i) {
        line.operands.emplace_back(argv[i]);
    }
    return line;
}

}  // namespace common
