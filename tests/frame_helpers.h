// Small helpers the C and C++ interface tests share: timing a call, a child
// process's report, and spoiling a frame the virtual module would send.
#ifndef ENROLINK_TESTS_FRAME_HELPERS_H
#define ENROLINK_TESTS_FRAME_HELPERS_H

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "sim/virtual_module.h"

// Milliseconds taken by a call.
template <typename F>
long elapsed_ms(F &&call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// Milliseconds since it was made.
class Stopwatch {
  public:
    long ms() const {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start_)
                                     .count());
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// What a child made by fork() said: it runs `child` and writes what that
// returns to a pipe, which this process reads to its end.
struct ChildSaid {
    pid_t pid = -1;
    std::string text;
};

inline ChildSaid run_in_child(const std::function<std::string()> &child) {
    ChildSaid said;
    int ends[2] = {-1, -1};
    if (pipe(ends) != 0) {
        return said;
    }
    said.pid = fork();
    if (said.pid == 0) {
        (void)close(ends[0]);
        const std::string text = child();
        (void)!write(ends[1], text.data(), text.size());
        _exit(0);
    }
    (void)close(ends[1]);
    char chunk[512];
    for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;) {
        said.text.append(chunk, static_cast<size_t>(got));
    }
    (void)close(ends[0]);
    int status = 0;
    if (said.pid > 0 && waitpid(said.pid, &status, 0) != said.pid) {
        said.pid = -1;
    }
    return said;
}

// The frame with its check byte spoilt.
inline vmod::Bytes with_wrong_check_byte(vmod::Bytes frame) {
    frame.back() ^= 0x01;
    return frame;
}

#endif
