/*
 * Counts the seconds of a wait on a terminal line, redrawn by a thread that start() creates and
 * end() joins. control_ keeps starting and ending apart, while mutex_ guards done_. The signal
 * path uses only cut_ and shown_.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace cli {

Progress::Progress(int fd, bool enabled) : fd_(fd), enabled_(enabled && isatty(fd) == 1) {}

Progress::~Progress() { stop(); }

void Progress::start() {
    const std::lock_guard<std::mutex> lock(control_);
    if (enabled_ && !thread_.joinable()) {
        thread_ = std::thread([this] { count(); });
    }
}

void Progress::stop() {
    static constexpr char kClear[] = "\r\033[K";
    end(kClear, sizeof kClear - 1);
}

void Progress::interrupt() { end("\n", 1); }

// Takes no lock, as the interrupted thread may hold it. Only the first call writes, and only if a
// count was drawn.
void Progress::end_from_signal() {
    if (!cut_.exchange(true) && shown_.load()) {
        (void)!write(fd_, "\n", 1);
    }
}

void Progress::end(const char *ending, size_t length) {
    const std::lock_guard<std::mutex> lock(control_);
    if (!thread_.joinable()) {
        return;
    }
    {
        // Under mutex_, so the counter cannot miss the wake between testing done_ and sleeping.
        const std::lock_guard<std::mutex> count_lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    (void)!write(fd_, ending, length);
}

void Progress::count() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (int seconds = 0; !done_; ++seconds) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "\rWaiting for the module... %d s", seconds);
        if (cut_.load()) {
            return;
        }
        (void)!write(fd_, line, static_cast<size_t>(n));
        shown_.store(true);
        wake_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; });
    }
}

}  // namespace cli
