// enrolink: a bring-up tool that runs one module command from the shell.
// Exit status: 0 success, 1 the module refused or did not answer (or the port
// could not be opened), 2 bad usage. Failures get one line on stderr.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "enrolink.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitModule = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: enrolink [--device PATH] [--trace] [--json] COMMAND [ARGS]\n"
    "\n"
    "Runs one command on the enrolment module at PATH (default: $ENROLINK_DEVICE,\n"
    "then /dev/ttyS0) and prints its result.\n"
    "\n"
    "commands:\n"
    "  status                      query the module's state\n"
    "  reset                       reset the module\n"
    "  version                     print the module's version bytes\n"
    "  users                       list the stored user ids\n"
    "  info ID                     print one user's record\n"
    "  delete ID                   delete one user\n"
    "  delete-all                  delete every user\n"
    "  enroll --name TEXT [--attr N]  enrol a user (waits up to about 36 s)\n"
    "  verify                      verify a user (waits up to about 36 s)\n"
    "\n"
    "options:\n"
    "  --device PATH   the module's serial port\n"
    "  --trace         print every frame sent and received (log level 4)\n"
    "  --json          print the result as one JSON object\n"
    "  --help          this text; COMMAND --help explains one command\n"
    "\n"
    "exit status: 0 success, 1 the module refused or did not answer, 2 bad usage\n";

struct Invocation {
    std::string device;
    bool trace = false;
    bool json = false;
    std::string command;
    std::vector<std::string> args;
};

struct UsageError {
    std::string why;
};

struct CliCommand;
const CliCommand *find_command(const std::string &name);
std::string usage_of(const std::string &name);

// ---- Parsing: everything is checked before the port is touched ----

long number_in(const std::string &text, long high, const char *what) {
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > high ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        throw UsageError{std::string(what) + " must be a number from 0 to " + std::to_string(high) +
                         ", not '" + text + "'"};
    }
    return value;
}

Invocation parse(int argc, char **argv) {
    Invocation inv;
    const char *env = std::getenv("ENROLINK_DEVICE");
    inv.device = env != nullptr && *env != '\0' ? env : "/dev/ttyS0";
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--device") {
            if (i + 1 >= argc) {
                throw UsageError{"--device needs a path"};
            }
            inv.device = argv[++i];
        } else if (arg == "--trace") {
            inv.trace = true;
        } else if (arg == "--json") {
            inv.json = true;
        } else if (arg == "--help" || arg == "-h") {
            inv.command = "help";
            return inv;
        } else if (!arg.empty() && arg[0] == '-') {
            throw UsageError{"unknown option '" + arg + "'"};
        } else {
            break;
        }
    }
    if (i >= argc) {
        throw UsageError{"no command given"};
    }
    inv.command = argv[i++];
    if (inv.command != "help" && find_command(inv.command) == nullptr) {
        throw UsageError{"unknown command '" + inv.command + "'"};
    }
    for (; i < argc; ++i) {
        inv.args.emplace_back(argv[i]);
    }
    return inv;
}

bool wants_help(const Invocation &inv) {
    for (const std::string &arg : inv.args) {
        if (arg == "--help" || arg == "-h") {
            return true;
        }
    }
    return false;
}

void expect_args(const Invocation &inv, size_t count) {
    if (inv.args.size() != count) {
        throw UsageError{inv.command + " takes " +
                         (count == 0 ? std::string("no arguments") : "one argument") +
                         " (usage: " + usage_of(inv.command) + ")"};
    }
}

uint16_t user_id_argument(const Invocation &inv) {
    expect_args(inv, 1);
    return static_cast<uint16_t>(number_in(inv.args[0], 65535, "ID"));
}

module_enroll_data enrolment_request(const Invocation &inv) {
    module_enroll_data request{};
    bool named = false;
    for (size_t i = 0; i < inv.args.size(); ++i) {
        const std::string &arg = inv.args[i];
        if ((arg == "--name" || arg == "--attr") && i + 1 >= inv.args.size()) {
            throw UsageError{arg + " needs a value"};
        }
        if (arg == "--name") {
            const std::string &name = inv.args[++i];
            if (name.size() > sizeof request.user_data) {
                throw UsageError{"--name holds at most 32 bytes, '" + name + "' has " +
                                 std::to_string(name.size())};
            }
            std::memset(request.user_data, 0, sizeof request.user_data);
            std::memcpy(request.user_data, name.data(), name.size());
            named = true;
        } else if (arg == "--attr") {
            request.enroll_attr = static_cast<uint8_t>(number_in(inv.args[++i], 255, "--attr"));
        } else {
            throw UsageError{"enroll: unexpected argument '" + arg + "'"};
        }
    }
    if (!named) {
        throw UsageError{"enroll needs --name TEXT"};
    }
    return request;
}

// ---- Output ----

bool printable(const uint8_t *data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        if (data[i] < 0x20 || data[i] > 0x7E) {
            return false;
        }
    }
    return true;
}

// Bytes up to the first zero, when that part is printable and the rest zero.
bool as_text(const uint8_t *data, size_t len, std::string *text) {
    size_t used = 0;
    while (used < len && data[used] != 0) {
        ++used;
    }
    for (size_t i = used; i < len; ++i) {
        if (data[i] != 0) {
            return false;
        }
    }
    if (!printable(data, used)) {
        return false;
    }
    text->assign(reinterpret_cast<const char *>(data), used);
    return true;
}

std::string hex(const uint8_t *data, size_t len) {
    std::string out;
    char byte[3];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        out += byte;
    }
    return out;
}

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// "alice" when the bytes read as text, else their hex digits.
std::string shown_bytes(const uint8_t *data, size_t len) {
    std::string text;
    return as_text(data, len, &text) ? "\"" + text + "\"" : "hex " + hex(data, len);
}

std::string json_bytes_fields(const char *name, const uint8_t *data, size_t len) {
    std::string text;
    std::string out = std::string("\"") + name + "_hex\":\"" + hex(data, len) + "\"";
    if (as_text(data, len, &text)) {
        out = std::string("\"") + name + "\":" + json_string(text) + "," + out;
    }
    return out;
}

void print_user(const Invocation &inv, const char *lead, const module_user_info &user) {
    const unsigned id = static_cast<unsigned>(user.id_high << 8 | user.id_low);
    if (inv.json) {
        std::printf("{\"id\":%u,%s,\"attr\":%u}\n", id,
                    json_bytes_fields("data", user.user_data, sizeof user.user_data).c_str(),
                    static_cast<unsigned>(user.user_attr));
    } else {
        std::printf("%suser %u: data %s, attr %u\n", lead, id,
                    shown_bytes(user.user_data, sizeof user.user_data).c_str(),
                    static_cast<unsigned>(user.user_attr));
    }
}

void print_done(const Invocation &inv, const char *human, const char *json) {
    std::printf("%s\n", inv.json ? json : human);
}

// ---- Running a command ----

// Collects the library's messages of one call, so that a failure can be told
// in one line instead of the library's raw log.
class LibraryLog {
  public:
    explicit LibraryLog(bool pass_through) {
        if (pass_through) {
            return;
        }
        file_ = memfd_create("enrolink-log", MFD_CLOEXEC);
        std::fflush(stderr);
        saved_ = dup(2);
        if (file_ >= 0 && saved_ >= 0) {
            dup2(file_, 2);
        }
    }
    ~LibraryLog() { restore(); }
    LibraryLog(const LibraryLog &) = delete;
    LibraryLog &operator=(const LibraryLog &) = delete;

    // The terminal's stderr, also while the library's messages are collected.
    int terminal() const { return saved_ >= 0 ? saved_ : 2; }

    std::string restore() {
        std::string text;
        if (saved_ < 0) {
            return text;
        }
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        char chunk[1024];
        off_t at = 0;
        for (ssize_t n; (n = pread(file_, chunk, sizeof chunk, at)) > 0; at += n) {
            text.append(chunk, static_cast<size_t>(n));
        }
        close(file_);
        return text;
    }

  private:
    int file_ = -1;
    int saved_ = -1;
};

// The library's messages, read for a person.
std::string explain(const std::string &log) {
    static const std::map<std::string, std::string> reasons = {
        {"56", "no answer from the module"},
        {"62", "the answer did not start with the sync bytes"},
        {"72", "the answer's header was incomplete"},
        {"78", "the answer announced more data than a frame can hold"},
        {"83", "the answer's data was incomplete"},
        {"check sum error", "the answer's check byte was wrong"},
        {"msgId Error", "the answer was not a reply to this command"},
        {"cmd Error", "the answer was neither a reply nor a notice"},
        {"id error", "the answer named another user"},
    };
    std::string out;
    size_t start = 0;
    // "module_recv Error" has no line end of its own: split it off as well.
    std::string text = log;
    for (size_t at; (at = text.find("module_recv Error")) != std::string::npos;) {
        text.erase(at, std::strlen("module_recv Error"));
    }
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        const auto known = reasons.find(line);
        std::string reason = known != reasons.end() ? known->second : line;
        if (line.rfind("error code = ", 0) == 0) {
            reason = "the module answered " + line;
        }
        out += (out.empty() ? "" : "; ") + reason;
    }
    return out.empty() ? "the module refused" : out;
}

// Shows "Waiting for the module... N s" on a terminal while a long call runs.
class Progress {
  public:
    Progress(int fd, bool enabled) : fd_(fd) {
        if (enabled && isatty(fd) == 1) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~Progress() {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_ = true;
            }
            wake_.notify_all();
            thread_.join();
            const char clear[] = "\r\033[K";
            (void)!write(fd_, clear, sizeof clear - 1);
        }
    }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (int seconds = 0; !done_; ++seconds) {
            char line[64];
            const int n =
                std::snprintf(line, sizeof line, "\rWaiting for the module... %d s", seconds);
            (void)!write(fd_, line, static_cast<size_t>(n));
            wake_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; });
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// What a command reads from the module, kept for printing.
struct Results {
    module_user_info user{};
    uint8_t list[511] = {};
    uint8_t version[32] = {};
};

using LibraryCall = std::function<int()>;

// One command of the tool: its help, how it checks its arguments and calls
// the library, and how it shows the result.
struct CliCommand {
    const char *name;
    const char *usage;
    const char *help;
    bool waits_long;  // enrolment and verification: show progress
    // Checks the arguments (throwing UsageError) before anything is sent.
    LibraryCall (*prepare)(const Invocation &inv, Results &out);
    void (*print)(const Invocation &inv, const Results &out, int result);
};

LibraryCall without_args(const Invocation &inv, int (*call)()) {
    expect_args(inv, 0);
    return call;
}

void print_user_ids(const Invocation &inv, const Results &out, int count) {
    std::string ids;
    for (int i = 0; i < count; ++i) {
        ids += (i == 0     ? ""
                : inv.json ? ","
                           : ", ") +
               std::to_string(out.list[1 + 2 * i] << 8 | out.list[2 + 2 * i]);
    }
    if (inv.json) {
        std::printf("{\"count\":%d,\"ids\":[%s]}\n", count, ids.c_str());
    } else if (count == 0) {
        std::printf("no users\n");
    } else {
        std::printf("%d user%s: %s\n", count, count == 1 ? "" : "s", ids.c_str());
    }
}

void print_version(const Invocation &inv, const Results &out, int) {
    if (inv.json) {
        std::printf("{%s}\n",
                    json_bytes_fields("version", out.version, sizeof out.version).c_str());
    } else {
        std::printf("version %s\n", shown_bytes(out.version, sizeof out.version).c_str());
    }
}

const CliCommand kCommands[] = {
    {"status", "enrolink status", "Queries the module; succeeds when it reports state 0.", false,
     [](const Invocation &inv, Results &) { return without_args(inv, module_getStatus); },
     [](const Invocation &inv, const Results &, int) {
         print_done(inv, "module ready (state 0)", "{\"ok\":true,\"state\":0}");
     }},
    {"reset", "enrolink reset", "Resets the module.", false,
     [](const Invocation &inv, Results &) { return without_args(inv, module_reset); },
     [](const Invocation &inv, const Results &, int) {
         print_done(inv, "module reset", "{\"ok\":true}");
     }},
    {"version", "enrolink version",
     "Prints the module's 32 version bytes (as text when printable).", false,
     [](const Invocation &inv, Results &out) -> LibraryCall {
         expect_args(inv, 0);
         return [&out] { return module_getVersion(out.version); };
     },
     print_version},
    {"users", "enrolink users", "Lists the ids of every stored user.", false,
     [](const Invocation &inv, Results &out) -> LibraryCall {
         expect_args(inv, 0);
         return [&out] { return module_getAllUserId(out.list); };
     },
     print_user_ids},
    {"info", "enrolink info ID", "Prints the data and attribute of user ID (0 to 65535).", false,
     [](const Invocation &inv, Results &out) -> LibraryCall {
         const uint16_t id = user_id_argument(inv);
         out.user.id_high = static_cast<uint8_t>(id >> 8);
         out.user.id_low = static_cast<uint8_t>(id);
         return [&out] { return module_getUserInfo(&out.user); };
     },
     [](const Invocation &inv, const Results &out, int) { print_user(inv, "", out.user); }},
    {"delete", "enrolink delete ID", "Deletes user ID (0 to 65535).", false,
     [](const Invocation &inv, Results &) -> LibraryCall {
         const uint16_t id = user_id_argument(inv);
         return [id] { return module_deleteUser(id); };
     },
     [](const Invocation &inv, const Results &, int) {
         const std::string human = "user " + inv.args[0] + " deleted";
         print_done(inv, human.c_str(), "{\"ok\":true}");
     }},
    {"delete-all", "enrolink delete-all", "Deletes every stored user.", false,
     [](const Invocation &inv, Results &) { return without_args(inv, module_deleteAll); },
     [](const Invocation &inv, const Results &, int) {
         print_done(inv, "all users deleted", "{\"ok\":true}");
     }},
    {"enroll", "enrolink enroll --name TEXT [--attr N]",
     "Enrols a user with up to 32 bytes of user data (TEXT) and attribute N\n"
     "(0 to 255, default 0); prints the new user's id.",
     true,
     [](const Invocation &inv, Results &) -> LibraryCall {
         const module_enroll_data request = enrolment_request(inv);
         return [request] { return module_enrollSingle(request); };
     },
     [](const Invocation &inv, const Results &, int id) {
         std::printf(inv.json ? "{\"id\":%d}\n" : "enrolled user %d\n", id);
     }},
    {"verify", "enrolink verify", "Verifies a user; prints the recognised user's record.", true,
     [](const Invocation &inv, Results &out) -> LibraryCall {
         expect_args(inv, 0);
         return [&out] { return module_verify(&out.user); };
     },
     [](const Invocation &inv, const Results &out, int) {
         print_user(inv, "verified ", out.user);
     }},
};

const CliCommand *find_command(const std::string &name) {
    for (const CliCommand &command : kCommands) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

std::string usage_of(const std::string &name) { return find_command(name)->usage; }

// Opens the port and makes the call, telling a failure in one line.
int run_module_command(const Invocation &inv) {
    const CliCommand &command = *find_command(inv.command);
    Results out;
    const LibraryCall call = command.prepare(inv, out);

    set_log_level(inv.trace ? 4 : 2);
    int result = -1;
    std::string failure;
    {
        LibraryLog log(inv.trace);
        if (module_init(inv.device.c_str()) != 0) {
            const std::string why = log.restore();
            std::fprintf(stderr, "enrolink: cannot open %s: %s\n", inv.device.c_str(),
                         why.empty() ? "failed" : explain(why).c_str());
            return kExitModule;
        }
        {
            Progress progress(log.terminal(), !inv.trace && command.waits_long);
            result = call();
        }
        failure = log.restore();
    }
    if (result < 0) {
        std::fprintf(stderr, "enrolink: %s failed: %s\n", command.name,
                     inv.trace ? "see the trace above" : explain(failure).c_str());
        return kExitModule;
    }
    command.print(inv, out, result);
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        const Invocation inv = parse(argc, argv);
        if (inv.command == "help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (wants_help(inv)) {
            const CliCommand &command = *find_command(inv.command);
            std::printf("usage: %s\n\n%s\n", command.usage, command.help);
            return kExitOk;
        }
        return run_module_command(inv);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "enrolink: %s (see enrolink --help)\n", e.why.c_str());
        return kExitUsage;
    }
}
