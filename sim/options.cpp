#include "sim/options.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/numbers.h"
#include "common/text.h"
#include "protocol/facts.h"
#include "sim/faults.h"

namespace vmod::program {

namespace {

// The module answers exactly 32 version bytes: a longer text would be cut unseen.
std::string version_text_argument(const std::string &text) {
    constexpr size_t kVersionBytes = protocol::kVersionSize;
    if (text.size() > kVersionBytes) {
        throw common::UsageError{"--version-text holds at most 32 bytes, " + common::quoted(text) +
                                 " has " + std::to_string(text.size())};
    }
    return text;
}

// A factor from more than 0 to 1000000: "2", "0.5".
double speed_argument(const std::string &text) {
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    const bool digits_only =
        !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
    if (!digits_only || end != text.c_str() + text.size() || !(value > 0 && value <= 1e6)) {
        throw common::UsageError{"--replay-speed must be a number above 0 and up to 1000000, not " +
                                 common::quoted(text)};
    }
    return value;
}

vmod::Replayer::OnMismatch mismatch_argument(const std::string &text) {
    if (text == "refuse") {
        return vmod::Replayer::OnMismatch::kRefuse;
    }
    if (text == "answer") {
        return vmod::Replayer::OnMismatch::kAnswer;
    }
    throw common::UsageError{"--on-mismatch takes refuse or answer, not " + common::quoted(text)};
}

// An option that stands for a statement: read by the scenario's parser, so
// it means exactly what the statement would.
void add_statement(Options &o, const std::string &option, const std::string &statement) {
    o.model_options.push_back(option);
    try {
        o.statements.push_back(*vmod::parse_statement(statement));
    } catch (const vmod::ScenarioError &e) {
        throw common::UsageError{option + ": " + e.what()};
    }
}

using Option = common::Option<Options>;

const Option kOptions[] = {
    {"--delay", 'd', "MS", "wait MS milliseconds before each answer\n(\"any delay MS\")",
     [](Options &o, const std::string &v) {
         common::parse_number(v, 0, 600000, "--delay");
         add_statement(o, "--delay", "any delay " + v);
     }},
    {"--link", 'l', "PATH",
     "make PATH a link to the pty (kept across hang-ups,\nremoved at exit); only a "
     "dangling link an earlier\nenrolink-sim left is replaced",
     [](Options &o, const std::string &v) {
         if (v.empty()) {
             throw common::UsageError{"--link needs a path"};
         }
         o.link = v;
     }},
    {"--scenario", 's', "FILE", "follow the statements in FILE (see Statements)",
     [](Options &o, const std::string &v) {
         o.scenario_file = v;
         o.model_options.push_back("--scenario");
     }},
    {"--replay", 'r', "CAPTURE",
     "answer with the module's bytes of CAPTURE (made by\nenrolink sniff --raw), request by "
     "request",
     [](Options &o, const std::string &v) { o.replay_file = v; }},
    {"--replay-speed", 0, "N",
     "with --replay: pauses N times shorter (default 1:\nthe capture's own; 0.5: twice as "
     "long)",
     [](Options &o, const std::string &v) { o.replay_speed = speed_argument(v); }},
    {"--on-mismatch", 0, "HOW",
     "with --replay, a request other than the captured\none: refuse (not answered, the "
     "default) or answer\n(as captured)",
     [](Options &o, const std::string &v) { o.on_mismatch = mismatch_argument(v); }},
    {"--not-ready", 0, "N",
     "the first N status queries answer state 1 (busy)\n(\"status 1-N state busy\")",
     [](Options &o, const std::string &v) {
         common::parse_number(v, 1, 1000000, "--not-ready");
         add_statement(o, "--not-ready", "status 1-" + v + " state busy");
     }},
    {"--fail-verify", 0, "CODE",
     "every verification fails with error CODE\n(\"verify error CODE\")",
     [](Options &o, const std::string &v) {
         add_statement(o, "--fail-verify", "verify error " + v);
     }},
    {"--users", 'u', "FILE",
     "load the user store from FILE and save every change\nto it (written atomically)",
     [](Options &o, const std::string &v) {
         o.users_file = v;
         o.model_options.push_back("--users");
     }},
    {"--verify-user", 0, "ID", "verification recognises user ID (default: the last\nenrolled user)",
     [](Options &o, const std::string &v) {
         o.verify_user = static_cast<uint16_t>(common::parse_number(v, 0, 65535, "--verify-user"));
         o.model_options.push_back("--verify-user");
     }},
    {"--version-text", 0, "T", "the 32 version bytes (default \"enrolink-sim 1.0\")",
     [](Options &o, const std::string &v) {
         o.version_text = version_text_argument(v);
         o.model_options.push_back("--version-text");
     }},
    {"--fault", 'f', "KIND", "spoil answers in one of the ways listed below\n(\"any fault KIND\")",
     [](Options &o, const std::string &v) {
         if (vmod::fault_named(v) == nullptr) {
             throw common::UsageError{"unknown fault " + common::quoted(v)};
         }
         o.fault = v;
     }},
    {"--every", 'e', "N", "with --fault: spoil every Nth answer only\n(\"any every N fault KIND\")",
     [](Options &o, const std::string &v) {
         common::parse_number(v, 1, 1000000, "--every");
         o.every = v;
     }},
    {"--most-rules", 0, "N",
     "at most N rules in force at once: of the options,\nthe file and every control "
     "client together",
     [](Options &o, const std::string &v) {
         o.rule_bounds.most =
             static_cast<size_t>(common::parse_number(v, 1, 1000000, "--most-rules"));
     }},
    {"--client-rules", 0, "N",
     "at most N rules in force of one control client\n(they stay after it closes)",
     [](Options &o, const std::string &v) {
         o.rule_bounds.most_of_a_client =
             static_cast<size_t>(common::parse_number(v, 1, 1000000, "--client-rules"));
     }},
    {"--most-clients", 0, "N",
     "at most N control clients at once: a new one\ncloses the one idle longest",
     [](Options &o, const std::string &v) {
         o.control_bounds.most_clients =
             static_cast<size_t>(common::parse_number(v, 1, 1000, "--most-clients"));
     }},
    {"--idle-timeout", 0, "MS",
     "close a control client that sends nothing and\ntakes no answer for MS milliseconds\n"
     "(0: never)",
     [](Options &o, const std::string &v) {
         o.control_bounds.idle_timeout =
             std::chrono::milliseconds(common::parse_number(v, 0, 86400000, "--idle-timeout"));
     }},
    {"--longest-line", 0, "N", "refuse a control line longer than N bytes",
     [](Options &o, const std::string &v) {
         o.control_bounds.longest_line =
             static_cast<size_t>(common::parse_number(v, 16, 1048576, "--longest-line"));
     }},
    {"--most-unread", 0, "KIB",
     "a control client's lines wait while KIB KiB of\nits answers go unread",
     [](Options &o, const std::string &v) {
         o.control_bounds.most_unread =
             size_t{1024} * static_cast<size_t>(common::parse_number(v, 1, 65536, "--most-unread"));
     }},
    {"--quiet", 'q', nullptr, "no per-request lines on standard error",
     [](Options &o, const std::string &) { o.quiet = true; }},
    {"--help", 'h', nullptr, "this text", [](Options &o, const std::string &) { o.help = true; }},
    {"--version", 'V', nullptr, "the program's and the package's version",
     [](Options &o, const std::string &) { o.version = true; }},
};

// A file's text; one that cannot be read, is no regular file or is longer
// than `limit` is bad usage: the module does not start.
std::string text_of(const std::string &path, size_t limit, const std::string &limit_words) {
    std::ifstream in(path, std::ios::binary);
    struct stat info {};
    if (!in || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw common::UsageError{common::quoted(path) + ": " +
                                 (in ? "not a regular file" : std::strerror(errno))};
    }
    if (static_cast<size_t>(info.st_size) > limit) {
        throw common::UsageError{common::quoted(path) + ": longer than " + limit_words};
    }
    std::string text(static_cast<size_t>(info.st_size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// The scenario file's statements, after `rules_before` rules of the
// options; a bad statement is bad usage.
std::vector<vmod::Statement> scenario_from(const std::string &path, size_t rules_before,
                                           size_t most_rules) {
    const std::string text = text_of(path, size_t{1} << 20, "1 MiB");
    try {
        return vmod::parse_scenario(text, rules_before, most_rules);
    } catch (const vmod::ScenarioError &e) {
        throw common::UsageError{path + ": " + e.what()};
    }
}

// The capture's steps; a capture that cannot be played is bad usage.
vmod::CaptureSteps capture_from(const std::string &path, double speed) {
    const std::string text = text_of(path, size_t{1} << 30, "1 GiB");
    try {
        return vmod::read_capture(text, speed);
    } catch (const vmod::ReplayError &e) {
        throw common::UsageError{path + ": " + e.what()};
    }
}

}  // namespace

Options options_from(int argc, char **argv) {
    Options options;
    const common::ParsedOptions<Options> parsed =
        common::parse_options(kOptions, argc, argv, options);
    if (parsed.error) {
        throw *parsed.error;
    }
    if (!parsed.operands.empty()) {
        throw common::UsageError{"unexpected argument " + common::quoted(parsed.operands.front())};
    }
    if (options.every && !options.fault) {
        throw common::UsageError{"--every needs --fault: it says which answers to spoil"};
    }
    if (options.fault) {
        add_statement(options, "--fault",
                      "any " + (options.every ? "every " + *options.every + " " : "") + "fault " +
                          *options.fault);
    }
    if (!options.replay_file && (options.replay_speed || options.on_mismatch)) {
        throw common::UsageError{
            std::string(options.replay_speed ? "--replay-speed" : "--on-mismatch") +
            " needs --replay: it says how to play a capture"};
    }
    if (options.replay_file && !options.model_options.empty()) {
        throw common::UsageError{
            options.model_options.front() +
            " has no effect with --replay: the capture's bytes are the answers"};
    }
    // Every statement of an option is a rule.
    const size_t option_rules = options.statements.size();
    if (option_rules > options.rule_bounds.most) {
        throw common::UsageError{"--most-rules " + std::to_string(options.rule_bounds.most) +
                                 " is fewer than the " + std::to_string(option_rules) +
                                 " rules the options give"};
    }
    if (options.scenario_file) {
        for (vmod::Statement &statement :
             scenario_from(*options.scenario_file, option_rules, options.rule_bounds.most)) {
            options.statements.push_back(statement);
        }
    }
    if (options.replay_file) {
        options.capture = capture_from(*options.replay_file, options.replay_speed.value_or(1.0));
    }
    return options;
}

namespace {

// A bound's default as --help shows it, from the settings' own first
// values; "" for an option that is no bound.
std::string shown_default(const std::string &option) {
    const Options first;
    const vmod::ControlBounds &control = first.control_bounds;
    if (option == "--most-rules") {
        return std::to_string(first.rule_bounds.most);
    }
    if (option == "--client-rules") {
        return std::to_string(first.rule_bounds.most_of_a_client);
    }
    if (option == "--most-clients") {
        return std::to_string(control.most_clients);
    }
    if (option == "--idle-timeout") {
        return std::to_string(control.idle_timeout.count());
    }
    if (option == "--longest-line") {
        return std::to_string(control.longest_line);
    }
    if (option == "--most-unread") {
        return std::to_string(control.most_unread / 1024);
    }
    return "";
}

// " (default X)" after the help's last line, or on a line of its own
// where that line has no room.
void add_default(std::string *help, const std::string &shown) {
    constexpr size_t kWidest = 52;  // of the help column, on 80 columns
    const std::string words = "(default " + shown + ")";
    const size_t last_line = help->size() - (help->rfind('\n') + 1);
    *help += (last_line + 1 + words.size() <= kWidest ? " " : "\n") + words;
}

}  // namespace

std::vector<common::HelpRow> option_help() {
    std::vector<common::HelpRow> rows = common::option_help(kOptions);
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string shown = shown_default(kOptions[i].name);
        if (!shown.empty()) {
            add_default(&rows[i].right, shown);
        }
    }
    return rows;
}

}  // namespace vmod::program
