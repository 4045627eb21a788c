#include "cli/sniff.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/output.h"
#include "cli/port.h"
#include "cli/run.h"
#include "common/descriptor.h"
#include "common/line_rates.h"
#include "common/stable_link.h"
#include "common/text.h"
#include "common/usage.h"
#include "diagnostics/capture.h"
#include "diagnostics/line_events.h"
#include "diagnostics/line_monitor.h"

namespace cli {

namespace {

using diagnostics::Direction;

constexpr size_t kReadSize = 4096;
// Bytes held for a side that does not read (a host that stopped reading):
// past this, more are dropped, as a port's buffer would overrun.
constexpr size_t kMostHeld = size_t{64} * 1024;

// The module's port, raw at the rate asked for, 8N1, no flow control.
void open_device(const Invocation &inv, speed_t speed, common::UniqueFd *device) {
    common::UniqueFd &fd = *device;
    fd.reset(open(inv.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        common::throw_errno("cannot open " + device_in_messages(inv));
    }
    termios line{};
    if (tcgetattr(fd.get(), &line) != 0) {
        common::throw_errno("cannot read the settings of " + device_in_messages(inv));
    }
    cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    line.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    if (cfsetspeed(&line, speed) != 0 || tcsetattr(fd.get(), TCSANOW, &line) != 0) {
        common::throw_errno("cannot set up " + device_in_messages(inv));
    }
}

// SIGINT, SIGTERM and SIGHUP, read from a descriptor in the poll loop; a
// closed reader of standard output makes writes fail instead of killing the
// sniffer before it takes its link away.
class Signals {
  public:
    Signals() {
        sigemptyset(&set_);
        for (int number : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&set_, number);
        }
        if (sigprocmask(SIG_BLOCK, &set_, nullptr) != 0) {
            common::throw_errno("sigprocmask");
        }
        fd_.reset(signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
        if (fd_.get() < 0) {
            common::throw_errno("signalfd");
        }
        (void)signal(SIGPIPE, SIG_IGN);
    }
    // The signals stay blocked: the sniffer ends once it has taken one.
    ~Signals() = default;
    Signals(const Signals &) = delete;
    Signals &operator=(const Signals &) = delete;

    int fd() const { return fd_.get(); }
    // Takes the signal that came, so that it is not left pending.
    void take() const {
        signalfd_siginfo info{};
        (void)!read(fd_.get(), &info, sizeof info);
    }

  private:
    sigset_t set_{};
    common::UniqueFd fd_;
};

// Wall-clock microseconds that never go back: the wall clock at the start,
// moved on by the monotonic clock.
class Clock {
  public:
    int64_t now_us() const {
        return start_wall_ + std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start_)
                                 .count();
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    int64_t start_wall_ = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
};

// One way through the sniffer: read from one side, written to the other.
struct Way {
    int from;
    int to;
    Direction direction;
    std::vector<uint8_t> held;  // read, not yet written
    size_t dropped = 0;
};

// Refuses a --raw FILE that is there already, unless told to add to it
// (--append, when it is a capture) or to replace it (--force): a capture
// is often the only record of a fault seen once.
void check_capture_target(const Invocation &inv) {
    const std::string &path = *inv.raw_file;
    struct stat info {};
    if (inv.append_raw && inv.force_raw) {
        throw common::UsageError{"--append and --force say opposite things: give one"};
    }
    if (stat(path.c_str(), &info) != 0 || inv.force_raw) {
        return;
    }
    if (!inv.append_raw) {
        throw common::UsageError{common::quoted(path) +
                                 " exists: not overwriting it (--append adds to it, --force "
                                 "replaces it)"};
    }
    FILE *existing = std::fopen(path.c_str(), "r");
    char first[64] = "";
    const bool read = existing != nullptr && std::fgets(first, sizeof first, existing) != nullptr;
    if (existing != nullptr) {
        (void)std::fclose(existing);
    }
    std::string line = first;
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    if (info.st_size != 0 && (!read || !diagnostics::is_capture(line))) {
        throw common::UsageError{"--append adds to a capture, and " + common::quoted(path) +
                                 " is none (its first line is not \"" +
                                 diagnostics::kCaptureHeader + "\")"};
    }
}

// The capture file, opened as --append and --force say (a new file is made
// only if none is there, so one made meanwhile is not lost); `fresh` when it
// is empty and needs the header.
FILE *open_capture(const Invocation &inv, bool *fresh) {
    const std::string &path = *inv.raw_file;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC |
                      (inv.append_raw  ? O_APPEND
                       : inv.force_raw ? O_TRUNC
                                       : O_EXCL);
    common::UniqueFd fd(open(path.c_str(), flags, 0644));
    FILE *file = fd.valid() ? fdopen(fd.get(), inv.append_raw ? "a" : "w") : nullptr;
    if (file == nullptr) {
        const std::string why = errno == EEXIST ? "it exists now: not overwriting it"
                                                : std::string(std::strerror(errno));
        throw common::UsageError{"cannot write " + common::quoted(path) + ": " + why};
    }
    (void)fd.release();
    struct stat info {};
    *fresh = fstat(fileno(file), &info) == 0 && info.st_size == 0;
    return file;
}

class Sniffer {
  public:
    Sniffer(const Invocation &inv, int device, int host) : inv_(inv), device_(device), host_(host) {
        if (inv.raw_file) {
            bool fresh = false;
            capture_ = open_capture(inv, &fresh);
            if (fresh) {
                save(std::string(diagnostics::kCaptureHeader) + "\n");
            }
        }
    }
    ~Sniffer() {
        if (capture_ != nullptr) {
            (void)std::fclose(capture_);
        }
    }
    Sniffer(const Sniffer &) = delete;
    Sniffer &operator=(const Sniffer &) = delete;

    // Until a signal (0) or the port's hang-up (1).
    int run(const Signals &signals) {
        const int signal_fd = signals.fd();
        for (;;) {
            pollfd fds[3] = {
                {to_host_.from, POLLIN, 0}, {to_module_.from, POLLIN, 0}, {signal_fd, POLLIN, 0}};
            for (pollfd &fd : fds) {
                fd.events |= wants_out(fd.fd) ? POLLOUT : 0;
            }
            const int ready = poll(fds, 3, timeout_ms());
            if (ready < 0 && errno != EINTR) {
                common::throw_errno("poll");
            }
            if (fds[2].revents != 0) {
                signals.take();
                return end(kExitOk);
            }
            for (Way *way : {&to_host_, &to_module_}) {
                flush(*way);
            }
            if (!pass(to_module_, fds[1].revents) || !pass(to_host_, fds[0].revents)) {
                std::fprintf(stderr, "enrolink: %s hung up\n", device_in_messages(inv_).c_str());
                return end(kExitModule);
            }
            show(monitor_.tick(clock_.now_us()));
        }
    }

  private:
    bool wants_out(int fd) const {
        return (fd == host_ && !to_host_.held.empty()) ||
               (fd == device_ && !to_module_.held.empty());
    }

    int timeout_ms() const {
        const std::optional<int64_t> next = monitor_.next_deadline();
        if (!next) {
            return -1;
        }
        const int64_t wait_us = *next - clock_.now_us();
        return wait_us <= 0 ? 0 : static_cast<int>((wait_us + 999) / 1000);
    }

    // Reads what one side has and passes it on; false when the module's
    // port hung up.
    bool pass(Way &way, short revents) {
        if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return true;
        }
        uint8_t bytes[kReadSize];
        const ssize_t n = read(way.from, bytes, sizeof bytes);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return true;
        }
        if (n <= 0) {
            return way.from != device_;
        }
        const int64_t now = clock_.now_us();
        hold(way, bytes, static_cast<size_t>(n));
        flush(way);
        const std::span<const uint8_t> read_now(bytes, static_cast<size_t>(n));
        if (capture_ != nullptr) {
            save(diagnostics::capture_line(
                {now, way.direction, {read_now.begin(), read_now.end()}}));
        }
        show(monitor_.bytes(now, way.direction, read_now));
        return true;
    }

    void hold(Way &way, const uint8_t *bytes, size_t count) {
        const size_t room = kMostHeld - std::min(kMostHeld, way.held.size());
        way.held.insert(way.held.end(), bytes, bytes + std::min(count, room));
        if (count > room && way.dropped++ == 0) {
            std::fprintf(stderr, "enrolink: the %s does not read: bytes for it are dropped\n",
                         way.direction == Direction::kModule ? "host" : "module");
        }
    }

    void flush(Way &way) {
        while (!way.held.empty()) {
            const ssize_t n = write(way.to, way.held.data(), way.held.size());
            if (n <= 0) {
                return;  // full, or gone: poll says when
            }
            way.held.erase(way.held.begin(), way.held.begin() + n);
        }
    }

    void show(const std::vector<diagnostics::LineEvent> &events) {
        for (const diagnostics::LineEvent &event : events) {
            const std::string line =
                (inv_.json ? diagnostics::event_json(event) : diagnostics::event_text(event)) +
                "\n";
            std::fputs(line.c_str(), stdout);
        }
        if (!events.empty() && std::fflush(stdout) != 0) {
            common::throw_errno("cannot write to standard output");
        }
    }

    void save(const std::string &line) {
        if (std::fputs(line.c_str(), capture_) < 0 || std::fflush(capture_) != 0) {
            common::throw_errno("cannot write " + common::quoted(*inv_.raw_file));
        }
    }

    int end(int status) {
        show(monitor_.finish(clock_.now_us()));
        return status;
    }

    const Invocation &inv_;
    int device_;
    int host_;
    Way to_host_{device_, host_, Direction::kModule, {}, 0};
    Way to_module_{host_, device_, Direction::kHost, {}, 0};
    diagnostics::LineMonitor monitor_;
    Clock clock_;
    FILE *capture_ = nullptr;
};

}  // namespace

int run_sniff(const Invocation &inv) {
    if (!inv.link || inv.link->empty()) {
        throw common::UsageError{"sniff needs --link PATH, the path for the host program to open"};
    }
    if (!inv.args.empty()) {
        throw common::UsageError{"sniff takes no arguments (usage: enrolink sniff --link PATH)"};
    }
    const speed_t speed = common::termios_speed(inv.baud);
    if (inv.raw_file) {
        check_capture_target(inv);
    }
    Signals signals;
    std::optional<PortLock> lock;
    if (!lock_or_report(inv, &lock)) {
        return kExitModule;
    }
    common::UniqueFd device;
    open_device(inv, speed, &device);
    common::Pty pty;
    Sniffer sniffer(inv, device.get(), pty.master());
    const common::StableLink link(*inv.link, pty.slave_path(), "an earlier sniff");
    std::fprintf(stderr, "enrolink: sniffing %s at %u; the host program opens %s (%s)\n",
                 device_in_messages(inv).c_str(), inv.baud, common::quoted(*inv.link).c_str(),
                 pty.slave_path().c_str());
    return sniffer.run(signals);
}

}  // namespace cli
