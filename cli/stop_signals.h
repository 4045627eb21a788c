// Ctrl-C (SIGINT), SIGTERM, SIGHUP, SIGQUIT and every other terminating
// signal a program can take (common::terminating_signals) while a command
// runs: taken in a thread of their own, so the tool can end the countdown
// line and say what the module may still do, instead of dying half way
// through a line.
#ifndef ENROLINK_CLI_STOP_SIGNALS_H
#define ENROLINK_CLI_STOP_SIGNALS_H

#include <signal.h>

#include <functional>
#include <mutex>
#include <thread>

#include "common/descriptor.h"

namespace cli {

class StopSignals {
  public:
    // Blocks those signals in this thread and in every thread it starts
    // from now on. Construct it before any other thread, so no other thread
    // is left to take them. Throws std::system_error.
    StopSignals();
    // finish(). The signals stay blocked: one that comes after the command
    // is done is dropped when the process ends.
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // From now on (and for a signal already pending), calls
    // `on_signal(number)` in the watching thread; it must end the process.
    void watch(std::function<void(int)> on_signal);
    // Stops watching. Once it returns, `on_signal` is not running and will
    // not run; while it runs, this waits (for ever: the process ends).
    void finish();

  private:
    void wait_for_signal(const std::function<void(int)> &on_signal);

    sigset_t signals_{};
    common::UniqueFd signal_fd_;
    common::UniqueFd stop_fd_;  // readable once finish() asks the thread to end
    std::mutex ending_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace cli

#endif
