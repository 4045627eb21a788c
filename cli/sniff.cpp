#include "cli/sniff.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/device_words.h"
#include "cli/output.h"
#include "cli/run.h"
#include "common/descriptor.h"
#include "common/json.h"
#include "common/line_rates.h"
#include "common/lossy_writer.h"
#include "common/signal_sets.h"
#include "common/stable_link.h"
#include "common/text.h"
#include "common/usage.h"
#include "diagnostics/capture.h"
#include "diagnostics/line_events.h"
#include "diagnostics/line_monitor.h"
#include "enrolink.hpp"
#include "protocol/facts.h"

namespace cli {

namespace {

using diagnostics::Direction;

constexpr size_t kReadSize = 4096;
// Bytes read from one side and not yet taken by the other: while this many
// wait, the sniffer reads no more from that side, so a side that reads
// slowly (or not at all) holds the other back in the kernel's buffers, as
// it would on a line without the sniffer, and no byte is lost on the way.
constexpr size_t kMostHeld = size_t{64} * 1024;

[[noreturn]] void port_failed(const std::string &what) {
    throw ToolFailure(common::FailureKind::kPort, what + ": " + std::strerror(errno));
}

// The line to the module, raw at the rate asked for, 8N1, no flow control:
// a descriptor of its own, opened once the port is sniff's (see run_sniff).
void open_device(const Invocation &inv, speed_t speed, common::UniqueFd *device) {
    common::UniqueFd &fd = *device;
    fd.reset(open(inv.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        port_failed("cannot open " + device_in_messages(inv));
    }
    termios line{};
    if (tcgetattr(fd.get(), &line) != 0) {
        port_failed("cannot read the settings of " + device_in_messages(inv));
    }
    cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    line.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    if (cfsetspeed(&line, speed) != 0 || tcsetattr(fd.get(), TCSANOW, &line) != 0) {
        port_failed("cannot set up " + device_in_messages(inv));
    }
}

// sniff's links, in the words of its messages.
constexpr common::LinkOwner kSniffLinks = {"sniff", "a sniff", "an earlier sniff"};

// Every terminating signal that can be taken (common::terminating_signals),
// read from a descriptor in the poll loop, so that each ends the sniffer
// the same clean way, its link taken away; a closed reader of standard
// output makes writes fail instead of killing it.
class Signals {
  public:
    Signals() : set_(common::terminating_signals()) {
        if (sigprocmask(SIG_BLOCK, &set_, nullptr) != 0) {
            common::throw_errno("sigprocmask");
        }
        fd_.reset(signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
        if (fd_.get() < 0) {
            common::throw_errno("signalfd");
        }
        common::ignore_write_signals();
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

    bool may_read() const { return held.size() < kMostHeld; }
};

// Lines of the standard output not yet written: past this, more are dropped
// (and counted) rather than holding up the line.
constexpr size_t kMostShownHeld = size_t{64} * 1024;
constexpr size_t kMostNotesHeld = size_t{16} * 1024;

// A capture that is there already: a regular file with something in it.
// (A device such as /dev/null or a FIFO is a stream to write to; an empty
// file holds nothing to lose.)
bool holds_a_capture(const std::string &path, struct stat *info) {
    return stat(path.c_str(), info) == 0 && S_ISREG(info->st_mode) && info->st_size != 0;
}

// Refuses a --raw FILE that holds something, unless told to add to it
// (--append, when it is a capture) or to replace it (--force): a capture
// is often the only record of a fault seen once.
void check_capture_target(const Invocation &inv) {
    const std::string &path = *inv.raw_file;
    struct stat info {};
    if (inv.append_raw && inv.force_raw) {
        throw common::UsageError{"--append and --force say opposite things: give one"};
    }
    if (inv.force_raw || !holds_a_capture(path, &info)) {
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
    if (!read || !diagnostics::is_capture(line)) {
        throw common::UsageError{"--append adds to a capture, and " + common::quoted(path) +
                                 " is none (its first line is not \"" +
                                 diagnostics::kCaptureHeader + "\")"};
    }
}

// The capture file, opened as --append and --force say. Without either a
// file is made only if none is there (so that one made meanwhile is kept),
// or one that holds nothing is written over. `fresh` when it is empty and
// needs the header.
FILE *open_capture(const Invocation &inv, bool *fresh) {
    const std::string &path = *inv.raw_file;
    const int common_flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    const int flags = inv.append_raw ? O_APPEND : inv.force_raw ? O_TRUNC : O_EXCL;
    common::UniqueFd fd(open(path.c_str(), common_flags | flags, 0644));
    struct stat info {};
    if (!fd.valid() && errno == EEXIST && !holds_a_capture(path, &info)) {
        fd.reset(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    }
    FILE *file = fd.valid() ? fdopen(fd.get(), inv.append_raw ? "a" : "w") : nullptr;
    if (file == nullptr) {
        const std::string why = errno == EEXIST ? "it exists now: not overwriting it"
                                                : std::string(std::strerror(errno));
        throw common::UsageError{"cannot write " + common::quoted(path) + ": " + why};
    }
    (void)fd.release();
    *fresh = fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0;
    return file;
}

// The capture of --raw: every byte as read, until writing it fails. Then it
// stops, says why once, and the line goes on.
class CaptureFile {
  public:
    // Throws common::UsageError when the file cannot be made, and
    // ToolFailure when its first line cannot be written: then nothing has
    // passed yet.
    explicit CaptureFile(const Invocation &inv) : path_(*inv.raw_file) {
        bool fresh = false;
        file_ = open_capture(inv, &fresh);
        if (fresh && !save(std::string(diagnostics::kCaptureHeader) + "\n")) {
            throw ToolFailure(common::FailureKind::kFile, failure_);
        }
    }
    ~CaptureFile() { close(); }
    CaptureFile(const CaptureFile &) = delete;
    CaptureFile &operator=(const CaptureFile &) = delete;

    // False when the line could not be written, now or before.
    bool save(const std::string &line) {
        if (file_ == nullptr) {
            return false;
        }
        if (std::fputs(line.c_str(), file_) >= 0 && std::fflush(file_) == 0) {
            return true;
        }
        failure_ = "cannot write " + common::quoted(path_) + ": " + std::strerror(errno);
        close();
        return false;
    }
    // "cannot write 'x.cap': No space left on device", or "".
    const std::string &failure() const { return failure_; }

  private:
    void close() {
        if (file_ != nullptr) {
            (void)std::fclose(file_);
            file_ = nullptr;
        }
    }

    std::string path_;
    FILE *file_ = nullptr;
    std::string failure_;
};

// The note for lines of standard output that were dropped, in the stream
// itself where they are missing.
std::string not_shown_note(bool json, const common::DroppedLines &dropped) {
    const int64_t first = std::stoll(dropped.first);
    const int64_t last = std::stoll(dropped.last);
    if (json) {
        common::JsonObject object;
        object.text("type", "not-shown")
            .number("count", static_cast<long long>(dropped.count))
            .number("first_time_us", first)
            .number("last_time_us", last);
        return object.str() + "\n";
    }
    return "        " + std::to_string(dropped.count) + (dropped.count == 1 ? " line" : " lines") +
           " not shown, from " + diagnostics::clock_time(first) + " to " +
           diagnostics::clock_time(last) +
           ": standard output did not keep up (every byte was passed on)\n";
}

std::string notes_dropped(const common::DroppedLines &dropped) {
    return "enrolink: " + std::to_string(dropped.count) +
           " messages dropped: standard error did not keep up\n";
}

class Sniffer {
  public:
    Sniffer(const Invocation &inv, int device, int host)
        : inv_(inv),
          device_(device),
          host_(host),
          shown_(STDOUT_FILENO, kMostShownHeld,
                 [json = inv.json](const common::DroppedLines &dropped) {
                     return not_shown_note(json, dropped);
                 }),
          notes_(STDERR_FILENO, kMostNotesHeld, notes_dropped) {
        if (inv.raw_file) {
            capture_.emplace(inv);
        }
    }
    Sniffer(const Sniffer &) = delete;
    Sniffer &operator=(const Sniffer &) = delete;

    // Until a signal (0) or the port's hang-up (1); 1 also when the capture
    // or standard output failed on the way.
    int run(const Signals &signals) {
        const int signal_fd = signals.fd();
        for (;;) {
            pollfd fds[3] = {
                {to_host_.from, static_cast<short>(to_host_.may_read() ? POLLIN : 0), 0},
                {to_module_.from, static_cast<short>(to_module_.may_read() ? POLLIN : 0), 0},
                {signal_fd, POLLIN, 0}};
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
                note("enrolink: " + device_in_messages(inv_) + " hung up\n");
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
        if (capture_) {
            save(diagnostics::capture_line(
                {now, way.direction, {read_now.begin(), read_now.end()}}));
        }
        show(monitor_.bytes(now, way.direction, read_now));
        return true;
    }

    static void hold(Way &way, const uint8_t *bytes, size_t count) {
        way.held.insert(way.held.end(), bytes, bytes + count);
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

    // Handed to the writer of standard output, which never keeps the line
    // waiting; once that output fails, said once, and the line goes on.
    void show(const std::vector<diagnostics::LineEvent> &events) {
        if (events.empty() || !output_failure_.empty()) {
            return;
        }
        for (const diagnostics::LineEvent &event : events) {
            const std::string line =
                (inv_.json ? diagnostics::event_json(event) : diagnostics::event_text(event)) +
                "\n";
            // Its time names a line should it be dropped; kept only then.
            char label[24];
            const auto [end, error] = std::to_chars(label, label + sizeof label, event.time_us);
            shown_.put(line, std::string_view(label, error == std::errc() ? end - label : 0));
        }
        shown_.flush();
        output_failure_ = shown_.failure();
        if (!output_failure_.empty()) {
            note("enrolink: cannot write to standard output: " + output_failure_ +
                 "; the frames are no longer shown, the line is still passed on\n");
        }
    }

    void save(const std::string &line) {
        if (!capture_->save(line) && !told_capture_) {
            told_capture_ = true;
            note("enrolink: the capture stopped: " + capture_->failure() +
                 "; the line is still passed on\n");
        }
    }

    void note(const std::string &line) {
        notes_.put(line);
        notes_.flush();
    }

    int end(int status) {
        show(monitor_.finish(clock_.now_us()));
        (void)shown_.finish();
        if (output_failure_.empty()) {
            output_failure_ = shown_.failure();
        }
        (void)notes_.finish();
        if (capture_ && !capture_->failure().empty()) {
            report_failure(inv_, capture_->failure(), common::FailureKind::kFile,
                           capture_->failure());
            return kExitModule;
        }
        if (!output_failure_.empty()) {
            return kExitModule;
        }
        return status;
    }

    const Invocation &inv_;
    int device_;
    int host_;
    Way to_host_{device_, host_, Direction::kModule, {}};
    Way to_module_{host_, device_, Direction::kHost, {}};
    diagnostics::LineMonitor monitor_;
    Clock clock_;
    common::LossyWriter shown_;
    common::LossyWriter notes_;
    std::optional<CaptureFile> capture_;
    bool told_capture_ = false;
    std::string output_failure_;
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
    check_device_named(inv);
    // The port is checked and locked as for every command: opened through
    // enrolink::Module, whose session holds the lock until sniff ends. Its
    // set-up (the module's line settings) is sniff's own next.
    enrolink::set_log_level(inv.trace ? protocol::kLogTrace : 0);
    std::optional<enrolink::Module> port;
    try {
        port.emplace(inv.device);
    } catch (const enrolink::Error &e) {
        report_opening(inv, e);
        return kExitModule;
    }
    common::UniqueFd device;
    open_device(inv, speed, &device);
    common::Pty pty;
    Sniffer sniffer(inv, device.get(), pty.master());
    const common::LinkLock link_lock(*inv.link, kSniffLinks);
    const common::StableLink link(*inv.link, pty.slave_path(), kSniffLinks, link_lock);
    std::fprintf(stderr, "enrolink: sniffing %s at %u; the host program opens %s (%s)\n",
                 device_in_messages(inv).c_str(), inv.baud, common::quoted(*inv.link).c_str(),
                 pty.slave_path().c_str());
    return sniffer.run(signals);
}

}  // namespace cli
