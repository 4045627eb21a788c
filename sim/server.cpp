#include "sim/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/descriptor.h"
#include "common/stable_link.h"
#include "common/usage.h"
#include "sim/control.h"
#include "sim/line.h"
#include "sim/log.h"
#include "sim/scenario.h"
#include "sim/simulator.h"
#include "sim/store.h"

namespace vmod::program {

namespace {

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

class Server {
  public:
    // The signals are blocked and the log runs before the server starts
    // its device thread: no thread but this one takes a stop signal. Takes
    // the --link's lock for the whole run, hang-ups included.
    Server(const Options &options, const StopSignals &signals, Log *log)
        : options_(options),
          signals_(signals),
          log_(*log),
          control_(options.control_bounds),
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
            control_.serve(fds, 2, [this](const std::string &statement, int line, uint64_t client) {
                return take(statement, line, client);
            });
        }
    }

  private:
    // Until the module comes back or a control client has been idle too
    // long, whichever is first; -1: neither.
    int wait_ms() const {
        std::optional<Clock::time_point> until = control_.next_idle_end();
        if (back_at_ && (!until || *back_at_ < *until)) {
            until = back_at_;
        }
        if (!until) {
            return -1;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        return left > 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : 0;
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

    std::string take(const std::string &text, int line, uint64_t client) {
        try {
            const std::optional<vmod::Statement> statement = vmod::parse_statement(text);
            if (statement && statement->kind == vmod::Statement::Kind::kHangUp) {
                hang_up(statement->hangup_ms);
            } else if (statement) {
                simulator_.apply(*statement, client);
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

}  // namespace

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

}  // namespace vmod::program
