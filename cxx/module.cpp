/*
 * Carries the public calls of Module to a serial session and turns a negative result into an
 * exception. The command methods check a given budget and hand over to one helper per command,
 * which checks its other arguments, prepares the buffers and goes through run(). There the
 * Module's lock is taken, ready() clears up what an earlier failure left, the session call is
 * made, and a failure is noted for the next call. The shared State has two locks, so that cancel()
 * can reach a call whose thread holds the other one.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "cxx/call_log.h"
#include "cxx/failure.h"
#include "enrolink.hpp"
#include "enrolink_session.h"
#include "protocol/facts.h"
#include "session/late_answers.h"

namespace enrolink {

namespace {

// Closes the session on every way out: a reset, the State's destruction, or an exception.
// unique_ptr does not call its deleter for null, so no check is needed here.
struct SessionCloser {
    void operator()(enrolink_session *session) const noexcept { enrolink_session_close(session); }
};
using Session = std::unique_ptr<enrolink_session, SessionCloser>;

}  // namespace

// Lives on the heap behind Module's pointer, so moving a Module leaves the mutexes and the session
// where they are. `mutex` guards the session and the two due flags, `cancel_mutex` the two cancel
// flags. run() takes `cancel_mutex` while it holds `mutex`; cancel() takes only `cancel_mutex`, so
// the two cannot deadlock.
struct Module::State {
    std::string device;
    pid_t opener = getpid();  // whose Module it is
    std::mutex mutex;         // one call at a time
    Session session;          // null once closed
    bool drain_due = false;   // a call failed: an answer may still be on its way
    // Stays set when the reopening fails too, so later calls keep trying the path until one
    // succeeds or close() clears it.
    bool reopen_due = false;  // the port itself failed: open the path again
    // cancel() reaches the session only while a call is in progress.
    std::mutex cancel_mutex;
    bool in_call = false;
    bool cancel_sent = false;  // cancel() reached the session during this call
};

namespace {

using late_answers::discard_until_quiet;
using late_answers::may_leave_bytes;

// Opens and locks `device`: its session, or the exception that says why not.
Session open_session(const std::string &device) {
    detail::CallLog log;
    enrolink_failure failure{};
    Session session(enrolink_session_open(device.c_str(), detail::CallLog::sink, &log, &failure));
    std::vector<std::string> lines = log.finish();
    if (!session) {
        detail::throw_failure("opening " + device, device, failure, std::move(lines));
    }
    return session;
}

// The words of a command's call: "the query for user 7".
std::string call_words(protocol::CommandId id, int user = -1) {
    std::string words = protocol::find_command(id)->call;
    // Only words that hold the placeholder get the id, so the default -1 does not show for a
    // command that names no user. The 6 below is the length of "{user}".
    const size_t at = words.find("{user}");
    if (at != std::string::npos) {
        words.replace(at, 6, std::to_string(user));
    }
    return words;
}

// Checks the value while it is still an int: cast first, 256 would become 0 and be sent as if it
// had been asked for.
int byte_argument(int value, const char *what) {
    if (value < 0 || value > 255) {
        throw std::invalid_argument(std::string(what) + " is 0 to 255, not " +
                                    std::to_string(value));
    }
    return value;
}

// A call's budget for the session, checked before anything is sent.
uint32_t budget_ms(Budget budget) {
    // Zero is refused because the session calls take 0 as "the command's own budget". The upper
    // bound keeps the cast below exact: 4294967296 ms would otherwise turn into 0.
    if (budget.count() <= 0 || budget.count() > std::numeric_limits<uint32_t>::max()) {
        throw std::invalid_argument("a budget is 1 ms to " +
                                    std::to_string(std::numeric_limits<uint32_t>::max()) +
                                    " ms, not " + std::to_string(budget.count()) + " ms");
    }
    return static_cast<uint32_t>(budget.count());
}

User user_of(const module_user_info &record) {
    User user;
    // The high byte comes first: 1 and 44 give 1 << 8 | 44 = 300.
    user.id = UserId(record.id_high << 8 | record.id_low);
    std::memcpy(user.data.data(), record.user_data, user.data.size());
    user.attr = record.user_attr;
    return user;
}

// Whether the Module may be used here and now; throws Error when not.
void check_usable(const Module::State *state) {
    if (state == nullptr) {
        throw Error("this Module was moved from");
    }
    // The handler runs on the thread whose call is in progress. That thread may hold the Module's
    // mutex, which is not recursive, so locking it again would never return. The test is not tied
    // to one Module: calls on other Modules are refused as well.
    if (detail::in_log_handler()) {
        throw Error("a Module call from the log handler would wait for the call that runs it");
    }
    // Must be tested before the mutex is locked: the child has a copy of it as it stood at fork(),
    // perhaps held by a thread that does not exist in the child.
    if (state->opener != getpid()) {
        throw Error("the Module for " + state->device +
                    " was opened by the parent of this process (before fork()): parent and child "
                    "would talk over the one port at once; open a Module of its own here");
    }
}

// Under the Module's lock: does what the last failure left to do (opening
// the path again, discarding what a late answer left), and gives the session.
enrolink_session *ready(Module::State *state) {
    if (state->reopen_due) {
        // The old session goes first, since its exclusive lock on the port could make the new
        // opening fail as busy. If open_session() throws, the session stays null and reopen_due
        // stays set, so the next call tries again.
        state->session.reset();
        state->session = open_session(state->device);
        state->reopen_due = false;
    }
    // Null here means close() was called, because a failed reopening has already thrown above.
    if (!state->session) {
        throw Error("the Module for " + state->device + " was closed");
    }
    if (state->drain_due) {
        // The drain has a log of its own, finished and dropped, so its lines do not end up in the
        // exception of the call that follows.
        detail::CallLog log(state->session.get());
        discard_until_quiet(state->session.get());
        (void)log.finish();
        state->drain_due = false;
    }
    return state->session.get();
}

// Runs `call` on the session of `state`'s Module for `command`: its
// non-negative result, or the exception for its failure. `user` fills in
// the call's words where they name one.
template <typename Call>
int run(Module::State *state, protocol::CommandId command, Call call, int user = -1) {
    check_usable(state);
    // Held until the result is returned or the exception thrown. close() therefore cannot free the
    // session during the call, and no other call can replace the last failure before it is read.
    const std::lock_guard<std::mutex> hold(state->mutex);
    enrolink_session *session = ready(state);
    detail::CallLog log(session);
    {
        // Set only after ready(), so a cancel() that comes while this call waits for its turn,
        // reopens the port or drains the line has no effect.
        const std::lock_guard<std::mutex> cancel(state->cancel_mutex);
        state->in_call = true;
        state->cancel_sent = false;
    }
    const int result = call(session);
    {
        // After this lock a cancel() has either reached the session already, and is withdrawn
        // below, or finds in_call false and does nothing.
        const std::lock_guard<std::mutex> cancel(state->cancel_mutex);
        state->in_call = false;
        // A cancel that came as the call ended is not the next call's.
        if (state->cancel_sent) {
            enrolink_session_withdraw_cancel(session);
        }
    }
    std::vector<std::string> lines = log.finish();
    if (result >= 0) {
        return result;
    }
    // Copied out, and both flags set, before throw_failure(), which does not return. ready() acts
    // on the flags in the next call.
    const enrolink_failure failure = *enrolink_session_last_failure(session);
    state->drain_due = may_leave_bytes(failure, command);
    // An unplugged adapter: its node is gone, or a new one.
    state->reopen_due = failure.kind == ENROLINK_KIND_PORT;
    detail::throw_failure(call_words(command, user), state->device, failure, std::move(lines));
}

}  // namespace

// For example, 0x10 and 0x22 give 0x32. With size 0 the pointer is not read.
std::uint8_t checksum(const std::uint8_t *data, std::size_t size) noexcept {
    std::uint8_t check = 0;
    for (std::size_t i = 0; i < size; ++i) {
        check ^= data[i];
    }
    return check;
}

Module::Module(const std::string &device) : state_(std::make_unique<State>()) {
    // The path is passed on as a C string, which would end at the NUL and so name another file.
    if (device.find('\0') != std::string::npos) {
        throw std::invalid_argument("the device path holds a NUL character");
    }
    if (detail::in_log_handler()) {
        throw Error("a Module cannot be opened from the log handler");
    }
    state_->device = device;
    state_->session = open_session(device);
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares it. No lock is taken, so no other thread may still be using the Module.
Module::~Module() = default;

// Leaves `other` with a null state_: its commands then throw Error, while close() and cancel()
// return at once.
Module::Module(Module &&other) noexcept = default;

// Destroys the State this Module held before, which closes its port.
Module &Module::operator=(Module &&other) noexcept = default;

// The reference points into the State and lasts only as long as it does. A Module that was moved
// from gives an empty string.
const std::string &Module::device() const {
    static const std::string none;
    return state_ ? state_->device : none;
}

void Module::cancel() noexcept {
    if (!state_) {
        return;
    }
    // Does not take `mutex`, which the call to be cancelled holds until it ends. While this lock
    // is held, run() cannot leave its in_call section, so the session stays open.
    const std::lock_guard<std::mutex> hold(state_->cancel_mutex);
    if (state_->in_call) {  // the call holds the session open
        enrolink_session_cancel(state_->session.get());
        state_->cancel_sent = true;
    }
}

void Module::close() {
    if (!state_) {
        return;
    }
    // Waits for a call in progress to end; it does not cancel it.
    const std::lock_guard<std::mutex> hold(state_->mutex);
    state_->session.reset();
    // Left set, it would make the next call open the path again instead of reporting a closed
    // Module.
    state_->reopen_due = false;
}

void Module::drain() {
    check_usable(state_.get());
    const std::lock_guard<std::mutex> hold(state_->mutex);
    // Does not go through run(), so in_call stays false and cancel() does not end a drain.
    enrolink_session *session = ready(state_.get());
    detail::CallLog log(session);
    discard_until_quiet(session);
    (void)log.finish();
}

namespace {

// The calls, with a budget for the session (0: the command's own).

void status_call(Module::State *state, uint32_t ms) {
    run(state, protocol::kStatus,
        [ms](enrolink_session *s) { return enrolink_session_status(s, ms); });
}

void reset_call(Module::State *state, uint32_t ms) {
    run(state, protocol::kReset,
        [ms](enrolink_session *s) { return enrolink_session_reset(s, ms); });
}

std::array<std::uint8_t, kVersionSize> version_call(Module::State *state, uint32_t ms) {
    std::array<std::uint8_t, kVersionSize> bytes{};
    run(state, protocol::kVersion,
        [&](enrolink_session *s) { return enrolink_session_version(s, bytes.data(), ms); });
    return bytes;
}

// Without a NUL all 32 bytes are taken, so the length never runs past the array.
std::string text_of(const std::array<std::uint8_t, kVersionSize> &bytes) {
    std::size_t length = 0;
    while (length < bytes.size() && bytes[length] != 0) {
        ++length;
    }
    return std::string(reinterpret_cast<const char *>(bytes.data()), length);
}

UserId enroll_call(Module::State *state, const std::vector<std::uint8_t> &data, int attr,
                   int param1, int param2, uint32_t ms) {
    if (data.size() > kUserDataSize) {
        throw std::invalid_argument("the user data holds at most 32 bytes, not " +
                                    std::to_string(data.size()));
    }
    // Zeroed first, which pads short data: "alice" fills 5 bytes and leaves 27 zeros. The
    // arguments are checked before run(), so a bad one throws with nothing sent.
    module_enroll_data request{};
    request.enroll_attr = static_cast<uint8_t>(byte_argument(attr, "attr"));
    request.enroll_param1 = static_cast<uint8_t>(byte_argument(param1, "param1"));
    request.enroll_param2 = static_cast<uint8_t>(byte_argument(param2, "param2"));
    std::memcpy(request.user_data, data.data(), data.size());
    // The non-negative result is the new user's id.
    return UserId(run(state, protocol::kEnroll, [&](enrolink_session *s) {
        return enrolink_session_enroll(s, &request, ms);
    }));
}

// Copies bytes, not characters, so the limit of 32 counts each byte of a multi-byte character, and
// a NUL inside the name is kept.
std::vector<std::uint8_t> bytes_of(std::string_view name) {
    return std::vector<std::uint8_t>(name.begin(), name.end());
}

User verify_call(Module::State *state, uint32_t ms) {
    module_user_info record{};
    run(state, protocol::kVerify,
        [&](enrolink_session *s) { return enrolink_session_verify(s, &record, ms); });
    return user_of(record);
}

std::vector<UserId> user_ids_call(Module::State *state, uint32_t ms) {
    uint8_t list[protocol::kUserListSize] = {};
    const int count = run(state, protocol::kUserIds, [&](enrolink_session *s) {
        return enrolink_session_user_ids(s, list, ms);
    });
    std::vector<UserId> ids;
    ids.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Entry i lies at bytes 1 + 2i and 2 + 2i, high byte first; byte 0 is not part of an id.
        // For i = 1, bytes 3 and 4 holding 1 and 2 give 258.
        ids.emplace_back(list[1 + 2 * i] << 8 | list[2 + 2 * i]);
    }
    return ids;
}

User user_call(Module::State *state, UserId id, uint32_t ms) {
    module_user_info record{};
    // The record carries the id in and the answer out. Id 300 is split into 1 and 44.
    record.id_high = static_cast<uint8_t>(id.value() >> 8);
    record.id_low = static_cast<uint8_t>(id.value());
    run(
        state, protocol::kUser,
        [&](enrolink_session *s) { return enrolink_session_user(s, &record, ms); }, id.value());
    return user_of(record);
}

void remove_user_call(Module::State *state, UserId id, uint32_t ms) {
    run(
        state, protocol::kDelete,
        [&](enrolink_session *s) { return enrolink_session_delete_user(s, id.value(), ms); },
        id.value());
}

void remove_all_call(Module::State *state, uint32_t ms) {
    run(state, protocol::kDeleteAll,
        [ms](enrolink_session *s) { return enrolink_session_delete_all(s, ms); });
}

// The first user id a request carries, for the call's words; -1 for none.
int user_asked(const protocol::Command &row, const std::vector<std::uint8_t> &request) {
    size_t at = 0;
    for (const protocol::Field &field : row.request) {
        if (field.type == protocol::FieldType::kUserId) {
            return request[at] << 8 | request[at + 1];
        }
        at += protocol::field_size(field);
    }
    return -1;
}

std::vector<std::uint8_t> command_call(Module::State *state, std::string_view name,
                                       const std::vector<std::uint8_t> &request, uint32_t ms) {
    const protocol::Command *row = protocol::find_command_named(name);
    if (row == nullptr) {
        throw std::invalid_argument("the protocol has no command " + std::string(name));
    }
    if (request.size() != row->request_size) {
        throw std::invalid_argument(std::string(name) + "'s request is " +
                                    std::to_string(row->request_size) + " bytes, not " +
                                    std::to_string(request.size()));
    }
    std::vector<std::uint8_t> reply(ENROLINK_SESSION_REPLY_SIZE);
    uint32_t size = 0;
    run(
        state, row->id,
        [&](enrolink_session *s) {
            return enrolink_session_command(s, row->id, request.data(),
                                            static_cast<uint32_t>(request.size()), reply.data(),
                                            &size, ms);
        },
        user_asked(*row, request));
    // The session reports how many bytes it wrote; the rest of the buffer is cut off. After a
    // failure run() has thrown and this is not reached.
    reply.resize(size);
    return reply;
}

}  // namespace

std::vector<std::uint8_t> Module::command(std::string_view name,
                                          const std::vector<std::uint8_t> &request) {
    return command_call(state_.get(), name, request, 0);
}
std::vector<std::uint8_t> Module::command(std::string_view name,
                                          const std::vector<std::uint8_t> &request, Budget budget) {
    return command_call(state_.get(), name, request, budget_ms(budget));
}

void Module::status() { status_call(state_.get(), 0); }
// budget_ms() runs before the helper, so a bad budget throws std::invalid_argument even on a
// Module that was moved from or closed.
void Module::status(Budget budget) { status_call(state_.get(), budget_ms(budget)); }

void Module::reset() { reset_call(state_.get(), 0); }
void Module::reset(Budget budget) { reset_call(state_.get(), budget_ms(budget)); }

std::array<std::uint8_t, kVersionSize> Module::version() { return version_call(state_.get(), 0); }
std::array<std::uint8_t, kVersionSize> Module::version(Budget budget) {
    return version_call(state_.get(), budget_ms(budget));
}

std::string Module::version_text() { return text_of(version()); }
std::string Module::version_text(Budget budget) { return text_of(version(budget)); }

UserId Module::enroll(std::string_view name, int attr, int param1, int param2) {
    return enroll_call(state_.get(), bytes_of(name), attr, param1, param2, 0);
}
UserId Module::enroll(std::string_view name, int attr, int param1, int param2, Budget budget) {
    return enroll_call(state_.get(), bytes_of(name), attr, param1, param2, budget_ms(budget));
}
UserId Module::enroll(const std::vector<std::uint8_t> &data, int attr, int param1, int param2) {
    return enroll_call(state_.get(), data, attr, param1, param2, 0);
}
UserId Module::enroll(const std::vector<std::uint8_t> &data, int attr, int param1, int param2,
                      Budget budget) {
    return enroll_call(state_.get(), data, attr, param1, param2, budget_ms(budget));
}

User Module::verify() { return verify_call(state_.get(), 0); }
User Module::verify(Budget budget) { return verify_call(state_.get(), budget_ms(budget)); }

std::vector<UserId> Module::user_ids() { return user_ids_call(state_.get(), 0); }
std::vector<UserId> Module::user_ids(Budget budget) {
    return user_ids_call(state_.get(), budget_ms(budget));
}

User Module::user(UserId id) { return user_call(state_.get(), id, 0); }
User Module::user(UserId id, Budget budget) {
    return user_call(state_.get(), id, budget_ms(budget));
}

// The range is checked when the argument becomes a UserId: remove_user(70000) throws before this
// body is entered.
void Module::remove_user(UserId id) { remove_user_call(state_.get(), id, 0); }
void Module::remove_user(UserId id, Budget budget) {
    remove_user_call(state_.get(), id, budget_ms(budget));
}

void Module::remove_all_users() { remove_all_call(state_.get(), 0); }
void Module::remove_all_users(Budget budget) { remove_all_call(state_.get(), budget_ms(budget)); }

}  // namespace enrolink
