#include "cli/stop_signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "cli/run.h"
#include "common/descriptor.h"

namespace cli {

namespace {

// What the handler writes, set before the handlers go in and cleared after
// they are gone; read only by the handler.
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

void install(int signal_number, void (*handler)(int), struct sigaction *previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);  // the other one waits while one is handled
    if (sigaction(signal_number, &action, previous) != 0) {
        throw std::system_error(errno, std::generic_category(), "installing a signal handler");
    }
}

}  // namespace

StopSignals::~StopSignals() { finish(); }

void StopSignals::watch(Farewell said, Progress *shown) {
    farewell_ = std::move(said);
    progress_ = shown;
    farewell.store(&farewell_);
    progress.store(progress_);
    install(SIGINT, on_stop_signal, &previous_int_);
    install(SIGTERM, on_stop_signal, &previous_term_);
    watching_ = true;
}

void StopSignals::finish() {
    if (!watching_) {
        return;
    }
    watching_ = false;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    (void)sigaction(SIGINT, &ignore, nullptr);
    (void)sigaction(SIGTERM, &ignore, nullptr);
    farewell.store(nullptr);
    progress.store(nullptr);
}

}  // namespace cli
