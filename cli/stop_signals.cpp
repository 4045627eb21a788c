#include "cli/stop_signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "common/descriptor.h"
#include "common/signals.h"

namespace cli {

using common::throw_errno;

StopSignals::StopSignals() : signals_(common::terminating_signals()) {
    if (const int error = pthread_sigmask(SIG_BLOCK, &signals_, nullptr); error != 0) {
        throw std::system_error(error, std::generic_category(), "blocking the terminating signals");
    }
}

StopSignals::~StopSignals() { finish(); }

void StopSignals::watch(std::function<void(int)> on_signal) {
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
