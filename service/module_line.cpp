/*
 * Runs a device's session on its own thread and passes work between that thread and the main loop.
 * Jobs wait in jobs_ after submit; the thread opens the port, takes them one by one in next_job,
 * runs each in call and posts an Outcome, which take hands to the main loop. lock_ guards both
 * queues, the flags and the changes of session_; changed_ wakes the thread and the eventfd wakes
 * the main loop. stop and reopen cut a running call short by cancelling the session under lock_.
 */
#include "service/module_line.h"

#include <enrolink_session.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "common/library_messages.h"
#include "common/text.h"
#include "service/advice.h"
#include "session/late_answers.h"

namespace service {

namespace {

// The session's lines of one call, for the failure's words.
void keep_line(void *context, int, const char *text) {
    *static_cast<std::string *>(context) += text;
}

// Kind 1 is row 0 of kKinds, kind 2 is row 1, and so on. NONE has no row, so this may be called
// only for a failure that has happened.
protocol::Kind kind_of(int kind) {
    // enrolink_kind follows the kinds of protocol.json in their order, after NONE.
    return protocol::kKinds[static_cast<size_t>(kind - 1)].kind;
}

// The session's failure as the bus tells it, in the words the tool uses.
buslink::BusFailure bus_failure(const enrolink_failure &failure, const std::string &log) {
    buslink::BusFailure told;
    told.kind = kind_of(failure.kind);
    told.stage = failure.stage;
    told.sent = failure.sent != 0;
    // A negative code or state is not passed on; 0 counts as a real value.
    if (failure.code >= 0) {
        told.code = static_cast<uint32_t>(failure.code);
    }
    if (failure.state >= 0) {
        told.state = static_cast<uint32_t>(failure.state);
    }
    told.words = common::explain_failure(log);
    return told;
}

buslink::BusFailure port_failure(const std::string &words) {
    buslink::BusFailure failure;
    failure.kind = protocol::Kind::kPort;
    failure.words = words;
    return failure;
}

// Runs `job` on the session through the command's row, its request laid
// out from the arguments and its reply read into the results: 0, or -1 on
// failure.
int run_command(enrolink_session *session, const Job &job, buslink::CallResults *results) {
    const std::vector<uint8_t> request = buslink::request_of(job.command, job.arguments);
    std::vector<uint8_t> reply(ENROLINK_SESSION_REPLY_SIZE);
    uint32_t size = 0;
    const int r =
        enrolink_session_command(session, job.command, request.data(),
                                 static_cast<uint32_t>(request.size()), reply.data(), &size, 0);
    // The buffer is allotted at full size and then cut to the bytes that came. read_reply runs
    // after a failure too, with whatever size the session left, which starts at 0.
    reply.resize(size);
    buslink::read_reply(job.command, reply, results);
    return r;
}

// Whether the module sent something back that it meant as an answer.
bool module_answered(protocol::Kind kind) {
    return kind == protocol::Kind::kModuleError || kind == protocol::Kind::kNotReady ||
           kind == protocol::Kind::kWrongAnswer;
}

}  // namespace

ModuleLine::ModuleLine(std::string device)
    : device_(std::move(device)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_.valid()) {
        common::throw_errno("making the wake-up of " + common::quoted(device_));
    }
    // The thread starts last, when the eventfd is known to be valid, so a throw above leaves no
    // thread to join.
    thread_ = std::thread([this] { run(); });
}

ModuleLine::~ModuleLine() { (void)stop(); }

// A second call, such as the destructor's after an explicit stop, finds the thread no longer
// joinable and only hands back what is left in outcomes_.
std::deque<Outcome> ModuleLine::stop() {
    if (thread_.joinable()) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
            if (in_call_) {
                enrolink_session_cancel(session_);
            }
        }
        changed_.notify_all();
        thread_.join();
        // The thread may return with the session still open; only after the join is nobody else
        // using it.
        close_session();
    }
    const std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(outcomes_, {});
}

std::deque<Outcome> ModuleLine::take() {
    // The eventfd is reset before the queue is emptied. The other way round, an outcome posted
    // between the two steps would lose its wake-up and lie in the queue until the next post. The
    // descriptor does not block, so a read with nothing to count returns at once.
    uint64_t count = 0;
    (void)read(wake_.get(), &count, sizeof count);
    const std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(outcomes_, {});
}

void ModuleLine::submit(Job job) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
}

void ModuleLine::cancel() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (in_call_) {
        enrolink_session_cancel(session_);
    }
}

bool ModuleLine::reopen() {
    bool dropped = false;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        reopen_due_ = true;
        // A job the thread has begun has already left jobs_, so one found here was never sent and
        // no outcome will come for it.
        dropped = !jobs_.empty();
        jobs_.clear();
        if (in_call_) {
            enrolink_session_cancel(session_);
        }
    }
    changed_.notify_all();
    return dropped;
}

void ModuleLine::post(Outcome outcome) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        outcomes_.push_back(std::move(outcome));
    }
    const uint64_t one = 1;
    (void)write(wake_.get(), &one, sizeof one);
}

void ModuleLine::close_session() {
    const std::lock_guard<std::mutex> hold(lock_);
    enrolink_session_close(session_);
    session_ = nullptr;
}

std::optional<Job> ModuleLine::next_job(int ms) {
    std::unique_lock<std::mutex> hold(lock_);
    const auto ready = [this] { return stopping_ || reopen_due_ || !jobs_.empty(); };
    if (ms < 0) {
        changed_.wait(hold, ready);
    } else {
        changed_.wait_for(hold, std::chrono::milliseconds(ms), ready);
    }
    // Stopping and reopening go before waiting jobs: after a port failure the jobs stay queued
    // until the port is open again.
    if (stopping_ || reopen_due_ || jobs_.empty()) {
        return std::nullopt;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Set under the same lock as the pop, so that cancel, reopen and stop find a job either still
    // in jobs_ or in a call, never in between.
    in_call_ = true;
    return job;
}

bool ModuleLine::open_port(std::string *last_said) {
    std::string log;
    enrolink_failure failure{};
    enrolink_session *session = enrolink_session_open(device_.c_str(), keep_line, &log, &failure);
    std::optional<buslink::BusFailure> why;
    common::UniqueFd watch;
    if (session == nullptr) {
        why = bus_failure(failure, log);
        if (why->kind == protocol::Kind::kPort) {
            why->words += advice_on_opening(failure.error_number);
        }
    } else {
        // A descriptor of its own shows the main loop a hang-up of the line
        // (it reads nothing: the port is the session's).
        watch.reset(open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!watch.valid()) {
            const int error_number = errno;
            why = port_failure("cannot open " + common::quoted(device_) + ": " +
                               std::strerror(error_number) + advice_on_opening(error_number));
            enrolink_session_close(session);
        }
    }
    if (why) {
        // The port is tried again every kReopenMs, so a reason is posted only when its words
        // differ from the last one told.
        if (why->words != *last_said) {
            *last_said = why->words;
            Outcome offline;
            offline.type = Outcome::Type::kOffline;
            offline.failure = *why;
            post(std::move(offline));
        }
        return false;
    }
    {
        const std::lock_guard<std::mutex> hold(lock_);
        session_ = session;
        reopen_due_ = false;
    }
    // A discard still owed belonged to the session before this one.
    drain_due_ = false;
    Outcome online;
    online.type = Outcome::Type::kOnline;
    online.watch = std::move(watch);
    post(std::move(online));
    return true;
}

Outcome ModuleLine::call(const Job &job) {
    Outcome outcome;
    outcome.seq = job.seq;
    std::string log;
    enrolink_session_set_log(session_, keep_line, &log);
    if (drain_due_) {
        late_answers::discard_until_quiet(session_);
        drain_due_ = false;
        // The lines of the discard are dropped, so that a failure of the command is explained by
        // its own lines only.
        log.clear();
    }
    const int result = run_command(session_, job, &outcome.results);
    {
        const std::lock_guard<std::mutex> hold(lock_);
        in_call_ = false;
        // A cancel that came after the call ended is not the next call's.
        enrolink_session_withdraw_cancel(session_);
    }
    if (result >= 0) {
        outcome.ok = true;
        outcome.answered = true;
        return outcome;
    }
    const enrolink_failure &failure = *enrolink_session_last_failure(session_);
    outcome.failure = bus_failure(failure, log);
    outcome.answered = module_answered(outcome.failure.kind);
    drain_due_ = late_answers::may_leave_bytes(failure, job.command);
    if (outcome.failure.kind == protocol::Kind::kPort) {
        const std::lock_guard<std::mutex> hold(lock_);
        reopen_due_ = true;  // the port itself failed: open the path again
    }
    return outcome;
}

void ModuleLine::run() {
    std::string last_said;
    for (;;) {
        while (!open_port(&last_said)) {
            std::unique_lock<std::mutex> hold(lock_);
            // Only stopping cuts this wait short; a submitted job wakes the thread but does not
            // satisfy the condition.
            if (stopping_ || changed_.wait_for(hold, std::chrono::milliseconds(kReopenMs),
                                               [this] { return stopping_; })) {
                return;
            }
        }
        // Forgotten once the port opens, so that the same reason is told again if the port is lost
        // later.
        last_said.clear();
        while (std::optional<Job> job = next_job(-1)) {
            post(call(*job));
        }
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) {
                return;
            }
        }
        close_session();
    }
}

}  // namespace service
