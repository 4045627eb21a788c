#include "poll_probe.h"

#include <dlfcn.h>
#include <poll.h>

#include <map>
#include <mutex>

namespace {

std::mutex calls_mutex;
std::map<int, int> &calls() {
    static std::map<int, int> counted;
    return counted;
}

}  // namespace

int poll_calls_on(int fd) {
    const std::lock_guard<std::mutex> lock(calls_mutex);
    return calls()[fd];
}

// Interposes the C library's poll for the whole test program (the library
// under test included): count the descriptors watched, then pass it on.
extern "C" int poll(pollfd *fds, nfds_t count, int timeout) {
    using real_fn = int (*)(pollfd *, nfds_t, int);
    static const auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "poll"));
    {
        const std::lock_guard<std::mutex> lock(calls_mutex);
        for (nfds_t i = 0; i < count; ++i) {
            ++calls()[fds[i].fd];
        }
    }
    return real(fds, count, timeout);
}
