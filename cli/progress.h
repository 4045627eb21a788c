// "Waiting for the module... N s" on a terminal while a long call runs.
#ifndef ENROLINK_CLI_PROGRESS_H
#define ENROLINK_CLI_PROGRESS_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace cli {

// Counts the seconds on `fd` from start() until stop() or interrupt(). Does
// nothing unless enabled and `fd` is a terminal. Safe to stop or interrupt
// from another thread than the one that started it.
class Progress {
  public:
    Progress(int fd, bool enabled);
    ~Progress();  // stop()
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void start();
    // The wait is over: the line is cleared.
    void stop();
    // The wait was cut short: the line is ended as it stands, so that the
    // count stays in view and what follows starts on a line of its own.
    void interrupt();
    // The same from a signal handler, which may interrupt the count itself:
    // no lock, no join; the count writes nothing more.
    void end_from_signal();

  private:
    void count();
    void end(const char *ending, size_t length);

    int fd_;
    bool enabled_;
    std::mutex control_;  // start() against stop() and interrupt()
    std::mutex mutex_;    // the count against done_
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> shown_{false};  // a count is on the line
    std::atomic<bool> cut_{false};    // end_from_signal() ended it
    std::thread thread_;
};

}  // namespace cli

#endif
