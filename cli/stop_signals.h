// Ctrl-C (SIGINT) and SIGTERM while a command runs: the tool ends the
// countdown line, says what the module may still do and exits with 128 + the
// signal, instead of dying half way through a line. A signal handler takes
// them and only writes what was made ready before the command started, then
// ends the process: no thread to start and join for a command that lasts a
// few milliseconds.
#ifndef ENROLINK_CLI_STOP_SIGNALS_H
#define ENROLINK_CLI_STOP_SIGNALS_H

#include <signal.h>

#include <string>

#include "cli/progress.h"

namespace cli {

class StopSignals {
  public:
    // What is written when a signal ends the command: the line for standard
    // error and, with --json, the object for standard output.
    struct Farewell {
        std::string to_stderr;
        std::string to_stdout;
    };

    StopSignals() = default;
    // finish().
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // From now on SIGINT or SIGTERM, in any thread, ends `progress`'s line
    // (when it shows one), writes the farewell and ends the process with
    // exit_status_after(the signal). Throws std::system_error. One StopSignals watches at
    // a time.
    void watch(Farewell farewell, Progress *progress);
    // Stops watching: a signal that comes after the command is done is
    // ignored. A handler already running ends the process all the same.
    void finish();

  private:
    Farewell farewell_;
    Progress *progress_ = nullptr;
    bool watching_ = false;
    struct sigaction previous_int_ {};
    struct sigaction previous_term_ {};
};

}  // namespace cli

#endif
