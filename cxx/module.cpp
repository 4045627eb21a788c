#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/descriptor.h"
#include "cxx/call_log.h"
#include "cxx/failure.h"
#include "enrolink.h"
#include "enrolink.hpp"
#include "protocol/facts.h"

namespace enrolink {

struct Module::State {
    std::string device;
    common::UniqueFd lock;  // the device, under an exclusive flock(2)
    unsigned process = 0;   // the forks counted when it opened: whose Module it is
};

namespace {

// One holder at a time, in the order they asked: a thread that calls in a
// loop cannot keep a Module being opened (or another thread's call) waiting
// for ever, which std::mutex does not promise.
class TurnLock {
  public:
    void lock() {
        std::unique_lock<std::mutex> hold(mutex_);
        const uint64_t mine = next_++;
        turn_changed_.wait(hold, [&] { return serving_ == mine; });
    }
    void unlock() {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            ++serving_;
        }
        turn_changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable turn_changed_;
    uint64_t next_ = 0;     // the turn the next to ask gets
    uint64_t serving_ = 0;  // the turn that holds it
};

// The library's one port, shared by every Module of the process.
struct Port {
    // One call at a time. Made anew in a child made by fork(), where a
    // thread of the parent may have held it.
    std::unique_ptr<TurnLock> mutex = std::make_unique<TurnLock>();
    const Module::State *owner = nullptr;  // the Module whose port the library holds
    bool drain_due = false;                // a call failed: an answer may still be on its way
    bool reopen_due = false;               // the port itself failed: open the path again
    dev_t node_device = 0;                 // the node of the port held, to tell it from another
    ino_t node_inode = 0;
};

// Counts the children made by fork() this process descends from: a Module
// belongs to the process that opened it.
std::atomic<unsigned> forks{0};

// In a child made by fork(): the parent's port and Modules are the
// parent's; the child's calls start afresh (its own Module on the parent's
// port finds it busy: the parent holds the lock).
void forget_the_parents_port();

Port &the_port() {
    static Port port;
    static const bool watched = pthread_atfork(nullptr, nullptr, forget_the_parents_port) == 0;
    (void)watched;
    return port;
}

void forget_the_parents_port() {
    Port &port = the_port();
    (void)port.mutex.release();  // perhaps held by a thread that is not in this process
    port.mutex = std::make_unique<TurnLock>();
    port.owner = nullptr;
    port.drain_due = false;
    port.reopen_due = false;
    port.node_device = 0;
    port.node_inode = 0;
    forks.fetch_add(1);
    detail::forget_the_parents_call();
}

// A late answer still on its way would be read as the next command's own
// answer. So read and drop what arrives until the line has been quiet this
// long; a line that never goes quiet is given up on after 20 checks (6 s).
constexpr uint32_t kQuietMs = 300;
constexpr int kMostQuietChecks = 20;

void discard_until_quiet() {
    uart_clear();
    for (int check = 0; check < kMostQuietChecks; ++check) {
        uint8_t dropped[protocol::kReceiveBuffer];
        uint32_t count = sizeof dropped;
        if (uart_read(dropped, &count, kQuietMs) != 0 || count == 0) {
            return;
        }
    }
}

[[noreturn]] void port_failure(const std::string &words, const std::string &device, int error) {
    throw PortError(words, device, error);
}

// The path would not open, for the system's reason `error`.
[[noreturn]] void cannot_open(const std::string &device, int error) {
    std::string words = "cannot open " + device + ": " + std::strerror(error);
    if (error == EACCES || error == EPERM) {
        words += detail::kDialoutHint;
    }
    port_failure(words, device, error);
}

// Whether `fd` is open on the node `device` names.
bool same_node(int fd, const std::string &device) {
    struct stat held {};
    struct stat named {};
    return fd >= 0 && fstat(fd, &held) == 0 && stat(device.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Opens `device` and takes its lock, without setting the line up: the
// library's own open discards pending input, which must not happen to a port
// another program is in the middle of using.
common::UniqueFd lock_device(const std::string &device) {
    struct stat info {};
    if (stat(device.c_str(), &info) != 0) {
        cannot_open(device, errno);
    }
    if (!S_ISCHR(info.st_mode)) {
        port_failure(device + " is not a serial port", device, ENOTTY);
    }
    // Without O_NONBLOCK a port waiting for carrier would block the open.
    common::UniqueFd fd(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        cannot_open(device, errno);
    }
    if (isatty(fd.get()) != 1) {
        port_failure(device + " is not a serial port", device, ENOTTY);
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            port_failure(device + " is busy (another program is using it)", device, error);
        }
        port_failure("cannot lock " + device + ": " + std::strerror(error), device, error);
    }
    return fd;
}

// module_init on the state's device, its lines read for the exception.
void open_line(const Module::State &state) {
    ::set_log_level(detail::library_threshold());
    detail::CallLog log;
    const int result = module_init(state.device.c_str());
    const std::string text = log.finish();
    if (result != 0) {
        detail::throw_failure("opening " + state.device, state.device, text);
    }
}

// The words of a command's call: "the query for user 7".
std::string call_words(protocol::CommandId id, int user = -1) {
    std::string words = protocol::find_command(id)->call;
    const size_t at = words.find("{user}");
    if (at != std::string::npos) {
        words.replace(at, 6, std::to_string(user));
    }
    return words;
}

int byte_argument(int value, const char *what) {
    if (value < 0 || value > 255) {
        throw std::invalid_argument(std::string(what) + " is 0 to 255, not " +
                                    std::to_string(value));
    }
    return value;
}

User user_of(const module_user_info &record) {
    User user;
    user.id = UserId(record.id_high << 8 | record.id_low);
    std::memcpy(user.data.data(), record.user_data, user.data.size());
    user.attr = record.user_attr;
    return user;
}

}  // namespace

std::uint8_t checksum(const std::uint8_t *data, std::size_t size) noexcept {
    std::uint8_t check = 0;
    // The library's function takes 32-bit counts: longer runs in parts.
    for (std::size_t done = 0; done < size;) {
        const std::size_t part = std::min<std::size_t>(size - done, UINT32_MAX);
        check ^= module_checksum(data + done, static_cast<uint32_t>(part));
        done += part;
    }
    return check;
}

Module::Module(const std::string &device) : state_(std::make_unique<State>()) {
    if (device.find('\0') != std::string::npos) {
        throw std::invalid_argument("the device path holds a NUL character");
    }
    if (detail::in_log_handler()) {
        throw Error("a Module cannot be opened from the log handler");
    }
    state_->device = device;
    Port &port = the_port();
    const std::lock_guard<TurnLock> hold(*port.mutex);
    state_->process = forks.load();
    // This process may hold the port already: the new Module takes its lock.
    State *previous = const_cast<State *>(port.owner);  // NOLINT: ours, under the lock
    const bool taken_over = previous != nullptr && same_node(previous->lock.get(), device);
    state_->lock = taken_over ? std::move(previous->lock) : lock_device(device);
    try {
        open_line(*state_);
    } catch (...) {
        if (taken_over) {
            previous->lock =
                std::move(state_->lock);  // a Module that fails to open changes nothing
        }
        throw;
    }
    if (previous != nullptr) {
        previous->lock.reset();  // its port is this one's now
    }
    port.owner = state_.get();
    port.reopen_due = false;
    // A late answer on another port cannot reach this one.
    struct stat node {};
    (void)fstat(state_->lock.get(), &node);
    if (node.st_dev != port.node_device || node.st_ino != port.node_inode) {
        port.drain_due = false;
    }
    port.node_device = node.st_dev;
    port.node_inode = node.st_ino;
}

Module::~Module() {
    if (!state_) {
        return;
    }
    Port &port = the_port();
    const std::lock_guard<TurnLock> hold(*port.mutex);
    if (port.owner == state_.get()) {
        port.owner = nullptr;
    }
}

Module::Module(Module &&other) noexcept = default;

Module &Module::operator=(Module &&other) noexcept {
    if (this != &other) {
        Module gone(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

const std::string &Module::device() const {
    static const std::string none;
    return state_ ? state_->device : none;
}

namespace {

// Takes the port's lock for a call of `state`'s Module, after doing what the
// last failure left to do: opening the path again, discarding what a late
// answer left.
std::unique_lock<TurnLock> ready(Module::State *state) {
    if (state == nullptr) {
        throw Error("this Module was moved from");
    }
    if (detail::in_log_handler()) {
        throw Error("a Module call from the log handler would wait for the call that runs it");
    }
    if (state->process != forks.load()) {
        throw Error("the Module for " + state->device +
                    " was opened by the parent of this process (before fork()): parent and child "
                    "would talk over the one port at once; open a Module of its own here");
    }
    Port &port = the_port();
    std::unique_lock<TurnLock> hold(*port.mutex);
    if (port.owner != state) {
        throw Error("the port of the Module for " + state->device + " was taken over" +
                    (port.owner != nullptr ? " by the Module for " + port.owner->device : ""));
    }
    if (port.reopen_due) {
        state->lock.reset();
        state->lock = lock_device(state->device);
        open_line(*state);
        port.reopen_due = false;
    }
    ::set_log_level(detail::library_threshold());
    if (port.drain_due) {
        detail::CallLog log;
        discard_until_quiet();
        (void)log.finish();
        port.drain_due = false;
    }
    return hold;
}

// Runs the library's call of `command` for `state`'s Module: its
// non-negative result, or the exception for its failure. `user` fills in
// the call's words where they name one.
template <typename Call>
int run(Module::State *state, protocol::CommandId command, Call call, int user = -1) {
    const std::unique_lock<TurnLock> hold = ready(state);
    Port &port = the_port();
    detail::CallLog log;
    const int result = call();
    const std::string text = log.finish();
    if (result >= 0) {
        return result;
    }
    // What the failure may have left on the line: the rest of a bad frame, or
    // a late answer. A refusal is a whole reply to this very command, and so
    // is a state from the status reply; a notice of state answering an
    // enrolment may still be followed by the reply.
    port.drain_due = true;
    try {
        detail::throw_failure(call_words(command, user), state->device, text);
    } catch (const ModuleRefused &) {
        port.drain_due = false;
        throw;
    } catch (const NotReady &) {
        port.drain_due = protocol::find_command(command)->accepts_notice;
        throw;
    } catch (const PortError &) {
        port.reopen_due = true;  // an unplugged adapter: its node is gone or new
        throw;
    }
}

}  // namespace

void Module::drain() {
    const std::unique_lock<TurnLock> hold = ready(state_.get());
    detail::CallLog log;
    discard_until_quiet();
    (void)log.finish();
}

void Module::status() { run(state_.get(), protocol::kStatus, module_getStatus); }

void Module::reset() { run(state_.get(), protocol::kReset, module_reset); }

std::array<std::uint8_t, kVersionSize> Module::version() {
    std::array<std::uint8_t, kVersionSize> bytes{};
    run(state_.get(), protocol::kVersion, [&bytes] { return module_getVersion(bytes.data()); });
    return bytes;
}

std::string Module::version_text() {
    const std::array<std::uint8_t, kVersionSize> bytes = version();
    std::size_t length = 0;
    while (length < bytes.size() && bytes[length] != 0) {
        ++length;
    }
    return std::string(reinterpret_cast<const char *>(bytes.data()), length);
}

UserId Module::enroll(std::string_view name, int attr, int param1, int param2) {
    return enroll(std::vector<std::uint8_t>(name.begin(), name.end()), attr, param1, param2);
}

UserId Module::enroll(const std::vector<std::uint8_t> &data, int attr, int param1, int param2) {
    if (data.size() > kUserDataSize) {
        throw std::invalid_argument("the user data holds at most 32 bytes, not " +
                                    std::to_string(data.size()));
    }
    module_enroll_data request{};
    request.enroll_attr = static_cast<uint8_t>(byte_argument(attr, "attr"));
    request.enroll_param1 = static_cast<uint8_t>(byte_argument(param1, "param1"));
    request.enroll_param2 = static_cast<uint8_t>(byte_argument(param2, "param2"));
    std::memcpy(request.user_data, data.data(), data.size());
    return UserId(
        run(state_.get(), protocol::kEnroll, [&request] { return module_enrollSingle(request); }));
}

User Module::verify() {
    module_user_info record{};
    run(state_.get(), protocol::kVerify, [&record] { return module_verify(&record); });
    return user_of(record);
}

std::vector<UserId> Module::user_ids() {
    uint8_t list[protocol::kUserListSize] = {};
    const int count =
        run(state_.get(), protocol::kUserIds, [&list] { return module_getAllUserId(list); });
    std::vector<UserId> ids;
    ids.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        ids.emplace_back(list[1 + 2 * i] << 8 | list[2 + 2 * i]);
    }
    return ids;
}

User Module::user(UserId id) {
    module_user_info record{};
    record.id_high = static_cast<uint8_t>(id.value() >> 8);
    record.id_low = static_cast<uint8_t>(id.value());
    run(
        state_.get(), protocol::kUser, [&record] { return module_getUserInfo(&record); },
        id.value());
    return user_of(record);
}

void Module::remove_user(UserId id) {
    run(
        state_.get(), protocol::kDelete, [id] { return module_deleteUser(id.value()); },
        id.value());
}

void Module::remove_all_users() { run(state_.get(), protocol::kDeleteAll, module_deleteAll); }

}  // namespace enrolink
