#include "tcsetattr_probe.h"

#include <dlfcn.h>

#include <mutex>

namespace {

std::mutex calls_mutex;
std::vector<termios> &calls() {
    static std::vector<termios> recorded;
    return recorded;
}

}  // namespace

std::vector<termios> tcsetattr_calls() {
    std::lock_guard<std::mutex> lock(calls_mutex);
    return calls();
}

void forget_tcsetattr_calls() {
    std::lock_guard<std::mutex> lock(calls_mutex);
    calls().clear();
}

// Interposes the C library's tcsetattr for the whole test program (the
// library under test included): record the record, then pass the call on.
extern "C" int tcsetattr(int fd, int optional_actions, const termios *settings) {
    using real_fn = int (*)(int, int, const termios *);
    static const auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "tcsetattr"));
    {
        std::lock_guard<std::mutex> lock(calls_mutex);
        calls().push_back(*settings);
    }
    return real(fd, optional_actions, settings);
}
