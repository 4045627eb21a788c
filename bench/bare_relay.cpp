// The floor a line sniffer is measured against: the least a relay between a
// host program and its module can do. It opens DEVICE raw, makes LINK a
// link to a new pseudo-terminal for the host, and copies bytes both ways as
// they come, decoding and printing nothing. Ends on SIGINT or SIGTERM.
//
// Usage: enrolink_bare_relay DEVICE LINK
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/descriptor.h"

namespace {

volatile sig_atomic_t stopping = 0;

void stop(int /*signal*/) { stopping = 1; }

void make_raw(int fd) {
    termios raw{};
    if (tcgetattr(fd, &raw) == 0) {
        cfmakeraw(&raw);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        (void)tcsetattr(fd, TCSANOW, &raw);
    }
}

// All of `count` bytes to `fd`, or false.
bool write_all(int fd, const char *data, ssize_t count) {
    while (count > 0) {
        const ssize_t written = write(fd, data, static_cast<size_t>(count));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        count -= written;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        (void)std::fprintf(stderr, "usage: %s DEVICE LINK\n", argv[0]);
        return 2;
    }
    const common::UniqueFd device(open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC));
    const common::UniqueFd host(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (device.get() < 0 || host.get() < 0 || grantpt(host.get()) != 0 ||
        unlockpt(host.get()) != 0) {
        std::perror("enrolink_bare_relay");
        return 1;
    }
    const char *host_path = ptsname(host.get());
    // Held open, so that the host's side does not hang up between its opens.
    const common::UniqueFd held(open(host_path, O_RDWR | O_NOCTTY | O_CLOEXEC));
    make_raw(device.get());
    make_raw(held.get());
    if (symlink(host_path, argv[2]) != 0) {
        std::perror("symlink");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    pollfd fds[] = {{host.get(), POLLIN, 0}, {device.get(), POLLIN, 0}};
    char buffer[65536];
    while (stopping == 0) {
        if (poll(fds, 2, -1) < 0) {
            continue;  // EINTR: stopping is checked again
        }
        for (int side = 0; side < 2; ++side) {
            if ((fds[side].revents & POLLIN) == 0) {
                continue;
            }
            const ssize_t got = read(fds[side].fd, buffer, sizeof buffer);
            if (got > 0 && !write_all(fds[1 - side].fd, buffer, got)) {
                stopping = 1;
            }
        }
    }
    (void)unlink(argv[2]);
    return 0;
}
