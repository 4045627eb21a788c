// enrolink for C++: the module on its serial port as an object, with
// failures as exceptions that say why.
//
//   enrolink::Module module{"/dev/ttyUSB0"};
//   module.status();
//   const enrolink::UserId id = module.enroll("alice");
//   const enrolink::User user = module.verify();
//
// Opening
//   A Module opens its port at 115200 baud 8N1 and holds an exclusive,
//   non-blocking flock(2) on the file it opened for as long as it is open,
//   the same lock the enrolink tool and the Python package take: a second
//   Module or program on the same port, under any path (a link in
//   /dev/serial/by-id/ too), gets a PortError saying the port is busy, at
//   once. A program that opens the port without the lock (a plain C host of
//   the C library) is not kept out.
//
// Many modules, one call at a time each
//   Each Module has a session of its own (libenrolink-session): any number of
//   Modules on different ports work in one process, each from its own thread
//   at the same time. One Module serves one call at a time, through a mutex of
//   its own: calls of several threads on one Module wait for each other. In a
//   child made by fork() the parent's Modules throw enrolink::Error: the
//   child opens its own.
//
// Failures
//   Every failure of the module, the line or the port is an enrolink::Error,
//   one subclass per failure kind (the kinds the tool's --json and the Python
//   package report). Arguments the module could not take (a name over 32
//   bytes, a user id over 65535, an attribute over 255) throw
//   std::invalid_argument before anything is sent. Error::sent() says
//   whether the whole request had been written: when it had and no whole
//   answer came (no answer, a bad frame, the port failing, a cancel), the
//   module may have carried the call out, and what() ends by saying so.
//
// Recovery
//   After a failed call the next call first discards what the port holds and
//   whatever arrives until the line has been quiet for 300 ms, so a late
//   answer is never taken for a later call's. After the port itself failed
//   (an unplugged adapter) the next call opens the device path again: it
//   fails at once while the device is gone and works once it is back. The
//   first call to meet a silent module still waits out its command's budget.
//
// Budgets and cancelling
//   Every call also takes a Budget, which bounds each of the answer's three
//   read stages instead of the command's own budget (a call may take up to
//   three times as long). cancel(), from another thread, ends the call in
//   progress at its next 10 ms step with Cancelled.
//
// The library's messages
//   The session's lines for each call are handed to the log handler (by
//   default they are written to standard error as the C library would write
//   them), and a failed call's lines to its exception.
//
// Compiles as C++17 and C++20.
#ifndef ENROLINK_HPP
#define ENROLINK_HPP

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__GNUC__)
#define ENROLINKXX_API __attribute__((visibility("default")))
#else
#define ENROLINKXX_API
#endif

namespace enrolink {

// Bytes of user data in an enrolment and a user's record.
inline constexpr std::size_t kUserDataSize = 32;
// Bytes of the module's version.
inline constexpr std::size_t kVersionSize = 32;
// The highest user id.
inline constexpr std::uint16_t kMaxUserId = 65535;

// A user's id on the module, 0 to 65535. Made from any integer; one out of
// range throws std::invalid_argument, so that nothing is ever truncated.
class UserId {
  public:
    constexpr UserId() = default;
    template <typename Integer, typename = std::enable_if_t<std::is_integral_v<Integer> &&
                                                            !std::is_same_v<Integer, bool>>>
    constexpr UserId(Integer value) : value_(checked(value)) {}  // NOLINT: converts on purpose

    constexpr std::uint16_t value() const noexcept { return value_; }

    friend constexpr bool operator==(UserId a, UserId b) noexcept { return a.value_ == b.value_; }
    friend constexpr bool operator!=(UserId a, UserId b) noexcept { return a.value_ != b.value_; }
    friend constexpr bool operator<(UserId a, UserId b) noexcept { return a.value_ < b.value_; }

  private:
    template <typename Integer>
    static constexpr std::uint16_t checked(Integer value) {
        bool fits = true;
        if constexpr (std::is_signed_v<Integer>) {
            fits = value >= 0 && static_cast<long long>(value) <= kMaxUserId;
        } else {
            fits = static_cast<unsigned long long>(value) <= kMaxUserId;
        }
        if (!fits) {
            throw std::invalid_argument("a user id is 0 to 65535, not " + std::to_string(value));
        }
        return static_cast<std::uint16_t>(value);
    }

    std::uint16_t value_ = 0;
};

// One stored user, as the module describes it.
struct User {
    UserId id;
    std::array<std::uint8_t, kUserDataSize> data{};  // as the module sent them
    std::uint8_t attr = 0;

    // The data up to its first NUL byte, as text.
    std::string name() const {
        std::size_t length = 0;
        while (length < data.size() && data[length] != 0) {
            ++length;
        }
        return std::string(reinterpret_cast<const char *>(data.data()), length);
    }
};

// How a call failed: the failure kinds the tool's --json and the Python
// package report, in the same order.
enum class Kind {
    port,          // the port could not be opened, set up, locked, written or read
    no_answer,     // nothing came back within the command's budget
    bad_frame,     // bytes came back, but not one whole, checked frame
    wrong_answer,  // a whole, checked frame, but not the answer the command needs
    module_error,  // the module answered with a non-zero error code
    not_ready,     // the module answered with a non-zero state
    usage,         // a call made wrongly: thrown as std::invalid_argument, not as Error
    interrupted,   // a wait ended by a signal (the tool's); never thrown here
    unknown,       // the library gave no reason this interface knows
    file,          // a file or stream of the tool could not be used (the tool's); never thrown here
    cancelled,     // Module::cancel() ended the call
    refused,       // a role of enrolinkd did not allow the call (its clients'); never thrown here
};

// The kind's name as --json and Python write it: "no-answer".
ENROLINKXX_API const char *kind_name(Kind kind) noexcept;

namespace detail {
struct ErrorAccess;  // the library's own: what a failed call adds to its exception
}  // namespace detail

// Any failure of the module, the line or the port. As itself, kind unknown:
// the library gave no reason this interface knows, or the Module cannot be
// used (moved from, closed, or used in a child after fork()).
class ENROLINKXX_API Error : public std::runtime_error {
  public:
    explicit Error(const std::string &what, std::vector<std::string> log = {}, int stage = 0);

    Kind kind() const noexcept { return kind_; }
    // Whether the call's whole request had been written before it failed;
    // false for an exception made by a program. Unless a whole answer came
    // (ModuleRefused, NotReady, WrongAnswer), the module may have carried it
    // out, and what() says so.
    bool sent() const noexcept;
    // The read stage the library's lines name: 1 the sync bytes, 2 the
    // header, 3 the data and check byte; 0 when they name none.
    int stage() const noexcept { return stage_; }
    // The library's own lines of the failed call, exactly as it wrote them,
    // without line ends and without its trace lines.
    const std::vector<std::string> &log() const noexcept { return *log_; }

  protected:
    Error(Kind kind, const std::string &what, std::vector<std::string> log, int stage);

  private:
    friend struct detail::ErrorAccess;

    Kind kind_;
    int stage_;
    // Copies of an exception never throw. Its owner also holds sent(): the
    // layout of this class is part of libenrolinkxx.so.1's interface.
    std::shared_ptr<const std::vector<std::string>> log_;
};

// The port would not open, set up or lock, or writing or reading it failed.
class ENROLINKXX_API PortError : public Error {
  public:
    PortError(const std::string &what, std::string device, int error_number,
              std::vector<std::string> log = {}, int stage = 0);

    const std::string &device() const noexcept { return *device_; }
    // The system's error number (EWOULDBLOCK: another program holds the
    // port; ENOTTY: not a serial port); 0 when none is known.
    int error_number() const noexcept { return error_number_; }

  private:
    std::shared_ptr<const std::string> device_;
    int error_number_;
};

// Nothing came back within the command's budget.
class ENROLINKXX_API NoAnswer : public Error {
  public:
    NoAnswer(const std::string &what, std::vector<std::string> log, int stage);
};

// Bytes came back, but not one whole, checked frame.
class ENROLINKXX_API BadFrame : public Error {
  public:
    BadFrame(const std::string &what, std::vector<std::string> log, int stage);
};

// A whole, checked frame that does not answer the call (a reply to another
// command, a notice, another user's record, too short or too long).
class ENROLINKXX_API WrongAnswer : public Error {
  public:
    WrongAnswer(const std::string &what, std::vector<std::string> log, int stage);
};

// The module refused the command with a non-zero error code.
class ENROLINKXX_API ModuleRefused : public Error {
  public:
    ModuleRefused(const std::string &what, std::vector<std::string> log, int stage, unsigned code);
    unsigned code() const noexcept { return code_; }

  private:
    unsigned code_;
};

// The module answered with a non-zero state: the status query's, or that of
// a notice answering an enrolment.
class ENROLINKXX_API NotReady : public Error {
  public:
    NotReady(const std::string &what, std::vector<std::string> log, int stage, unsigned state);
    unsigned state() const noexcept { return state_; }

  private:
    unsigned state_;
};

// Module::cancel() ended the call, at its next 10 ms step. sent() says
// whether its request had been written: then the module may still carry it
// out (a late answer is drained before the next call).
class ENROLINKXX_API Cancelled : public Error {
  public:
    Cancelled(const std::string &what, std::vector<std::string> log, bool sent);
    bool sent() const noexcept { return sent_; }

  private:
    bool sent_;
};

// The frame check byte: the XOR of the bytes (0 for none).
ENROLINKXX_API std::uint8_t checksum(const std::uint8_t *data, std::size_t size) noexcept;
inline std::uint8_t checksum(const std::vector<std::uint8_t> &data) noexcept {
    return checksum(data.data(), data.size());
}

// The level of a line handed to the log handler.
inline constexpr int kLogError = 2;  // failures
inline constexpr int kLogTrace = 4;  // command names and frame bytes

// Receives each line the library writes, without its line end, with its
// level (kLogError or kLogTrace). Runs on the calling thread while the call
// runs, one line at a time; a Module call made from it throws Error.
using LogHandler = std::function<void(int level, std::string_view line)>;

// Sets the handler of the library's lines; an empty one restores the
// default, which writes them to standard error exactly as the C library
// would. Process-wide.
ENROLINKXX_API void set_log_handler(LogHandler handler);

// Which lines reach the handler: 0 or 1 none, 2 (the default) failures, 4 or
// more also the traces of every command and frame byte. Exceptions carry
// their reasons whatever the level. Process-wide.
ENROLINKXX_API void set_log_level(unsigned level) noexcept;

// How long each of an answer's three read stages may wait, instead of the
// command's own budget: a call may take up to three times as long. At least
// 1 ms; the line is polled every 10 ms.
using Budget = std::chrono::milliseconds;

// The module on its serial port. Movable, not copyable; close() and the
// destructor close the port and release its lock.
class ENROLINKXX_API Module {
  public:
    // Opens and locks `device`; throws PortError when it cannot (busy,
    // missing, not a serial port, no permission).
    explicit Module(const std::string &device);
    ~Module();
    Module(Module &&other) noexcept;
    Module &operator=(Module &&other) noexcept;
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    // The device path it was opened with.
    const std::string &device() const;

    // Closes the port and releases its lock; later calls throw Error.
    void close();

    // Every call below also takes a Budget as its last argument (see above);
    // without one, each stage waits the command's own budget.

    // Queries the module's state; throws NotReady unless it is 0.
    void status();
    void status(Budget budget);
    // Resets the module.
    void reset();
    void reset(Budget budget);
    // The module's 32 version bytes, as they are.
    std::array<std::uint8_t, kVersionSize> version();
    std::array<std::uint8_t, kVersionSize> version(Budget budget);
    // The version bytes up to the first NUL, as text.
    std::string version_text();
    std::string version_text(Budget budget);
    // Enrols a user with up to 32 bytes of user data (zero padded) and the
    // attribute and parameters (0 to 255 each); the new user's id.
    UserId enroll(std::string_view name, int attr = 0, int param1 = 0, int param2 = 0);
    UserId enroll(std::string_view name, int attr, int param1, int param2, Budget budget);
    UserId enroll(const std::vector<std::uint8_t> &data, int attr = 0, int param1 = 0,
                  int param2 = 0);
    UserId enroll(const std::vector<std::uint8_t> &data, int attr, int param1, int param2,
                  Budget budget);
    // Verifies a user; the user the module recognised.
    User verify();
    User verify(Budget budget);
    // The ids of every stored user, in the module's order.
    std::vector<UserId> user_ids();
    std::vector<UserId> user_ids(Budget budget);
    // The stored record of one user.
    User user(UserId id);
    User user(UserId id, Budget budget);
    // Deletes one user.
    void remove_user(UserId id);
    void remove_user(UserId id, Budget budget);
    // Deletes every stored user.
    void remove_all_users();
    void remove_all_users(Budget budget);

    // Any command of the protocol's table (protocol.json) by its name
    // ("user_ids"), with its request and reply as the frames carry them, laid
    // out as the command's row describes its fields: `request` is the
    // request's data, of the row's request size, and the result the answer's
    // data after the command id and the error code. The commands above run as
    // they do there (the verification sends its own two bytes). A name the
    // table does not have, or a request of another size, throws
    // std::invalid_argument before anything is sent.
    std::vector<std::uint8_t> command(std::string_view name,
                                      const std::vector<std::uint8_t> &request = {});
    std::vector<std::uint8_t> command(std::string_view name,
                                      const std::vector<std::uint8_t> &request, Budget budget);

    // Discards what the port holds and whatever arrives until the line has
    // been quiet for 300 ms (at most 6 s on a line that never goes quiet).
    // Every call after a failed one does this first by itself.
    void drain();

    // From any thread: the call in progress on this Module, if there is one,
    // ends at its next 10 ms step by throwing Cancelled. A call still waiting
    // for its turn, and the calls after, are not affected.
    void cancel() noexcept;

    struct State;  // the implementation's

  private:
    std::unique_ptr<State> state_;
};

}  // namespace enrolink

#endif
