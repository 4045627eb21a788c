#include "invocation.h"

#include <cstdlib>

#include "usage.h"

namespace cli {

namespace {

using Option = tools::Option<Invocation>;

const Option kOptions[] = {
    {"--device", 0, "PATH", "the module's serial port",
     [](Invocation &inv, const std::string &path) { inv.device = path; }},
    {"--trace", 0, nullptr, "print every frame sent and received (log level 4)",
     [](Invocation &inv, const std::string &) { inv.trace = true; }},
    {"--json", 0, nullptr, "print the result as one JSON object",
     [](Invocation &inv, const std::string &) { inv.json = true; }},
    {"--help", 'h', nullptr, "this text; COMMAND --help explains one command",
     [](Invocation &inv, const std::string &) { inv.help = true; }, true},
};

constexpr size_t kHelpColumn = 18;

// --help (or -h): the one option after which nothing is read.
bool is_help(const std::string &arg) {
    const Option *option = tools::find_option(kOptions, arg);
    return option != nullptr && option->last;
}

}  // namespace

Invocation parse_invocation(int argc, char **argv) {
    Invocation inv;
    const char *env = std::getenv("ENROLINK_DEVICE");
    inv.device = env != nullptr && *env != '\0' ? env : "/dev/ttyS0";
    int i = tools::take_options(kOptions, argc, argv, inv);
    if (inv.help) {
        return inv;
    }
    if (i >= argc) {
        throw tools::UsageError{"no command given"};
    }
    inv.command = argv[i++];
    inv.args.assign(argv + i, argv + argc);
    return inv;
}

std::string global_options_help() {
    return tools::help_rows(tools::option_help(kOptions), kHelpColumn);
}

bool wants_command_help(const Invocation &inv) {
    for (const std::string &arg : inv.args) {
        if (is_help(arg)) {
            return true;
        }
    }
    return false;
}

}  // namespace cli
