#include "cli/stop_signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "cli/run.h"
#include "common/descriptor.h"
#include "common/signal_sets.h"

namespace cli {

using common::throw_errno;

namespace {

// What the handler writes, set before the handlers go in and cleared when
// the command is done (the handler then does nothing); read only by the
// handler.
std::atomic<const StopSignals::Farewell *> farewell{nullptr};
std::atomic<Progress *> progress{nullptr};

// Only async-signal-safe calls: write(2) and _exit(2).
void on_stop_signal(int signal_number) {
    const StopSignals::Farewell *said = farewell.load();
    if (said == nullptr) {
        return;
    }
    if (Progress *shown = progress.load()) {
        shown->end_from_signal();
    }
    (void)common::write_all(STDERR_FILENO, said->to_stderr.data(), said->to_stderr.size());
    (void)common::write_all(STDOUT_FILENO, said->to_stdout.data(), said->to_stdout.size());
    _exit(exit_status_after(signal_number));
}

// Takes every signal of `signals` with `handler`. A signal the process may
// not take (one a debugger such as valgrind keeps for itself) keeps its
// default action: it ends the tool as it would have without this.
void handle_all(const sigset_t &signals, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);  // another one waits while one is handled
    for (int number = 1; number <= SIGRTMAX; ++number) {
        if (sigismember(&signals, number) == 1) {
            (void)sigaction(number, &action, nullptr);
        }
    }
}

}  // namespace

StopSignals::StopSignals() : signals_(common::terminating_signals()) {}

StopSignals::~StopSignals() { finish(); }

void StopSignals::watch(Farewell said, Progress *shown) {
    farewell_ = std::move(said);
    farewell.store(&farewell_);
    progress.store(shown);
    handling_ = true;
    handle_all(signals_, on_stop_signal);
}

void StopSignals::watch(std::function<void(int)> on_signal) {
    if (const int error = pthread_sigmask(SIG_BLOCK, &signals_, nullptr); error != 0) {
        throw std::system_error(error, std::generic_category(), "blocking the terminating signals");
    }
    signal_fd_.reset(signalfd(-1, &signals_, SFD_CLOEXEC));
    if (!signal_fd_.valid()) {
        throw_errno("signalfd");
    }
    stop_fd_.reset(eventfd(0, EFD_CLOEXEC));
    if (!stop_fd_.valid()) {
        throw_errno("eventfd");
    }
    thread_ = std::thread([this, handler = std::move(on_signal)] { wait_for_signal(handler); });
}

void StopSignals::wait_for_signal(const std::function<void(int)> &on_signal) {
    pollfd watched[] = {{signal_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((watched[1].revents & POLLIN) != 0) {
            return;
        }
        signalfd_siginfo info{};
        if (read(signal_fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const std::lock_guard<std::mutex> lock(ending_);
            if (finished_) {
                return;
            }
            on_signal(static_cast<int>(info.ssi_signo));
        }
    }
}

void StopSignals::finish() {
    if (handling_) {
        // The handler stays, and from now on returns at once: a signal after
        // the command is ignored, without a system call per signal here.
        handling_ = false;
        farewell.store(nullptr);
        progress.store(nullptr);
    }
    {
        const std::lock_guard<std::mutex> lock(ending_);
        finished_ = true;
    }
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!write(stop_fd_.get(), &one, sizeof one);
        thread_.join();
    }
    signal_fd_.reset();
    stop_fd_.reset();
}

}  // namespace cli
