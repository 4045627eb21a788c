// The session library: the core's sessions behind an opaque handle, for the
// layers above the C library. A copy of the core of its own is linked in.
#include "session.h"

#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "enrolink_session.h"
#include "module_api.h"

// Puts a C interface over the core's sessions: callers hold a pointer to this structure, and the
// core does the work on the port. A command call first passes ours(), which begins the call and
// checks the process, then runs a core function, and ends in finish(), which copies the core's
// record of the call into `failure` for enrolink_session_last_failure(). The single-purpose
// commands share these steps through command(); enrolink_session_command() takes them itself,
// because it must also check the request and choose between named_command() and the core's
// run_row(). Opening and closing manage the memory by hand, and the cancel functions only set a
// flag in the core.
struct enrolink_session {
    enrolink::core::session core;
    pid_t opener = 0;            // the process it belongs to
    enrolink_failure failure{};  // the last call's, as the caller sees it
};

namespace {

using enrolink::core::failure_message;
using enrolink::core::message;

// The two numbers are the opener and then the present process; ours() must pass them in that
// order, as int to suit %d.
constexpr message kUsedAfterFork =
    failure_message("enrolink_session: opened by process %d, used in process %d\n");
constexpr message kNoSuchCommand =
    failure_message("enrolink_session_command: no command 0x%x takes %u request bytes\n");

// The public header writes the size out as 1016, so a change of the protocol's limit stops the
// build here: 1016 + 2 must equal kMaxAnswerData.
static_assert(ENROLINK_SESSION_REPLY_SIZE == protocol::kMaxAnswerData - 2,
              "a reply holds an answer's data after the command id and the error code");

// The kinds of the header follow the protocol's table, one after NONE.
constexpr int kind_value(protocol::Kind kind) { return static_cast<int>(kind) + 1; }
// The cast in kind_value() relies on both enumerations having the same order: kPort is 0 and
// becomes 1, kRefused is 11 and becomes 12. The last condition, on the table's length, also
// catches a kind added at the table's end but not to the header.
static_assert(kind_value(protocol::Kind::kPort) == ENROLINK_KIND_PORT &&
                  kind_value(protocol::Kind::kNoAnswer) == ENROLINK_KIND_NO_ANSWER &&
                  kind_value(protocol::Kind::kBadFrame) == ENROLINK_KIND_BAD_FRAME &&
                  kind_value(protocol::Kind::kWrongAnswer) == ENROLINK_KIND_WRONG_ANSWER &&
                  kind_value(protocol::Kind::kModuleError) == ENROLINK_KIND_MODULE_ERROR &&
                  kind_value(protocol::Kind::kNotReady) == ENROLINK_KIND_NOT_READY &&
                  kind_value(protocol::Kind::kUsage) == ENROLINK_KIND_USAGE &&
                  kind_value(protocol::Kind::kInterrupted) == ENROLINK_KIND_INTERRUPTED &&
                  kind_value(protocol::Kind::kUnknown) == ENROLINK_KIND_UNKNOWN &&
                  kind_value(protocol::Kind::kFile) == ENROLINK_KIND_FILE &&
                  kind_value(protocol::Kind::kCancelled) == ENROLINK_KIND_CANCELLED &&
                  kind_value(protocol::Kind::kRefused) == ENROLINK_KIND_REFUSED &&
                  std::size(protocol::kKinds) == ENROLINK_KIND_REFUSED,
              "enum enrolink_kind follows the kinds of protocol.json");

// The kinds' names, taken from the table while the library compiles, so
// that it holds no copy of the table.
constexpr auto kKindNames = [] {
    std::array<const char *, std::size(protocol::kKinds)> names{};
    for (size_t i = 0; i < names.size(); ++i) {
        // Index i belongs to the public kind i + 1, since NONE has no row in the table;
        // enrolink_kind_name() takes the 1 off again.
        names[i] = protocol::kKinds[i].name;
    }
    return names;
}();

enrolink_failure as_seen(const enrolink::core::failure &core) {
    enrolink_failure out{};
    // The row decides whether there was a failure at all; a negative one gives NONE, whatever
    // core.kind holds. With a row, kNoAnswer (1) becomes ENROLINK_KIND_NO_ANSWER (2).
    out.kind = core.row >= 0 ? kind_value(core.kind) : ENROLINK_KIND_NONE;
    out.stage = core.stage;
    out.message = core.row;
    out.code = core.code;
    out.state = core.state;
    // The public record has room for two values, so the core's count must not exceed 2. Slots
    // beyond the count stay 0 from the initialisation above.
    for (int i = 0; i < core.value_count; ++i) {
        out.values[i] = core.values[i];
    }
    out.value_count = core.value_count;
    out.error_number = core.error_number;
    out.sent = core.sent ? 1 : 0;
    out.command = core.command;
    return out;
}

// Whether the calling process may use the session; when not, the call fails
// as usage before anything is sent.
bool ours(enrolink_session *s, int command) {
    // The call is begun before the check, so that a report of use in the wrong process belongs to
    // this call and its command.
    enrolink::core::begin_call(s->core, command);
    // fork() copies the session's memory, `opener` included, so the child still sees its parent's
    // id there: opened by 100 and used in 101, the comparison fails. The id must be asked for on
    // each call.
    const pid_t here = getpid();
    if (here == s->opener) {
        return true;
    }
    enrolink::core::report(s->core, kUsedAfterFork, 0, static_cast<int>(s->opener),
                           static_cast<int>(here));
    return false;
}

// Undoes the placement new and malloc() of enrolink_session_open(), in reverse order; `delete`
// would not match that allocation. A pointer from enrolink_session_last_failure() dies with the
// session.
void free_session(enrolink_session *s) {
    s->~enrolink_session();
    std::free(s);
}

// The result of a command, its failure as the caller sees it.
int finish(enrolink_session *s, int result) {
    // Done after successes as well as failures, so that the reason of an earlier call does not
    // outlast the next one.
    s->failure = as_seen(s->core.last);
    return result;
}

// Runs `call` on the core of `s` for command `id`, after checking whose it is.
template <typename Call>
int command(enrolink_session *s, uint8_t id, Call call) {
    if (!ours(s, id)) {
        return finish(s, -1);
    }
    // The argument is evaluated before finish() is entered, so core.last already describes this
    // call when it is copied.
    return finish(s, call(s->core));
}

// High byte first: 0x01 0x02 gives 0x0102, which is 258.
uint16_t be16(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

// The reverse of be16(): 258 is written as 0x01 0x02, the second cast keeping the low eight bits.
void put_be16(uint16_t value, uint8_t *bytes) {
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

// A user's record in a reply's layout: the id, the user data, the attribute.
uint32_t user_reply(const module_user_info &user, uint8_t *reply) {
    reply[0] = user.id_high;
    reply[1] = user.id_low;
    std::memcpy(reply + 2, user.user_data, sizeof user.user_data);
    // The attribute follows the user data directly. With N bytes of user data it is at index 2 +
    // N, which makes the reply 3 + N bytes long, the count returned.
    reply[2 + sizeof user.user_data] = user.user_attr;
    return 3 + sizeof user.user_data;
}

// The commands of <enrolink.h> through their own functions, the request
// read from and the reply written in the frame's layout. -2 for a command
// none of them runs.
int named_command(enrolink::core::session &core, uint8_t id, const uint8_t *request, uint8_t *reply,
                  uint32_t *reply_size, uint32_t budget_ms) {
    namespace core_calls = enrolink::core;
    // Zeroed because user_reply() copies it out before the result is looked at; after a failed
    // call it must still hold defined bytes.
    module_user_info user{};
    // Stays -2 when no case matches, which keeps "not run here" apart from -1, a command that ran
    // and failed.
    int result = -2;
    switch (id) {
    case protocol::kStatus:
        result = core_calls::get_status(core, budget_ms);
        reply[0] = 0;  // the state, which is 0 when the status query succeeds
        *reply_size = 1;
        break;
    case protocol::kReset:
        // No reply size is set for the reset and the two deletions: the caller has already put 0
        // there.
        result = core_calls::reset(core, budget_ms);
        break;
    case protocol::kDeleteAll:
        result = core_calls::delete_all(core, budget_ms);
        break;
    case protocol::kDelete:
        // Reading fixed offsets of `request`, here and below, relies on the caller having compared
        // its size with the protocol's table first.
        result = core_calls::delete_user(core, be16(request), budget_ms);
        break;
    case protocol::kVersion:
        result = core_calls::get_version(core, reply, budget_ms);
        *reply_size = protocol::kVersionSize;
        break;
    case protocol::kUserIds:
        // The result is the number of users, and the list has one leading byte and two per id: 3
        // users give 1 + 2 * 3 = 7 bytes. The test matters because -1 converted to unsigned would
        // give a size of 4294967295.
        result = core_calls::get_all_user_id(core, reply, budget_ms);
        *reply_size = result >= 0 ? 1 + 2 * static_cast<uint32_t>(result) : 0;
        break;
    case protocol::kVerify:
        result = core_calls::verify(core, &user, budget_ms);
        *reply_size = user_reply(user, reply);
        break;
    case protocol::kUser:
        // `user` serves both ways: the id goes in to say whose record is wanted, and the record
        // comes back in the same structure.
        user.id_high = request[0];
        user.id_low = request[1];
        result = core_calls::get_user_info(core, &user, budget_ms);
        *reply_size = user_reply(user, reply);
        break;
    case protocol::kEnroll: {
        // The request is laid out as the attribute, N bytes of user data, then the two parameters
        // at 1 + N and 2 + N, so it must hold 3 + N bytes.
        module_enroll_data enrolment{};
        enrolment.enroll_attr = request[0];
        std::memcpy(enrolment.user_data, request + 1, sizeof enrolment.user_data);
        enrolment.enroll_param1 = request[1 + sizeof enrolment.user_data];
        enrolment.enroll_param2 = request[2 + sizeof enrolment.user_data];
        result = core_calls::enroll_single(core, enrolment, budget_ms);
        // The new id goes into the reply, high byte first. A failure is written as 0, since -1
        // cast to 16 bits would look like the id 65535.
        put_be16(static_cast<uint16_t>(result < 0 ? 0 : result), reply);
        *reply_size = 2;
        break;
    }
    default:
        break;
    }
    // Some cases set the size without looking at the result, so a failure takes it back here; what
    // they wrote to `reply` does not count.
    if (result == -1) {
        *reply_size = 0;
    }
    // A positive result (a new id, a user count) becomes 0, as the reply already carries it; -1
    // and -2 pass through unchanged.
    return result < 0 ? result : 0;
}

}  // namespace

extern "C" enrolink_session *enrolink_session_open(const char *path, enrolink_log_sink sink,
                                                   void *context, enrolink_failure *failure) {
    // malloc, not new: the library needs no C++ run-time.
    void *room = std::malloc(sizeof(enrolink_session));
    if (room == nullptr) {
        if (failure != nullptr) {
            *failure = enrolink_failure{};
        }
        // The record cleared above reads as ENROLINK_KIND_NONE, so errno is what tells the caller
        // about this failure.
        errno = ENOMEM;
        return nullptr;
    }
    auto *s = new (room) enrolink_session;
    // The sink is set before the port is opened, so that the opening's own log lines reach it.
    s->core.sink = sink;
    s->core.sink_context = context;
    s->opener = getpid();
    enrolink::core::begin_call(s->core, -1);
    const int opened =
        enrolink::core::open_serial(s->core, path, enrolink::kModuleRate, enrolink::kModuleDataBits,
                                    enrolink::kModuleParity, enrolink::core::kTakeLock);
    // Copied while the session still exists: after a failed opening it is freed just below, and
    // the caller has no handle to ask.
    if (failure != nullptr) {
        *failure = as_seen(s->core.last);
    }
    if (opened != 0) {
        // The number is read before the core is destroyed, and errno is set only after the
        // freeing, which may itself change errno. It is 0 when the failure came from no system
        // call.
        const int error = s->core.last.error_number;
        free_session(s);
        errno = error;
        return nullptr;
    }
    // Lets enrolink_session_last_failure() give the opening's outcome before any command has run.
    s->failure = as_seen(s->core.last);
    return s;
}

extern "C" void enrolink_session_close(enrolink_session *session) {
    if (session == nullptr) {
        return;
    }
    // The port must be closed first, while the core that holds it still exists. There is no ours()
    // check on this path, so a forked child can free its copy too.
    enrolink::core::close_port(session->core);
    free_session(session);
}

extern "C" const enrolink_failure *enrolink_session_last_failure(const enrolink_session *session) {
    // This is the session's own record, not a copy: the next finish() overwrites it in place, so a
    // caller that wants to keep a reason copies the structure.
    return &session->failure;
}

extern "C" void enrolink_session_set_log(enrolink_session *session, enrolink_log_sink sink,
                                         void *context) {
    // Goes through neither ours() nor finish(), so the last call's failure stays readable after
    // the log is changed.
    session->core.sink = sink;
    session->core.sink_context = context;
}

extern "C" void enrolink_session_set_log_level(enrolink_session *session, uint32_t level) {
    session->core.log_level = level;
}

extern "C" int enrolink_session_status(enrolink_session *session, uint32_t budget_ms) {
    // The lambda may capture by reference because command() runs it before returning and does not
    // keep it. The other commands below follow the same pattern.
    return command(session, protocol::kStatus,
                   [&](auto &core) { return enrolink::core::get_status(core, budget_ms); });
}

extern "C" int enrolink_session_reset(enrolink_session *session, uint32_t budget_ms) {
    return command(session, protocol::kReset,
                   [&](auto &core) { return enrolink::core::reset(core, budget_ms); });
}

extern "C" int enrolink_session_version(enrolink_session *session, uint8_t *version,
                                        uint32_t budget_ms) {
    return command(session, protocol::kVersion, [&](auto &core) {
        return enrolink::core::get_version(core, version, budget_ms);
    });
}

extern "C" int enrolink_session_enroll(enrolink_session *session, const module_enroll_data *request,
                                       uint32_t budget_ms) {
    return command(session, protocol::kEnroll, [&](auto &core) {
        // `request` must not be null. It is dereferenced only inside the lambda, so not at all
        // when ours() has refused the call.
        return enrolink::core::enroll_single(core, *request, budget_ms);
    });
}

extern "C" int enrolink_session_verify(enrolink_session *session, module_user_info *result,
                                       uint32_t budget_ms) {
    return command(session, protocol::kVerify,
                   [&](auto &core) { return enrolink::core::verify(core, result, budget_ms); });
}

extern "C" int enrolink_session_user_ids(enrolink_session *session, uint8_t *list,
                                         uint32_t budget_ms) {
    return command(session, protocol::kUserIds, [&](auto &core) {
        return enrolink::core::get_all_user_id(core, list, budget_ms);
    });
}

extern "C" int enrolink_session_user(enrolink_session *session, module_user_info *info,
                                     uint32_t budget_ms) {
    return command(session, protocol::kUser, [&](auto &core) {
        return enrolink::core::get_user_info(core, info, budget_ms);
    });
}

extern "C" int enrolink_session_delete_user(enrolink_session *session, uint16_t user_id,
                                            uint32_t budget_ms) {
    return command(session, protocol::kDelete, [&](auto &core) {
        return enrolink::core::delete_user(core, user_id, budget_ms);
    });
}

extern "C" int enrolink_session_delete_all(enrolink_session *session, uint32_t budget_ms) {
    return command(session, protocol::kDeleteAll,
                   [&](auto &core) { return enrolink::core::delete_all(core, budget_ms); });
}

extern "C" int enrolink_session_command(enrolink_session *session, uint8_t command,
                                        const uint8_t *request, uint32_t request_size,
                                        uint8_t *reply, uint32_t *reply_size, uint32_t budget_ms) {
    *reply_size = 0;
    // The parameter `command` hides the helper of the same name here, so the check and the
    // finish() on each way out are written in full.
    if (!ours(session, command)) {
        return finish(session, -1);
    }
    const enrolink::command *row = enrolink::find_row(command);
    const protocol::Command *facts = protocol::find_command(command);
    // The id must be in both tables: `row` drives run_row() and `facts` gives the request size.
    // The null tests come first because the last condition reads through `facts`. Nothing may read
    // `request` before this check.
    if (row == nullptr || facts == nullptr || facts->request_size != request_size) {
        enrolink::core::report(session->core, kNoSuchCommand, 0, static_cast<unsigned>(command),
                               static_cast<unsigned>(request_size));
        return finish(session, -1);
    }
    const int named = named_command(session->core, command, request, reply, reply_size, budget_ms);
    // Only -2 goes on to the table-driven run_row(). A -1 must end here, or a command that had
    // failed would be run a second time.
    if (named != -2) {
        return finish(session, named);
    }
    return finish(session, enrolink::core::run_row(session->core, *row, request, request_size,
                                                   reply, reply_size, budget_ms));
}

extern "C" void enrolink_session_cancel(enrolink_session *session) {
    // One store to the flag and nothing else: `failure` is left to the thread making the call,
    // which records the cancellation itself. In a forked child this sets only the child's copy.
    session->core.cancel_requested.store(true);
}

extern "C" void enrolink_session_withdraw_cancel(enrolink_session *session) {
    session->core.cancel_requested.store(false);
}

extern "C" void enrolink_session_discard(enrolink_session *session) {
    // -1 stands for no command id. This function returns nothing, so a use in the wrong process
    // shows only in enrolink_session_last_failure().
    if (ours(session, -1)) {
        enrolink::core::port_clear(session->core);
    }
    (void)finish(session, 0);
}

extern "C" int enrolink_session_read(enrolink_session *session, uint8_t *buf, uint32_t *len,
                                     uint32_t budget_ms) {
    if (!ours(session, -1)) {
        return finish(session, -1);
    }
    const int read = enrolink::core::port_read(session->core, buf, len, budget_ms);
    // port_read() tells a cancellation by a result of its own. It is reported here, before
    // finish() copies the record, and the caller gets the usual -1; other results are passed on as
    // they are.
    if (read == enrolink::core::kReadCancelled) {
        enrolink::core::report_cancelled(session->core);
        return finish(session, -1);
    }
    return finish(session, read);
}

extern "C" const char *enrolink_kind_name(int kind) {
    if (kind == ENROLINK_KIND_NONE) {
        return "none";
    }
    // Keeps the index below within the array: kinds 1 to 12 map to 0 to 11, and a negative kind is
    // turned away before the cast to size_t.
    if (kind < ENROLINK_KIND_PORT || kind > ENROLINK_KIND_REFUSED) {
        return nullptr;
    }
    return kKindNames[static_cast<size_t>(kind - 1)];
}
