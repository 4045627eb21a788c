#include "progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace cli {

Progress::Progress(int fd, bool enabled) : fd_(fd) {
    if (enabled && isatty(fd) == 1) {
        thread_ = std::thread([this] { run(); });
    }
}

Progress::~Progress() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    const char clear[] = "\r\033[K";
    (void)!write(fd_, clear, sizeof clear - 1);
}

void Progress::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (int seconds = 0; !done_; ++seconds) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "\rWaiting for the module... %d s", seconds);
        (void)!write(fd_, line, static_cast<size_t>(n));
        wake_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; });
    }
}

}  // namespace cli
