// enrolink-sim: a virtual module on a pseudo-terminal. Prints the device path
// on the first line of standard output and its control socket's path on the
// second, then answers every request until it gets SIGINT, SIGTERM or
// SIGHUP. One line on standard error per request. After each hang-up it
// comes back on a new pty, whose path it prints on a line of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/hex.h"
#include "common/lossy_writer.h"
#include "common/numbers.h"
#include "common/stable_link.h"
#include "common/streams.h"
#include "common/usage.h"
#include "sim/control.h"
#include "sim/faults.h"
#include "sim/module_model.h"
#include "sim/replay.h"
#include "sim/scenario.h"
#include "sim/store.h"
#include "sim/virtual_module.h"

namespace {

constexpr char kProgram[] = "enrolink-sim";

struct Options {
    std::string users_file;
    std::optional<uint16_t> verify_user;
    std::string version_text = "enrolink-sim 1.0";
    std::optional<std::string> link;
    std::optional<std::string> scenario_file;
    // The options for the common cases, as the statements they stand for.
    std::vector<vmod::Statement> statements;
    std::optional<std::string> fault;
    std::optional<std::string> every;
    std::optional<std::string> replay_file;
    std::optional<double> replay_speed;
    std::optional<vmod::Replayer::OnMismatch> on_mismatch;
    std::optional<vmod::CaptureSteps> capture;
    // The options given that shape the module's own answers, which a replay
    // has no use for.
    std::vector<std::string> model_options;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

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
    {"--quiet", 'q', nullptr, "no per-request lines on standard error",
     [](Options &o, const std::string &) { o.quiet = true; }},
    {"--help", 'h', nullptr, "this text", [](Options &o, const std::string &) { o.help = true; }},
    {"--version", 'V', nullptr, "the program's and the package's version",
     [](Options &o, const std::string &) { o.version = true; }},
};

constexpr size_t kHelpColumn = 26;
constexpr size_t kCodeColumn = 8;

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
    for (const protocol::ModuleError &error : vmod::error_codes()) {
        error_rows.push_back({common::hex_number(error.value, 2),
                              std::string(error.meaning) + " (" + error.name + ")"});
    }
    std::vector<common::HelpRow> state_rows;
    for (const protocol::ModuleState &state : protocol::kModuleStates) {
        state_rows.push_back({common::hex_number(state.value, 2),
                              std::string(state.meaning) + " (" + state.name + ")"});
    }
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
           common::help_rows(common::option_help(kOptions), kHelpColumn) + "\n" + kStatementsHelp +
           "\nFaults (--fault):\n" + common::help_rows(fault_rows, kHelpColumn) +
           "\nCommands answered:\n" + common::help_rows(command_rows, kCodeColumn) +
           "\nError codes answered (error):\n" + common::help_rows(error_rows, kCodeColumn) +
           "\nStates (state):\n" + common::help_rows(state_rows, kCodeColumn) +
           "\nControl socket: $XDG_RUNTIME_DIR (else $TMPDIR, else /tmp)/enrolink-sim.XXXXXX/\n"
           "control, mode 0600 in a folder of mode 0700; each line sent is answered\n"
           "\"ok\" or \"error: WHY\" (e.g. echo 'hangup 500' | socat - UNIX:PATH).\n"
           "\nExit status: 0 when stopped by a signal; 2 for bad usage or a bad\n"
           "scenario or store; 1 when it could not serve. Either says why on\n"
           "standard error.\n";
}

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

// The scenario file's statements; a bad statement is bad usage.
std::vector<vmod::Statement> scenario_from(const std::string &path) {
    const std::string text = text_of(path, size_t{1} << 20, "1 MiB");
    try {
        return vmod::parse_scenario(text);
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
    if (options.scenario_file) {
        for (vmod::Statement &statement : scenario_from(*options.scenario_file)) {
            options.statements.push_back(statement);
        }
    }
    if (options.replay_file) {
        options.capture = capture_from(*options.replay_file, options.replay_speed.value_or(1.0));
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

// Answers requests from the device thread, one at a time, as the model and
// the scenario's rules say; the rules change from the control socket on the
// main thread. The log never holds up an answer (see Log).
class Simulator {
  public:
    // Called on the device thread when a rule hangs up the line.
    using HangUp = std::function<void(int back_after_ms)>;

    // Throws vmod::StoreError when the --users store cannot be used.
    Simulator(const Options &options, Log *log, HangUp hang_up)
        : options_(options),
          model_(options.version_text),
          log_(*log),
          hang_up_(std::move(hang_up)) {
        model_.verify_as(options.verify_user);
        for (const vmod::Statement &statement : options.statements) {
            scenario_.apply(statement);
        }
        if (options.capture) {
            start_replay(*options.capture);
        }
        load_store();
    }

    // Throws vmod::ScenarioError for a rule during a replay.
    void apply(const vmod::Statement &statement) {
        if (replayer_) {
            throw vmod::ScenarioError("a replay answers with the capture's bytes: no rules");
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        scenario_.apply(statement);
    }

    vmod::Script handle(const vmod::Frame &request) {
        if (replayer_) {
            const size_t before = replayer_->played();
            vmod::Script script = replayer_->handle(request);
            if (replayer_->played() > before) {
                log(request, "as captured (request " + std::to_string(replayer_->played()) +
                                 " of " + std::to_string(replayer_->steps()) + ")");
            }
            return script;
        }
        vmod::Behaviour behaviour;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            behaviour = scenario_.next(request.msg_id);
        }
        if (behaviour.hangup_ms) {
            log(request, "hang-up, back in " + std::to_string(*behaviour.hangup_ms) + " ms");
            hang_up_(*behaviour.hangup_ms);
            return {};
        }
        const vmod::Bytes answer = answer_to(request, behaviour);
        const vmod::Fault *fault = behaviour.fault;
        const vmod::Bytes sent = fault != nullptr ? fault->spoil(answer) : answer;
        log(request, outcome(answer) + (fault != nullptr ? std::string(" fault: ") + fault->name
                                                         : std::string()));
        if (sent.empty()) {
            return {};
        }
        return {{behaviour.delay_ms.value_or(0), sent}};
    }

  private:
    void start_replay(const vmod::CaptureSteps &capture) {
        log_.line("enrolink-sim: replaying %zu requests of %s\n", capture.steps.size(),
                  options_.replay_file->c_str());
        if (capture.bytes_before != 0) {
            log_.line(
                "enrolink-sim: %zu module bytes before the capture's first request are not "
                "replayed\n",
                capture.bytes_before);
        }
        replayer_.emplace(
            capture.steps, options_.on_mismatch.value_or(vmod::Replayer::OnMismatch::kRefuse),
            [this](const std::string &line) { log_.line("enrolink-sim: %s\n", line.c_str()); });
    }

    vmod::Bytes answer_to(const vmod::Frame &request, const vmod::Behaviour &behaviour) {
        if (std::optional<vmod::Bytes> ruled = vmod::ruled_answer(model_, request, behaviour)) {
            return *ruled;
        }
        vmod::Bytes answer = model_.answer(request);
        if (model_.changed() && !save_store()) {
            model_.undo_change();
            answer = vmod::reply(request.msg_id, vmod::kErrNotSaved);
        }
        return answer;
    }

    // "error 0x00 [DATA]" for a reply, "notice state 0x0001" for a notice.
    static std::string outcome(const vmod::Bytes &answer) {
        const vmod::Bytes data(answer.begin() + 5, answer.end() - 1);
        char head[40];
        if (answer[2] == protocol::kMsgNotice) {
            std::snprintf(head, sizeof head, "notice state 0x%04x", vmod::be16(data, 1));
            return head;
        }
        std::snprintf(head, sizeof head, "error 0x%02x", data.size() > 1 ? data[1] : 0);
        return std::string(head) + " [" + common::spaced_hex(data, kLoggedBytes) + "]";
    }

    void log(const vmod::Frame &request, const std::string &what) const {
        if (options_.quiet) {
            return;
        }
        log_.line("enrolink-sim: %s (0x%02x) [%s] -> %s\n",
                  vmod::ModuleModel::command_name(request.msg_id), request.msg_id,
                  common::spaced_hex(request.data, kLoggedBytes).c_str(), what.c_str());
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
    Log &log_;
    HangUp hang_up_;
    std::mutex mutex_;  // over scenario_
    vmod::Scenario scenario_;
    std::optional<vmod::Replayer> replayer_;
};

// SIGINT, SIGTERM and SIGHUP, read from a descriptor in the main loop;
// blocked in every thread (the device thread starts after this).
class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&set_);
        for (int number : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&set_, number);
        }
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        fd_.reset(signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
        if (!fd_.valid()) {
            common::throw_errno("signalfd");
        }
    }
    int fd() const { return fd_.get(); }

  private:
    sigset_t set_{};
    common::UniqueFd fd_;
};

// A hang-up asked for by a rule on the device thread, told to the main
// loop through a pipe: the device cannot stop itself.
class HangUpRequests {
  public:
    HangUpRequests() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            common::throw_errno("pipe2");
        }
        read_.reset(ends[0]);
        write_.reset(ends[1]);
    }
    void post(int back_after_ms) {
        (void)common::write_all(write_.get(), &back_after_ms, sizeof(int));
    }
    int fd() const { return read_.get(); }
    // The last one posted, if any.
    std::optional<int> take() {
        std::optional<int> last;
        int ms = 0;
        while (read(read_.get(), &ms, sizeof ms) == static_cast<ssize_t>(sizeof ms)) {
            last = ms;
        }
        return last;
    }

  private:
    common::UniqueFd read_;
    common::UniqueFd write_;
};

using Clock = std::chrono::steady_clock;

// The simulator's links, in the words of their messages.
constexpr common::LinkOwner kSimulatorLinks = {"enrolink-sim", "an enrolink-sim",
                                               "an earlier enrolink-sim"};

// The line to the host: a pty, the device answering on it and the link to
// it. Gone while hung up.
class Line {
  public:
    Line(const Options &options, Simulator *simulator, Log *log,
         const common::LinkLock *link_lock) {
        device_.emplace(
            pty_.master(),
            [simulator](const vmod::Frame &request) { return simulator->handle(request); },
            [log](size_t bytes) {
                log->line("enrolink-sim: dropped a partial request: %zu bytes\n", bytes);
            });
        if (options.link) {
            link_.emplace(*options.link, pty_.slave_path(), kSimulatorLinks, *link_lock);
        }
    }
    ~Line() {
        link_.reset();  // first: no host opens a pty that is going
        device_.reset();
    }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;
    const std::string &path() const { return pty_.slave_path(); }

  private:
    common::Pty pty_;
    std::optional<vmod::Device> device_;
    std::optional<common::StableLink> link_;
};

class Server {
  public:
    // The signals are blocked and the log runs before the server starts
    // its device thread: no thread but this one takes a stop signal. Takes
    // the --link's lock for the whole run, hang-ups included.
    Server(const Options &options, const StopSignals &signals, Log *log)
        : options_(options),
          signals_(signals),
          log_(*log),
          simulator_(options, log, [this](int ms) { hang_ups_.post(ms); }) {
        if (options.link) {
            link_lock_.emplace(*options.link, kSimulatorLinks);
        }
    }

    int run() {
        line_.emplace(options_, &simulator_, &log_, link_lock_ ? &*link_lock_ : nullptr);
        std::cout << line_->path() << "\n" << control_.path() << std::endl;
        for (;;) {
            std::vector<pollfd> fds = {{signals_.fd(), POLLIN, 0}, {hang_ups_.fd(), POLLIN, 0}};
            control_.add_poll_fds(&fds);
            const int ready = poll(fds.data(), fds.size(), wait_ms());
            if (ready < 0 && errno != EINTR) {
                common::throw_errno("poll");
            }
            if (fds[0].revents != 0) {
                return 0;
            }
            if (fds[1].revents != 0) {
                if (const std::optional<int> ms = hang_ups_.take()) {
                    hang_up(*ms);
                }
            }
            if (back_at_ && Clock::now() >= *back_at_) {
                come_back();
            }
            control_.serve(fds, 2, [this](const std::string &statement, int line) {
                return take(statement, line);
            });
        }
    }

  private:
    int wait_ms() const {
        if (!back_at_) {
            return -1;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*back_at_ - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

    void hang_up(int back_after_ms) {
        line_.reset();
        back_at_ = Clock::now() + std::chrono::milliseconds(back_after_ms);
    }

    // Its link is made again as at the start; something put at its path
    // meanwhile is kept, and the simulator ends (exit 1), saying so.
    void come_back() {
        back_at_.reset();
        try {
            line_.emplace(options_, &simulator_, &log_, link_lock_ ? &*link_lock_ : nullptr);
        } catch (const common::UsageError &e) {
            throw std::runtime_error("cannot come back after the hang-up: " + e.why);
        }
        std::cout << line_->path() << std::endl;
    }

    std::string take(const std::string &text, int line) {
        try {
            const std::optional<vmod::Statement> statement = vmod::parse_statement(text);
            if (statement && statement->kind == vmod::Statement::Kind::kHangUp) {
                hang_up(statement->hangup_ms);
            } else if (statement) {
                simulator_.apply(*statement);
            }
            return "ok";
        } catch (const vmod::ScenarioError &e) {
            return "error: line " + std::to_string(line) + ": " + e.what();
        }
    }

    const Options &options_;
    const StopSignals &signals_;
    Log &log_;
    std::optional<common::LinkLock> link_lock_;  // before the line, which makes the link
    HangUpRequests hang_ups_;
    vmod::ControlSocket control_;
    Simulator simulator_;
    std::optional<Line> line_;
    std::optional<Clock::time_point> back_at_;
};

int serve(const Options &options) {
    // A reader of standard error that goes away, or a file size limit,
    // makes that write fail instead of ending the simulator.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    const StopSignals signals;
    Log log;
    std::optional<Server> server;
    try {
        server.emplace(options, signals, &log);
    } catch (const vmod::StoreError &e) {
        log.line("enrolink-sim: %s\n", e.what());
        return 2;
    }
    return server->run();
}

// --help and --version: exit 1 with the system's text when the text could
// not be written.
int print_and_close(const std::string &text) {
    // The whole text in one write at the close, so that a failure is
    // reported with the system's own reason.
    static char buffer[1 << 16];
    (void)std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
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
