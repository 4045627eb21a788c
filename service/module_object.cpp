/*
 * Serves one enrolment module on the bus through a worker process that holds its port. A method
 * handler reads its arguments into a request, accept checks the caller and queues it, and pump
 * sends one request at a time over a socket pair; the answer comes back through on_socket to
 * on_answer, which replies and pumps again. The worker also reports its port as online or offline,
 * and when it ends, on_worker_exit settles the open calls and plans the next one. The callbacks
 * run on one event loop, so the shared state needs no locks.
 */
#include "service/module_object.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "service/names.h"

namespace service {

namespace {

constexpr uint64_t kUsPerMs = 1000;
// The wait between restarts doubles between these bounds, 100 ms and 5 s; see on_worker_exit.
constexpr uint64_t kFirstRestartUs = 100 * kUsPerMs;
constexpr uint64_t kMostRestartUs = 5000 * kUsPerMs;
// A worker that served this long was healthy: its next restart is quick again.
constexpr uint64_t kHealthyUs = 10000 * kUsPerMs;
// Past its three budgets a command has ended in the library whatever came:
// a worker still busy by then hangs.
constexpr uint64_t kDeadlineMarginUs = 2000 * kUsPerMs;

uint64_t now_us(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// A command with a budget of 1000 ms would get 3 * 1000 * 1000 + 2000000 us, which is 5 s. The
// 64-bit factor stands first so that the whole product is computed in 64 bits.
uint64_t deadline_of(protocol::CommandId command) {
    const protocol::Command *row = protocol::find_command(command);
    return uint64_t{3} * row->budget_ms * kUsPerMs + kDeadlineMarginUs;
}

// Decides whether UsersChanged follows a success; a reset does not count as a change of the users.
bool changes_users(protocol::CommandId command) {
    return command == protocol::kEnroll || command == protocol::kDelete ||
           command == protocol::kDeleteAll;
}

// What a call does, for the audit lines and refusals: done ("deleted user 3") and
// to do ("delete user 3").
std::string deed(const Request &request, int result, bool done) {
    // The request's id fits the calls that name a user. An enrolment has none yet, so its done
    // form takes the new id from result.
    const std::string user = "user " + std::to_string(request.user_id);
    switch (request.command) {
    case protocol::kEnroll:
        return done ? "enrolled user " + std::to_string(result) : "enrol a user";
    case protocol::kUserIds:
        return done ? "listed the users" : "list the users";
    case protocol::kUser:
        return "read " + user;
    case protocol::kDelete:
        return (done ? "deleted " : "delete ") + user;
    case protocol::kDeleteAll:
        return done ? "deleted all users" : "delete all users";
    case protocol::kReset:
        return "reset the module";
    case protocol::kStatus:
        return done ? "queried the status" : "query the status";
    case protocol::kVersion:
        return "read the version";
    case protocol::kVerify:
        return done ? "verified a user" : "verify a user";
    }
    return protocol::find_command(request.command)->name;
}

Failure failure_of_kind(protocol::Kind kind, const std::string &words) {
    Failure failure;
    failure.kind = kind;
    failure.set_words(words);
    return failure;
}

// Returns the negative errno that sd_bus_error_set derives from the name, so a handler can return
// it directly and sd-bus sends the error.
int set_failure(sd_bus_error *error, const Failure &failure) {
    return sd_bus_error_set(error, error_name(failure.kind).c_str(),
                            error_message(failure).c_str());
}

// The version bytes up to the first NUL as UTF-8, a byte that is not part of
// a character replaced by U+FFFD.
std::string version_text(const uint8_t *bytes, size_t size) {
    const size_t end = std::find(bytes, bytes + size, 0) - bytes;
    std::string text;
    size_t i = 0;
    while (i < end) {
        const uint8_t lead = bytes[i];
        // The lead byte's high bits give the character's length; a continuation byte or 0xff
        // matches none of the patterns and gets 0. For 0x41 0xc3 0xa9 0xff the lengths are 1, 2
        // and 0, so the text is A, é and one U+FFFD.
        size_t length = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xe  ? 3
                        : (lead >> 3) == 0x1e ? 4
                                              : 0;
        // A character cut off by the end is not whole. 0xc0 and 0xc1 could only start an overlong
        // form of an ASCII character.
        bool whole = length != 0 && i + length <= end && !(lead == 0xc0 || lead == 0xc1);
        for (size_t k = 1; whole && k < length; ++k) {
            whole = (bytes[i + k] & 0xc0) == 0x80;
        }
        if (whole) {
            text.append(reinterpret_cast<const char *>(bytes + i), length);
            i += length;
        } else {
            text += "\xef\xbf\xbd";
            // Moves on by one byte and not by length, because the bytes behind a bad lead may
            // start characters of their own.
            ++i;
        }
    }
    return text;
}

// Sends the record that copy_user laid out, as id, data and attr. A step runs if the one before it
// succeeded, so the first error is the one returned.
int reply_user(sd_bus_message *call, const uint8_t *record) {
    sd_bus_message *raw = nullptr;
    int r = sd_bus_message_new_method_return(call, &raw);
    common::Message reply{raw};
    if (r >= 0) {
        // High byte first: 1 and 44 give 1 * 256 + 44 = 300.
        r = sd_bus_message_append(raw, "q", static_cast<uint16_t>(record[0] << 8 | record[1]));
    }
    if (r >= 0) {
        r = sd_bus_message_append_array(raw, 'y', record + 2, protocol::kUserDataSize);
    }
    if (r >= 0) {
        r = sd_bus_message_append(raw, "y", record[2 + protocol::kUserDataSize]);
    }
    // With a null bus, sd_bus_send uses the one the message belongs to.
    return r < 0 ? r : sd_bus_send(nullptr, raw, nullptr);
}

// Rebuilds the ids from the byte pairs behind the count byte: id i lies at 1 + 2i and 2 + 2i. The
// count itself is taken from result.
int reply_ids(sd_bus_message *call, const Event &event) {
    std::vector<uint16_t> ids;
    ids.reserve(static_cast<size_t>(event.result));
    for (int i = 0; i < event.result; ++i) {
        ids.push_back(static_cast<uint16_t>(event.data[1 + 2 * i] << 8 | event.data[2 + 2 * i]));
    }
    sd_bus_message *raw = nullptr;
    int r = sd_bus_message_new_method_return(call, &raw);
    common::Message reply{raw};
    if (r >= 0) {
        r = sd_bus_message_append_array(raw, 'q', ids.data(), ids.size() * sizeof ids[0]);
    }
    return r < 0 ? r : sd_bus_send(nullptr, raw, nullptr);
}

// The answer to a call that succeeded, in the method's out arguments.
int reply_success(sd_bus_message *call, const Request &request, const Event &event) {
    switch (request.command) {
    case protocol::kVersion: {
        // Version and VersionText share one command, so the member name of the kept call decides
        // between text and raw bytes.
        const std::string member = sd_bus_message_get_member(call);
        if (member == "VersionText") {
            return sd_bus_reply_method_return(
                call, "s", version_text(event.data, protocol::kVersionSize).c_str());
        }
        sd_bus_message *raw = nullptr;
        int r = sd_bus_message_new_method_return(call, &raw);
        common::Message reply{raw};
        if (r >= 0) {
            r = sd_bus_message_append_array(raw, 'y', event.data, protocol::kVersionSize);
        }
        return r < 0 ? r : sd_bus_send(nullptr, raw, nullptr);
    }
    case protocol::kEnroll:
        return sd_bus_reply_method_return(call, "q", static_cast<uint16_t>(event.result));
    case protocol::kVerify:
    case protocol::kUser:
        return reply_user(call, event.data);
    case protocol::kUserIds:
        return reply_ids(call, event);
    // The remaining commands have no out arguments; the empty reply tells the caller that they are
    // done.
    default:
        return sd_bus_reply_method_return(call, "");
    }
}

// For calls whose handler has already returned. A handler still running reports through
// set_failure and its return value instead.
int reply_failure(sd_bus_message *call, const Failure &failure) {
    common::BusError error;
    set_failure(error.get(), failure);
    return sd_bus_reply_method_error(call, error.get());
}

// The method table's handlers: each reads its arguments into a request.
ModuleObject &self_of(void *userdata) { return *static_cast<ModuleObject *>(userdata); }

// For the methods without arguments. accept's result goes back to sd-bus: a negative one sends an
// error, 1 says that the reply comes later.
int plain_call(sd_bus_message *call, void *userdata, sd_bus_error *error,
               protocol::CommandId command) {
    Request request;
    request.command = command;
    return self_of(userdata).accept(call, request, error);
}

// Reads an enrolment's arguments; what is wrong with them, if anything, in
// `problem` (told after the caller's role is checked).
int read_enrolment(sd_bus_message *call, Request &request, const void *data, size_t size,
                   const char *what, std::string *problem) {
    // Oversized data is not copied into the request. The remaining arguments are still read, and
    // accept later turns the problem into a usage failure.
    if (size > protocol::kUserDataSize) {
        *problem = std::string(what) + " holds at most 32 bytes, not " + std::to_string(size);
    } else {
        std::memcpy(request.user_data, data, size);
    }
    const int r = sd_bus_message_read(call, "yyy", &request.attr, &request.param1, &request.param2);
    request.command = protocol::kEnroll;
    return r;
}

int method_status(sd_bus_message *m, void *u, sd_bus_error *e) {
    return plain_call(m, u, e, protocol::kStatus);
}
int method_reset(sd_bus_message *m, void *u, sd_bus_error *e) {
    return plain_call(m, u, e, protocol::kReset);
}
int method_version(sd_bus_message *m, void *u, sd_bus_error *e) {
    return plain_call(m, u, e, protocol::kVersion);
}
int method_verify(sd_bus_message *m, void *u, sd_bus_error *e) {
    return plain_call(m, u, e, protocol::kVerify);
}
int method_user_ids(sd_bus_message *m, void *u, sd_bus_error *e) {
    return plain_call(m, u, e, protocol::kUserIds);
}
int method_delete_all(sd_bus_message *m, void *u, sd_bus_error *e) {
    return plain_call(m, u, e, protocol::kDeleteAll);
}
int method_with_id(sd_bus_message *m, void *u, sd_bus_error *e, protocol::CommandId command) {
    Request request;
    request.command = command;
    const int r = sd_bus_message_read(m, "q", &request.user_id);
    if (r < 0) {
        return r;
    }
    return self_of(u).accept(m, request, e);
}
int method_user(sd_bus_message *m, void *u, sd_bus_error *e) {
    return method_with_id(m, u, e, protocol::kUser);
}
int method_delete_user(sd_bus_message *m, void *u, sd_bus_error *e) {
    return method_with_id(m, u, e, protocol::kDelete);
}
int method_enroll(sd_bus_message *m, void *u, sd_bus_error *e) {
    const char *name = nullptr;
    int r = sd_bus_message_read(m, "s", &name);
    if (r < 0) {
        return r;
    }
    Request request;
    std::string problem;
    // The name points into the message, so it is copied into the request, which outlives this
    // handler. strlen leaves the terminating NUL out and counts bytes, not characters: "é" takes
    // two of the 32.
    r = read_enrolment(m, request, name, std::strlen(name), "the name", &problem);
    return r < 0 ? r : self_of(u).accept(m, request, e, problem);
}
int method_enroll_data(sd_bus_message *m, void *u, sd_bus_error *e) {
    const void *data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0) {
        return r;
    }
    Request request;
    std::string problem;
    // Reads the three bytes that follow the array, so it has to come after the array was read:
    // sd-bus hands out arguments in the order of the signature.
    r = read_enrolment(m, request, data, size, "the user data", &problem);
    return r < 0 ? r : self_of(u).accept(m, request, e, problem);
}

int property_name(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                  void *u, sd_bus_error *e) {
    // Reading a property needs the observe role too: the five getters ask first and append nothing
    // when it is refused.
    const int r = self_of(u).check_observer(bus, e);
    return r < 0 ? r : sd_bus_message_append(reply, "s", self_of(u).config().name.c_str());
}
int property_device(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                    void *u, sd_bus_error *e) {
    const int r = self_of(u).check_observer(bus, e);
    return r < 0 ? r : sd_bus_message_append(reply, "s", self_of(u).config().device.c_str());
}
int property_queue(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                   void *u, sd_bus_error *e) {
    const int r = self_of(u).check_observer(bus, e);
    return r < 0 ? r
                 : sd_bus_message_append(reply, "u",
                                         static_cast<uint32_t>(self_of(u).config().queue));
}
int property_online(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                    void *u, sd_bus_error *e) {
    const int r = self_of(u).check_observer(bus, e);
    return r < 0 ? r : sd_bus_message_append(reply, "b", static_cast<int>(self_of(u).online()));
}
int property_last_answer(sd_bus *bus, const char *, const char *, const char *,
                         sd_bus_message *reply, void *u, sd_bus_error *e) {
    const int r = self_of(u).check_observer(bus, e);
    return r < 0 ? r : sd_bus_message_append(reply, "t", self_of(u).last_answer_us());
}

// Every method is unprivileged to sd-bus: the service checks each caller's
// role itself (accept), and the bus policy before it.
const sd_bus_vtable kModuleVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_ARGS("Status", SD_BUS_NO_ARGS, SD_BUS_NO_RESULT, method_status,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("Reset", SD_BUS_NO_ARGS, SD_BUS_NO_RESULT, method_reset,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("Version", SD_BUS_NO_ARGS, SD_BUS_RESULT("ay", version), method_version,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("VersionText", SD_BUS_NO_ARGS, SD_BUS_RESULT("s", text), method_version,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("Enroll", SD_BUS_ARGS("s", name, "y", attr, "y", param1, "y", param2),
                            SD_BUS_RESULT("q", id), method_enroll, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("EnrollData",
                            SD_BUS_ARGS("ay", data, "y", attr, "y", param1, "y", param2),
                            SD_BUS_RESULT("q", id), method_enroll_data, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("Verify", SD_BUS_NO_ARGS, SD_BUS_RESULT("q", id, "ay", data, "y", attr),
                            method_verify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("UserIds", SD_BUS_NO_ARGS, SD_BUS_RESULT("aq", ids), method_user_ids,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("User", SD_BUS_ARGS("q", id),
                            SD_BUS_RESULT("q", id, "ay", data, "y", attr), method_user,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("DeleteUser", SD_BUS_ARGS("q", id), SD_BUS_NO_RESULT,
                            method_delete_user, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("DeleteAllUsers", SD_BUS_NO_ARGS, SD_BUS_NO_RESULT, method_delete_all,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Name", "s", property_name, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Device", "s", property_device, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("QueueLimit", "u", property_queue, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Online", "b", property_online, 0, 0),
    SD_BUS_PROPERTY("LastAnswer", "t", property_last_answer, 0, 0),
    SD_BUS_SIGNAL("WentOnline", "", 0),
    SD_BUS_SIGNAL_WITH_ARGS("WentOffline", SD_BUS_ARGS("s", error, "s", message), 0),
    SD_BUS_SIGNAL("UsersChanged", "", 0),
    SD_BUS_VTABLE_END};

}  // namespace

// Registers the object on the bus with this as the handlers' userdata, so it must keep its address
// for as long as object_ holds the slot. No worker runs until start is called.
ModuleObject::ModuleObject(ServiceContext &context, ModuleConfig config)
    : context_(context), config_(std::move(config)) {
    path_ = common::module_path(config_.name);
    sd_bus_slot *slot = nullptr;
    common::check(sd_bus_add_object_vtable(context_.bus, &slot, path_.c_str(), kModuleInterface,
                                           kModuleVtable, this),
                  "adding the object of " + config_.name);
    object_.reset(slot);
    // The reason to give for being offline as long as no worker has reported one.
    offline_why_ = failure_of_kind(protocol::Kind::kPort, "starting");
}

ModuleObject::~ModuleObject() {
    // worker_ is -1 once a worker has ended, and kill with -1 would signal every process the
    // service may reach.
    if (worker_ > 0) {
        kill(worker_, SIGKILL);
        // Reaps the worker, so no zombie is left and the process is gone when the destructor
        // returns.
        waitpid(worker_, nullptr, 0);
    }
}

void ModuleObject::start() { spawn_worker(false); }

// Starts this same program as the worker, tied to the service by a socket pair, and watches both
// the socket and the process. It throws when the pair or the process cannot be made; for a
// restart, on_restart catches that and tries again.
void ModuleObject::spawn_worker(bool cut_short) {
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so one receive yields one message, and the end of
    // the other side shows as a closed connection.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        common::throw_errno("creating the socket pair of " + config_.name + "'s worker");
    }
    common::UniqueFd ours(pair[0]);
    common::UniqueFd theirs(pair[1]);
    const pid_t pid = fork();
    if (pid < 0) {
        common::throw_errno("starting " + config_.name + "'s worker");
    }
    if (pid == 0) {
        // The worker goes with the service, whatever ends the service.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // serve blocked SIGCHLD, SIGTERM and SIGINT, and the blocked set survives exec; without
        // this the worker would start with them blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Both ends are close-on-exec. The copy dup2 makes is not, so the new program finds its
        // end of the pair at the agreed number.
        if (dup2(theirs.get(), kWorkerSocketFd) != kWorkerSocketFd) {
            _exit(127);
        }
        const std::string title = "enrolinkd-worker " + config_.name;
        // The first null ends the argument list, so main sees argc 3 without "cut-short" and 4
        // with it. The title becomes argv[0], which puts the module's name into process lists.
        execl(context_.program.c_str(), title.c_str(), "--worker", config_.device.c_str(),
              cut_short ? "cut-short" : static_cast<char *>(nullptr), static_cast<char *>(nullptr));
        // exec failed. _exit keeps the child from running the service's destructors and flushing
        // its copied output buffers; the parent sees a worker that ended with 127 before it
        // reported anything.
        _exit(127);
    }
    worker_ = pid;
    worker_hung_ = false;
    worker_reported_ = false;
    started_at_us_ = now_us(CLOCK_MONOTONIC);
    socket_ = std::move(ours);
    sd_event_source *source = nullptr;
    common::check(sd_event_add_io(context_.event, &source, socket_.get(), EPOLLIN, on_socket, this),
                  "watching " + config_.name + "'s worker");
    socket_source_.reset(source);
    // sd-event reaps the child after on_child has run. It needs SIGCHLD blocked, which serve has
    // done.
    common::check(sd_event_add_child(context_.event, &source, pid, WEXITED, on_child, this),
                  "watching " + config_.name + "'s worker");
    child_source_.reset(source);
}

int ModuleObject::check_observer(sd_bus *bus, sd_bus_error *error) const {
    // A getter is not given the client's message, so it is taken from the bus while that message
    // is being dispatched.
    sd_bus_message *message = sd_bus_get_current_message(bus);
    const std::optional<Caller> caller = caller_of(message, error);
    if (!caller) {
        return -EACCES;
    }
    if (!may(*caller, Role::kObserve, context_.groups)) {
        return sd_bus_error_setf(error, kAccessDeniedError,
                                 "uid %u may not observe %s (the observe role)",
                                 static_cast<unsigned>(caller->uid), config_.name.c_str());
    }
    return 0;
}

// Takes a call in or refuses it. The order matters: identity and role come first, so a caller
// without the role is told nothing about its arguments, the module's state or the queue.
int ModuleObject::accept(sd_bus_message *call, const Request &request, sd_bus_error *error,
                         const std::string &problem) {
    const std::optional<Caller> caller = caller_of(call, error);
    if (!caller) {
        return -EACCES;
    }
    const Role role = role_of(request.command);
    // Made before the role check, because the audit line of a refusal needs it. It keeps the call
    // message for a reply that comes after this handler has returned.
    Pending pending{common::keep(call), request, *caller, sd_bus_message_get_sender(call)};
    if (!may(*caller, role, context_.groups)) {
        if (role == Role::kManage) {
            audit(pending, "was refused: " + deed(request, 0, false) + " on " + config_.name);
        }
        return sd_bus_error_setf(error, kAccessDeniedError, "uid %u may not %s on %s (the %s role)",
                                 static_cast<unsigned>(caller->uid),
                                 deed(request, 0, false).c_str(), config_.name.c_str(),
                                 role_name(role));
    }
    if (!problem.empty()) {
        return set_failure(error, usage_failure(problem));
    }
    // While a worker is starting the call is let in and waits; a module known to be offline
    // refuses at once with its reason.
    if (state_ == State::kOffline) {
        return set_failure(error, offline_why_);
    }
    // The call in flight is not counted: with a queue of 16, one runs and 16 wait, and the next is
    // refused.
    if (waiting_.size() >= config_.queue) {
        return sd_bus_error_setf(error, kBusyError,
                                 "%s has %zu calls waiting, its bound: try again later",
                                 config_.name.c_str(), waiting_.size());
    }
    pending.request.seq = ++next_seq_;
    waiting_.push_back(std::move(pending));
    pump();
    // A positive result without a reply tells sd-bus that the call is taken and will be answered
    // later.
    return 1;
}

// Sends the oldest waiting call if the worker is online and idle. One call at a time is what lets
// in_flight_ and deadline_ be single values. It is called when one of its conditions may have
// changed: a call was queued, the worker came online, or an answer freed it.
void ModuleObject::pump() {
    if (in_flight_ || state_ != State::kOnline || waiting_.empty()) {
        return;
    }
    // Moved before the send, so that a failed send leaves the call where on_worker_exit looks for
    // it.
    in_flight_ = std::move(waiting_.front());
    waiting_.pop_front();
    if (!send_message(socket_.get(), &in_flight_->request, sizeof in_flight_->request)) {
        return;  // the worker has gone: its exit fails the call
    }
    sd_event_source *source = nullptr;
    if (sd_event_add_time_relative(context_.event, &source, CLOCK_MONOTONIC,
                                   deadline_of(in_flight_->request.command), 0, on_timer,
                                   this) >= 0) {
        deadline_.reset(source);
    }
}

// Touches the waiting calls alone. One in flight has left the queue, so it runs on and is logged
// and answered as usual.
void ModuleObject::client_gone(const std::string &unique_name) {
    const auto gone = [&](const Pending &pending) { return pending.sender == unique_name; };
    for (const Pending &pending : waiting_) {
        if (gone(pending) && role_of(pending.request.command) == Role::kManage) {
            audit(pending, "left before: " + deed(pending.request, 0, false) + " on " +
                               config_.name + " (not sent)");
        }
    }
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), gone), waiting_.end());
}

// A line reads "uid 1000 (pid 4242) deleted user 3 on front". It is flushed at once, so it does
// not sit in a buffer if the service ends abruptly.
void ModuleObject::audit(const Pending &pending, const std::string &outcome) const {
    (void)std::fprintf(stderr, "uid %u (pid %d) %s\n", static_cast<unsigned>(pending.caller.uid),
                       static_cast<int>(pending.caller.pid), outcome.c_str());
    (void)std::fflush(stderr);
}

// Answers the call with an error, after an audit line if it is a manage call. Taking it out of
// in_flight_ or waiting_ is left to the caller.
void ModuleObject::fail(Pending &pending, const Failure &failure) {
    if (role_of(pending.request.command) == Role::kManage) {
        audit(pending, "could not " + deed(pending.request, 0, false) + " on " + config_.name +
                           ": " + error_message(failure));
    }
    reply_failure(pending.call.get(), failure);
}

int ModuleObject::on_socket(sd_event_source *, int fd, uint32_t, void *self) {
    Event event;
    // A closed socket stays readable, so keeping its source would wake the loop again and again
    // until the exit is handled.
    if (!receive_message(fd, &event, sizeof event)) {
        // The worker has gone: its exit is handled when it is reaped.
        static_cast<ModuleObject *>(self)->socket_source_.reset();
        return 0;
    }
    static_cast<ModuleObject *>(self)->on_event(event);
    return 0;
}

void ModuleObject::on_event(const Event &event) {
    // Any message shows that the worker got as far as reporting; on_worker_exit treats one that
    // ended without a word differently.
    worker_reported_ = true;
    switch (event.type) {
    case Event::Type::kOnline:
        state_ = State::kOnline;
        sd_bus_emit_signal(context_.bus, path_.c_str(), kModuleInterface, "WentOnline", "");
        // Calls taken in while the worker was starting can go now.
        pump();
        return;
    case Event::Type::kOffline:
        go_offline(event.failure);
        return;
    case Event::Type::kAnswer:
        on_answer(event);
        return;
    }
}

// Fails the running call and the waiting ones with the same reason, which accept then gives to new
// calls until a worker reports the port online.
void ModuleObject::go_offline(const Failure &failure) {
    // The signal marks a change: an offline report while the module is already offline renews the
    // reason without another WentOffline.
    const bool was_online = state_ == State::kOnline;
    state_ = State::kOffline;
    offline_why_ = failure;
    deadline_.reset();
    if (in_flight_) {
        fail(*in_flight_, failure);
        in_flight_.reset();
    }
    while (!waiting_.empty()) {
        fail(waiting_.front(), failure);
        waiting_.pop_front();
    }
    if (was_online) {
        sd_bus_emit_signal(context_.bus, path_.c_str(), kModuleInterface, "WentOffline", "ss",
                           error_name(failure.kind).c_str(), error_message(failure).c_str());
    }
}

void ModuleObject::on_answer(const Event &event) {
    // An answer with no call in flight, or with another call's number, belongs to nothing open and
    // is dropped.
    if (!in_flight_ || in_flight_->request.seq != event.seq) {
        return;
    }
    // The deadline and in_flight_ are cleared before pump runs below, which needs the slot empty
    // and sets a new deadline for the next call.
    deadline_.reset();
    Pending done = std::move(*in_flight_);
    in_flight_.reset();
    // A failure can count too, such as a refusal by the module: the stamp tells when the module
    // last responded, not when a command last succeeded.
    if (event.answered) {
        last_answer_us_ = now_us(CLOCK_REALTIME);
    }
    if (event.ok) {
        if (role_of(done.request.command) == Role::kManage) {
            audit(done, deed(done.request, event.result, true) + " on " + config_.name);
        }
        // The reply is sent before UsersChanged, so the caller has its result by the time the
        // signal arrives.
        reply_success(done.call.get(), done.request, event);
        if (changes_users(done.request.command)) {
            sd_bus_emit_signal(context_.bus, path_.c_str(), kModuleInterface, "UsersChanged", "");
        }
    } else {
        fail(done, event.failure);
    }
    pump();
}

int ModuleObject::on_child(sd_event_source *, const siginfo_t *info, void *self) {
    static_cast<ModuleObject *>(self)->on_worker_exit(*info);
    return 0;
}

void ModuleObject::on_worker_exit(const siginfo_t &info) {
    // The pid may soon belong to another process, so from here on neither on_deadline nor the
    // destructor may signal it.
    worker_ = -1;
    // What it said before it ended (an answer, or that the port hung up) may
    // not have been read yet: it counts first.
    Event said;
    // Reads without waiting until nothing is left. An answer found here completes its call, and an
    // offline report sets the state that is tested below.
    while (socket_.valid() && recv(socket_.get(), &said, sizeof said, MSG_DONTWAIT) ==
                                  static_cast<ssize_t>(sizeof said)) {
        on_event(said);
    }
    child_source_.reset();
    // The source goes before the socket it watches is closed. The deadline goes as well, or it
    // could strike the next worker.
    socket_source_.reset();
    socket_.reset();
    deadline_.reset();
    const std::string how =
        info.si_code == CLD_EXITED
            ? "ended with status " + std::to_string(info.si_status)
            : std::string("was killed by signal ") + sigabbrev_np(info.si_status);
    if (state_ == State::kOffline && info.si_code == CLD_EXITED && info.si_status == 0) {
        // It went offline and ended as it should: the next one, at once,
        // waits for the device.
        restart_cut_short_ = false;
        schedule_restart(0);
        return;
    }
    // After a hang the signal was on_deadline's own, so the words tell of the hang and not of the
    // signal.
    const std::string why = "the worker serving " + config_.name + " " +
                            (worker_hung_ ? "hung and was killed" : how) +
                            " during the call; the module may still complete it";
    (void)std::fprintf(stderr, "enrolinkd: %s's worker %s; starting it again\n",
                       config_.name.c_str(), worker_hung_ ? "hung and was killed" : how.c_str());
    // Has to be read before the call is cleared below. The module may still answer a command that
    // was cut off, so the next worker is started with "cut-short".
    restart_cut_short_ = in_flight_.has_value();
    if (in_flight_) {
        // The call is not sent again through the next worker, because the module may have carried
        // it out already.
        fail(*in_flight_, failure_of_kind(protocol::Kind::kInterrupted, why));
        in_flight_.reset();
    }
    // If the worker did report, the waiting calls stay queued for the next one.
    if (!worker_reported_) {
        // It ended before it even tried the port: the waiting calls would
        // wait for the next one, which may end the same way.
        const Failure not_started = failure_of_kind(
            protocol::Kind::kUnknown, "the worker serving " + config_.name + " " + how +
                                          " before it opened the port; starting it again");
        while (!waiting_.empty()) {
            fail(waiting_.front(), not_started);
            waiting_.pop_front();
        }
    }
    if (state_ == State::kOnline) {
        // kStarting and not kOffline, so new calls wait for the next worker instead of being
        // refused.
        state_ = State::kStarting;
        const Failure gone = failure_of_kind(protocol::Kind::kInterrupted,
                                             "the worker serving " + config_.name + " ended");
        sd_bus_emit_signal(context_.bus, path_.c_str(), kModuleInterface, "WentOffline", "ss",
                           error_name(gone.kind).c_str(), error_message(gone).c_str());
    }
    const bool healthy = now_us(CLOCK_MONOTONIC) - started_at_us_ > kHealthyUs;
    // Quick ends double the wait: 100, 200, 400, 800, 1600 and 3200 ms, then 5000, as 6400 is over
    // the cap. After a worker that lived for more than 10 s it is 100 ms again.
    restart_delay_us_ = healthy || restart_delay_us_ == 0
                            ? kFirstRestartUs
                            : std::min(2 * restart_delay_us_, kMostRestartUs);
    schedule_restart(restart_delay_us_);
}

void ModuleObject::schedule_restart(uint64_t delay_us) {
    sd_event_source *source = nullptr;
    common::check(sd_event_add_time_relative(context_.event, &source, CLOCK_MONOTONIC, delay_us, 0,
                                             on_restart, this),
                  "restarting " + config_.name + "'s worker");
    restart_.reset(source);
}

int ModuleObject::on_restart(sd_event_source *, uint64_t, void *self) {
    auto *object = static_cast<ModuleObject *>(self);
    // An exception must not pass through sd-event's C code. When the worker cannot be started the
    // service goes on and tries again in 5 s.
    try {
        object->spawn_worker(object->restart_cut_short_);
    } catch (const std::system_error &e) {
        (void)std::fprintf(stderr, "enrolinkd: %s\n", e.what());
        object->schedule_restart(kMostRestartUs);
    }
    return 0;
}

int ModuleObject::on_timer(sd_event_source *, uint64_t, void *self) {
    static_cast<ModuleObject *>(self)->on_deadline();
    return 0;
}

// Does no more than kill. The loop then sees the exit, and on_worker_exit fails the call and plans
// the restart; worker_hung_ tells it why the worker died.
void ModuleObject::on_deadline() {
    if (worker_ > 0) {
        worker_hung_ = true;
        kill(worker_, SIGKILL);
    }
}

}  // namespace service
