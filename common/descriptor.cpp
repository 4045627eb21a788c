/*
 * Wraps the system calls for descriptors and builds a pseudo-terminal pair whose slave side stays
 * open and raw.
 */
#include "common/descriptor.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace common {

void throw_errno(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// If 4 of 10 bytes are taken, the next call starts at the fifth with 6 to go. A false result can
// follow a partial write, also on a non-blocking descriptor that is full (EAGAIN).
bool write_all(int fd, const void *bytes, size_t count) {
    const auto *next = static_cast<const char *>(bytes);
    while (count != 0) {
        const ssize_t n = write(fd, next, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        next += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

Pty::Pty() {
    master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master() < 0) {
        throw_errno("posix_openpt");
    }
    // The slave cannot be opened until it is unlocked, so this precedes the open() below.
    if (grantpt(master()) != 0 || unlockpt(master()) != 0) {
        throw_errno("grantpt/unlockpt");
    }
    char name[128];
    if (ptsname_r(master(), name, sizeof name) != 0) {
        throw_errno("ptsname_r");
    }
    slave_path_ = name;
    held_slave_.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (held_slave() < 0) {
        throw_errno("open slave");
    }
    // Raw on both sides until the host sets its own line up.
    termios raw{};
    // Without raw mode the terminal would echo, translate or hold back bytes until a line end. A
    // failure here is not reported.
    if (tcgetattr(held_slave(), &raw) == 0) {
        cfmakeraw(&raw);
        (void)tcsetattr(held_slave(), TCSANOW, &raw);
    }
    const int flags = fcntl(master(), F_GETFL);
    (void)fcntl(master(), F_SETFL, flags | O_NONBLOCK);
}

int Pty::queued_for_host() const {
    int queued = 0;
    if (ioctl(held_slave(), FIONREAD, &queued) != 0) {
        return -1;
    }
    return queued;
}

// Polls about once a millisecond, so the wait can last somewhat longer than timeout_ms; with 0 it
// checks once. A failed query gives -1, which counts as too few bytes.
bool Pty::wait_queued_for_host(int count, int timeout_ms) const {
    for (int waited = 0; queued_for_host() < count; ++waited) {
        if (waited >= timeout_ms) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void Pty::hang_up() { master_.reset(); }

}  // namespace common
