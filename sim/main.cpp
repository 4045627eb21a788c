// enrolink-sim: a virtual module on a pseudo-terminal. Prints the device path
// on the first line of standard output, then answers every request until it
// gets SIGINT or SIGTERM. One line on standard error per request.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "module_model.h"
#include "virtual_module.h"

namespace {

const char kUsage[] =
    "usage: enrolink-sim [OPTIONS]\n"
    "\n"
    "Opens a pseudo-terminal, prints its device path on the first line of\n"
    "standard output and answers the enrolment module protocol on it until\n"
    "interrupted (SIGINT or SIGTERM).\n"
    "\n"
    "options:\n"
    "  --delay MS         wait MS milliseconds before each answer\n"
    "  --users FILE       load the user store from FILE and save every change\n"
    "                     to it (written atomically)\n"
    "  --verify-user ID   verification recognises user ID (default: the last\n"
    "                     enrolled user)\n"
    "  --version-text T   the 32 version bytes (default \"enrolink-sim 1.0\")\n"
    "  --fault KIND       spoil answers: corrupt-checksum, drop, notice-first,\n"
    "                     garbage or truncate\n"
    "  --every N          spoil every Nth answer only (default 1: all)\n"
    "  --quiet            no per-request lines on standard error\n"
    "  --help             this text\n"
    "\n"
    "error codes answered: 0x01 bad request length, 0x02 unknown command,\n"
    "0x03 bad check byte, 0x04 store full, 0x05 no such user, 0x06 nobody to\n"
    "verify\n";

enum class Fault { kNone, kCorruptChecksum, kDrop, kNoticeFirst, kGarbage, kTruncate };

struct Options {
    int delay_ms = 0;
    std::string users_file;
    std::optional<uint16_t> verify_user;
    std::string version_text = "enrolink-sim 1.0";
    Fault fault = Fault::kNone;
    long every = 1;
    bool quiet = false;
};

[[noreturn]] void usage_error(const std::string &why) {
    std::cerr << "enrolink-sim: " << why << "\n(see enrolink-sim --help)\n";
    std::exit(2);
}

long number_in(const std::string &text, long low, long high, const char *what) {
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
        usage_error(std::string(what) + " must be a number from " + std::to_string(low) + " to " +
                    std::to_string(high) + ", not '" + text + "'");
    }
    return value;
}

Fault fault_named(const std::string &name) {
    static const std::pair<const char *, Fault> faults[] = {
        {"corrupt-checksum", Fault::kCorruptChecksum},
        {"drop", Fault::kDrop},
        {"notice-first", Fault::kNoticeFirst},
        {"garbage", Fault::kGarbage},
        {"truncate", Fault::kTruncate},
    };
    for (const auto &[fault_name, fault] : faults) {
        if (name == fault_name) {
            return fault;
        }
    }
    usage_error("unknown fault '" + name + "'");
}

Options parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage_error(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (arg == "--delay") {
            o.delay_ms = static_cast<int>(number_in(value(), 0, 600000, "--delay"));
        } else if (arg == "--users") {
            o.users_file = value();
        } else if (arg == "--verify-user") {
            o.verify_user = static_cast<uint16_t>(number_in(value(), 0, 65535, "--verify-user"));
        } else if (arg == "--version-text") {
            o.version_text = value();
        } else if (arg == "--fault") {
            o.fault = fault_named(value());
        } else if (arg == "--every") {
            o.every = number_in(value(), 1, 1000000, "--every");
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else {
            usage_error("unknown option '" + arg + "'");
        }
    }
    return o;
}

std::string hex_line(const vmod::Bytes &bytes) {
    std::string out;
    char byte[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 24) {
            out += " ...";
            break;
        }
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", bytes[i]);
        out += byte;
    }
    return out;
}

const char *fault_name(Fault fault) {
    switch (fault) {
    case Fault::kCorruptChecksum:
        return "corrupt-checksum";
    case Fault::kDrop:
        return "drop";
    case Fault::kNoticeFirst:
        return "notice-first";
    case Fault::kGarbage:
        return "garbage";
    case Fault::kTruncate:
        return "truncate";
    default:
        return "none";
    }
}

// The bytes actually sent for an answer under the chosen fault.
vmod::Bytes spoil(Fault fault, const vmod::Bytes &answer) {
    vmod::Bytes out;
    switch (fault) {
    case Fault::kCorruptChecksum:
        out = answer;
        out.back() ^= 0xFF;
        return out;
    case Fault::kDrop:
        return {};
    case Fault::kNoticeFirst:
        out = vmod::notice(1, 0x0001, {0x00});  // "busy" before the real answer
        out.insert(out.end(), answer.begin(), answer.end());
        return out;
    case Fault::kGarbage:
        out = {0x00, 0x5A, 0xC3};
        out.insert(out.end(), answer.begin(), answer.end());
        return out;
    case Fault::kTruncate:
        return vmod::Bytes(answer.begin(), answer.begin() + static_cast<long>(answer.size() / 2));
    default:
        return answer;
    }
}

class Simulator {
  public:
    explicit Simulator(const Options &options) : options_(options), model_(options.version_text) {
        model_.verify_as(options.verify_user);
        load_store();
    }

    vmod::Script handle(const vmod::Frame &request) {
        std::lock_guard<std::mutex> lock(mutex_);
        const vmod::Bytes answer = model_.answer(request);
        if (model_.changed()) {
            save_store();
        }
        ++answers_;
        const bool spoilt = options_.fault != Fault::kNone && answers_ % options_.every == 0;
        const vmod::Bytes sent = spoilt ? spoil(options_.fault, answer) : answer;
        if (!options_.quiet) {
            std::fprintf(stderr, "enrolink-sim: %s (0x%02x) [%s] -> error 0x%02x [%s]%s%s\n",
                         vmod::ModuleModel::command_name(request.msg_id), request.msg_id,
                         hex_line(request.data).c_str(), answer.size() > 6 ? answer[6] : 0,
                         hex_line(vmod::Bytes(answer.begin() + 5, answer.end() - 1)).c_str(),
                         spoilt ? " fault: " : "", spoilt ? fault_name(options_.fault) : "");
        }
        if (sent.empty()) {
            return {};
        }
        return {{options_.delay_ms, sent}};
    }

  private:
    void load_store() {
        if (options_.users_file.empty()) {
            return;
        }
        std::ifstream in(options_.users_file);
        if (!in) {
            return;  // a new store: created on the first change
        }
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        if (!model_.parse(text.str(), &error)) {
            std::cerr << "enrolink-sim: " << options_.users_file << ": " << error << "\n";
            std::exit(1);
        }
    }

    void save_store() {
        std::string error;
        if (!options_.users_file.empty() &&
            !vmod::write_file_atomically(options_.users_file, model_.serialise(), &error)) {
            std::cerr << "enrolink-sim: cannot save the users: " << error << "\n";
        }
    }

    Options options_;
    vmod::ModuleModel model_;
    std::mutex mutex_;
    long answers_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse_options(argc, argv);
    Simulator simulator(options);

    // Signals are taken by sigwait below, not by the device thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        vmod::Pty pty;
        vmod::Device device(pty.master(),
                            [&](const vmod::Frame &request) { return simulator.handle(request); });
        std::cout << pty.slave_path() << std::endl;
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        device.stop();
    } catch (const std::exception &e) {
        std::cerr << "enrolink-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
