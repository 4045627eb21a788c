// enrolink-sim: a virtual module on a pseudo-terminal. Prints the device path
// on the first line of standard output, then answers every request until it
// gets SIGINT, SIGTERM or SIGHUP. One line on standard error per request.
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "common/hex.h"
#include "common/lossy_writer.h"
#include "common/numbers.h"
#include "common/streams.h"
#include "common/usage.h"
#include "sim/faults.h"
#include "sim/module_model.h"
#include "sim/store.h"
#include "sim/virtual_module.h"

namespace {

constexpr char kProgram[] = "enrolink-sim";

struct Options {
    int delay_ms = 0;
    std::string users_file;
    std::optional<uint16_t> verify_user;
    std::string version_text = "enrolink-sim 1.0";
    const vmod::Fault *fault = nullptr;
    long every = 1;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

const vmod::Fault &fault_argument(const std::string &name) {
    const vmod::Fault *fault = vmod::fault_named(name);
    if (fault == nullptr) {
        throw common::UsageError{"unknown fault " + common::quoted(name)};
    }
    return *fault;
}

// The module answers exactly 32 version bytes: a longer text would be cut unseen.
std::string version_text_argument(const std::string &text) {
    constexpr size_t kVersionBytes = protocol::kVersionSize;
    if (text.size() > kVersionBytes) {
        throw common::UsageError{"--version-text holds at most 32 bytes, " + common::quoted(text) +
                                 " has " + std::to_string(text.size())};
    }
    return text;
}

using Option = common::Option<Options>;

const Option kOptions[] = {
    {"--delay", 'd', "MS", "wait MS milliseconds before each answer",
     [](Options &o, const std::string &v) {
         o.delay_ms = static_cast<int>(common::parse_number(v, 0, 600000, "--delay"));
     }},
    {"--users", 'u', "FILE",
     "load the user store from FILE and save every change\nto it (written atomically)",
     [](Options &o, const std::string &v) { o.users_file = v; }},
    {"--verify-user", 0, "ID", "verification recognises user ID (default: the last\nenrolled user)",
     [](Options &o, const std::string &v) {
         o.verify_user = static_cast<uint16_t>(common::parse_number(v, 0, 65535, "--verify-user"));
     }},
    {"--version-text", 0, "T", "the 32 version bytes (default \"enrolink-sim 1.0\")",
     [](Options &o, const std::string &v) { o.version_text = version_text_argument(v); }},
    {"--fault", 'f', "KIND", "spoil answers in one of the ways listed below",
     [](Options &o, const std::string &v) { o.fault = &fault_argument(v); }},
    {"--every", 'e', "N", "spoil every Nth answer only (default 1: all)",
     [](Options &o, const std::string &v) {
         o.every = common::parse_number(v, 1, 1000000, "--every");
     }},
    {"--quiet", 'q', nullptr, "no per-request lines on standard error",
     [](Options &o, const std::string &) { o.quiet = true; }},
    {"--help", 'h', nullptr, "this text", [](Options &o, const std::string &) { o.help = true; }},
    {"--version", 'V', nullptr, "the program's and the package's version",
     [](Options &o, const std::string &) { o.version = true; }},
};

constexpr size_t kHelpColumn = 26;
constexpr size_t kCodeColumn = 8;

std::string usage() {
    std::vector<common::HelpRow> fault_rows;
    for (const vmod::Fault &fault : vmod::faults()) {
        fault_rows.push_back({fault.name, fault.help});
    }
    std::vector<common::HelpRow> command_rows;
    for (const vmod::ModuleModel::Command &command : vmod::ModuleModel::commands()) {
        command_rows.push_back({common::hex_number(command.id, 2), command.facts().word});
    }
    std::vector<common::HelpRow> error_rows;
    for (const vmod::ErrorCodeRow &error : vmod::error_codes()) {
        error_rows.push_back({common::hex_number(error.code, 2), error.meaning});
    }
    return std::string(
               "Usage: enrolink-sim [OPTION]...\n"
               "A virtual enrolment module: opens a pseudo-terminal, prints its device\n"
               "path on the first line of standard output and answers the module's\n"
               "protocol on it until interrupted (SIGINT, SIGTERM or SIGHUP).\n"
               "\n"
               "Options:\n") +
           common::help_rows(common::option_help(kOptions), kHelpColumn) + "\nFaults (--fault):\n" +
           common::help_rows(fault_rows, kHelpColumn) + "\nCommands answered:\n" +
           common::help_rows(command_rows, kCodeColumn) + "\nError codes answered:\n" +
           common::help_rows(error_rows, kCodeColumn) +
           "\nExit status: 0 when stopped by a signal; otherwise it could not start or\n"
           "serve, and says why on standard error.\n";
}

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
    return options;
}

constexpr size_t kLoggedBytes = 24;
// Log lines not yet taken by the reader of standard error: past this, more
// are dropped (and counted) rather than holding up an answer.
constexpr size_t kMostLogHeld = size_t{64} * 1024;

std::string log_lines_dropped(const common::DroppedLines &dropped) {
    return "enrolink-sim: " + std::to_string(dropped.count) +
           (dropped.count == 1 ? " log line" : " log lines") +
           " dropped: standard error did not keep up\n";
}

// The log on standard error, written by a thread of its own: a reader that
// stalls costs log lines (counted), never an answer; one that goes away
// costs the rest of the log.
class Log {
  public:
    Log() : writer_(STDERR_FILENO, kMostLogHeld, log_lines_dropped) {}

    __attribute__((format(printf, 2, 3))) void line(const char *format, ...) {
        char text[512];
        va_list args;
        va_start(args, format);
        (void)std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        writer_.put(text);
        writer_.flush();
    }

  private:
    common::LossyWriter writer_;
};

// Answers requests from the device thread, one at a time.
class Simulator {
  public:
    // Throws vmod::StoreError when the --users store cannot be used.
    Simulator(const Options &options, Log *log)
        : options_(options), model_(options.version_text), log_(*log) {
        model_.verify_as(options.verify_user);
        load_store();
    }

    vmod::Script handle(const vmod::Frame &request) {
        vmod::Bytes answer = model_.answer(request);
        if (model_.changed() && !save_store()) {
            model_.undo_change();
            answer = vmod::reply(request.msg_id, vmod::kErrNotSaved);
        }
        ++answers_;
        const bool spoilt = options_.fault != nullptr && answers_ % options_.every == 0;
        const vmod::Bytes sent = spoilt ? options_.fault->spoil(answer) : answer;
        if (!options_.quiet) {
            log_request(request, answer, spoilt);
        }
        if (sent.empty()) {
            return {};
        }
        return {{options_.delay_ms, sent}};
    }

  private:
    void log_request(const vmod::Frame &request, const vmod::Bytes &answer, bool spoilt) const {
        const vmod::Bytes answer_data(answer.begin() + 5, answer.end() - 1);
        log_.line("enrolink-sim: %s (0x%02x) [%s] -> error 0x%02x [%s]%s%s\n",
                  vmod::ModuleModel::command_name(request.msg_id), request.msg_id,
                  common::spaced_hex(request.data, kLoggedBytes).c_str(),
                  answer.size() > 6 ? answer[6] : 0,
                  common::spaced_hex(answer_data, kLoggedBytes).c_str(), spoilt ? " fault: " : "",
                  spoilt ? options_.fault->name : "");
    }

    void load_store() {
        if (options_.users_file.empty()) {
            return;
        }
        store_.emplace(options_.users_file, model_.serialise());
        for (const std::string &removed : store_->removed()) {
            log_.line("enrolink-sim: removed %s, left by a save that was cut short\n",
                      removed.c_str());
        }
        std::string error;
        if (!model_.parse(store_->text(), &error)) {
            throw vmod::StoreError(options_.users_file + ": " + error);
        }
    }

    bool save_store() {
        std::string error;
        if (!store_ || store_->save(model_.serialise(), &error)) {
            return true;
        }
        log_.line("enrolink-sim: cannot save the users, the change is undone: %s\n", error.c_str());
        return false;
    }

    Options options_;
    vmod::ModuleModel model_;
    std::optional<vmod::StoreFile> store_;
    long answers_ = 0;
    Log &log_;
};

int serve(const Options &options) {
    // A reader of standard error that goes away, or a file size limit,
    // makes that write fail instead of ending the simulator.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    // Signals are taken by sigwait below, not by the device thread nor the
    // log's: blocked before either starts.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Log log;
    std::optional<Simulator> simulator;
    try {
        simulator.emplace(options, &log);
    } catch (const vmod::StoreError &e) {
        log.line("enrolink-sim: %s\n", e.what());
        return 2;
    }

    common::Pty pty;
    vmod::Device device(
        pty.master(), [&](const vmod::Frame &request) { return simulator->handle(request); },
        [&](size_t bytes) {
            log.line("enrolink-sim: dropped a partial request: %zu bytes\n", bytes);
        });
    std::cout << pty.slave_path() << std::endl;
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    device.stop();
    return 0;
}

// --help and --version: exit 1 with the system's text when the text could
// not be written.
int print_and_close(const std::string &text) {
    std::cout << text;
    const std::string failure = common::close_stdout();
    if (failure.empty()) {
        return 0;
    }
    std::cerr << kProgram << ": cannot write to standard output: " << failure << "\n";
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        const Options options = options_from(argc, argv);
        if (options.help) {
            return print_and_close(usage());
        }
        if (options.version) {
            return print_and_close(common::version_text(kProgram));
        }
        return serve(options);
    } catch (const common::UsageError &e) {
        common::report_usage_error(kProgram, e);
        return 2;
    } catch (const std::exception &e) {
        std::cerr << "enrolink-sim: " << e.what() << "\n";
        return 1;
    }
}
