// Descriptors owned by objects: one closes when its owner goes, so that a
// constructor that throws half way, or an early return, leaks nothing.
#ifndef ENROLINK_COMMON_DESCRIPTOR_H
#define ENROLINK_COMMON_DESCRIPTOR_H

#include <cstddef>
#include <string>

namespace common {

// Throws std::system_error for errno, saying what failed.
[[noreturn]] void throw_errno(const std::string &what);

// Writes every byte, going on after EINTR and short writes; false on the
// first other failure (errno tells it) or a write that takes nothing.
bool write_all(int fd, const void *bytes, size_t count);

// Owns one descriptor and closes it when it goes. Movable, not copyable.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1);
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

// A pseudo-terminal pair. One side (the master) is worked by the program
// that plays the device; hosts open the slave path. The pair keeps a slave
// descriptor of its own open, so the master never sees a hang-up while hosts
// open and close the port.
class Pty {
  public:
    Pty();

    int master() const { return master_.get(); }
    int held_slave() const { return held_slave_.get(); }
    const std::string &slave_path() const { return slave_path_; }
    // Bytes queued on the host's side, not yet read by it.
    int queued_for_host() const;
    // Waits until at least `count` bytes are queued for the host; false when
    // they are not there within timeout_ms.
    bool wait_queued_for_host(int count, int timeout_ms) const;
    // Closes the device's side: the host's line hangs up.
    void hang_up();

  private:
    UniqueFd master_;
    UniqueFd held_slave_;  // closed first: the master outlives every slave
    std::string slave_path_;
};

}  // namespace common

#endif
