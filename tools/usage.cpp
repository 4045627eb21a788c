/*
 * Prints usage errors and lays out two-column help text.
 */
#include "usage.h"

#include <cstdio>

namespace tools {

void report_usage_error(const char *program, const UsageError &error) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", program, error.why.c_str(), program);
}

std::string help_rows(const std::vector<HelpRow> &rows, size_t column) {
    const std::string indent(column, ' ');
    std::string out;
    for (const HelpRow &row : rows) {
        std::string line = "  " + row.left;
        // With column 20, a 12-character line gets 8 spaces; one longer than 18 gets 2, so the
        // columns never touch.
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

}  // namespace tools
