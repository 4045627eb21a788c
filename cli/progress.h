// "Waiting for the module... N s" on a terminal while a long call runs.
#ifndef ENROLINK_CLI_PROGRESS_H
#define ENROLINK_CLI_PROGRESS_H

#include <condition_variable>
#include <mutex>
#include <thread>

namespace cli {

// Counts the seconds on `fd` from construction until destruction, then
// clears the line. Does nothing unless enabled and `fd` is a terminal.
class Progress {
  public:
    Progress(int fd, bool enabled);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

  private:
    void run();

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace cli

#endif
