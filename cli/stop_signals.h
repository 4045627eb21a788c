// Ctrl-C (SIGINT), SIGTERM, SIGHUP, SIGQUIT and every other terminating
// signal a program can take (common::terminating_signals) while a command
// runs: the tool ends the countdown line, says what the module may still do
// and exits with 128 + the signal, instead of dying half way through a line.
//
// Two ways, for two kinds of command. A module command prints nothing until
// its result, so what a signal makes it say is known before it starts: a
// signal handler writes it and ends the process (watch(Farewell, ...)), with
// no thread to start and join for a command that lasts a few milliseconds.
// A command that prints as it goes (decode, ports) must first flush what it
// printed, which no signal handler may do: the signals are blocked and taken
// in a thread of their own (watch(on_signal)).
#ifndef ENROLINK_CLI_STOP_SIGNALS_H
#define ENROLINK_CLI_STOP_SIGNALS_H

#include <signal.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/progress.h"
#include "common/descriptor.h"

namespace cli {

class StopSignals {
  public:
    // What the handler writes when a signal ends a module command: the line
    // for standard error and, with --json, the object for standard output.
    struct Farewell {
        std::string to_stderr;
        std::string to_stdout;
    };

    StopSignals();
    // finish(). With watch(on_signal), the signals stay blocked: one that
    // comes after the command is done is dropped when the process ends.
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // From now on a terminating signal, in any thread, ends `progress`'s
    // line (when it shows one), writes the farewell and ends the process
    // with exit_status_after(the signal). One StopSignals watches this way at
    // a time.
    void watch(Farewell farewell, Progress *progress);
    // Blocks the signals in this thread and in every thread it starts from
    // now on (call it before any other thread starts, so no other thread is
    // left to take them) and from then on calls `on_signal(number)` in a
    // thread of its own (also for a signal already pending); it must end the
    // process. Throws std::system_error.
    void watch(std::function<void(int)> on_signal);
    // Stops watching. Once it returns, `on_signal` is not running and will
    // not run (while it runs, this waits: for ever, the process ends); a
    // signal that comes after a module command is done is ignored.
    void finish();

  private:
    void wait_for_signal(const std::function<void(int)> &on_signal);

    sigset_t signals_{};
    // watch(Farewell, ...)
    Farewell farewell_;
    bool handling_ = false;
    // watch(on_signal)
    common::UniqueFd signal_fd_;
    common::UniqueFd stop_fd_;  // readable once finish() asks the thread to end
    std::mutex ending_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace cli

#endif
