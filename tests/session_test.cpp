// Sessions of the session library against the virtual module on real
// pseudo-terminals: several at once, the failure recorded for each kind
// where the library logged it, per-call budgets, the port's lock, the log
// sink, and a session used after fork().
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "enrolink_session.h"
#include "frame_helpers.h"
#include "protocol/facts.h"
#include "sim/module_model.h"
#include "sim/virtual_module.h"

namespace {

using vmod::Bytes;

// A virtual module on a pseudo-terminal: the simulator's model answers,
// unless a test queued a script for the next request.
class SimulatedModule {
  public:
    // The handler runs for each request the device decodes. pause_ms delays the model's answers; a
    // queued script carries its own delays, so the pause does not add to them.
    explicit SimulatedModule(int pause_ms = 0)
        : device_(pty_.master(), [this, pause_ms](const vmod::Frame &request) {
              return next(request, pause_ms);
          }) {}

    const std::string &path() const { return pty_.slave_path(); }
    // Scripts are used in the order queued, one per request. An empty script still takes up one
    // request: stay_silent() uses that to leave exactly one request unanswered, after which the
    // model answers again.
    void answer_script(const vmod::Script &script) {
        const std::lock_guard<std::mutex> hold(mutex_);
        scripts_.push_back(script);
    }
    void answer(const Bytes &bytes) { answer_script({{0, bytes}}); }
    void stay_silent() { answer_script({}); }
    size_t requests() const { return device_.request_count(); }
    // The line hangs up: the module's side is gone.
    void unplug() {
        // The device goes first, because it works on the master side that hang_up() takes away. A
        // session's next write then fails, which the write_fails case expects to see as EIO.
        device_.stop();
        pty_.hang_up();
    }

  private:
    // Called for the device while the test's own thread may be queueing scripts, so the lock
    // covers both the look at the queue and the removal. It also keeps the model's answer under
    // the same lock.
    vmod::Script next(const vmod::Frame &request, int pause_ms) {
        const std::lock_guard<std::mutex> hold(mutex_);
        if (scripts_.empty()) {
            return {{pause_ms, model_.answer(request)}};
        }
        // The script is moved out before pop_front() destroys the queue's element; the other way
        // round the reference would be dead.
        vmod::Script script = std::move(scripts_.front());
        scripts_.pop_front();
        return script;
    }

    common::Pty pty_;
    std::mutex mutex_;
    std::deque<vmod::Script> scripts_;
    vmod::ModuleModel model_;
    // Declared last, so it is built after the queue, the mutex and the model its handler reaches
    // through `this`, and destroyed before them. Moving it up would let a request arrive while
    // those members do not exist.
    vmod::Device device_;
};

// The lines a session's sink was given.
struct Collected {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    // Joins the pieces as they came, without levels or separators, so an expected text has to
    // contain the newlines the library itself sends.
    std::string text() {
        const std::lock_guard<std::mutex> hold(mutex);
        std::string all;
        for (const auto &[level, line] : lines) {
            all += line;
        }
        return all;
    }
};

// Has the C signature the library's sink takes; context is the Collected given at opening or to
// enrolink_session_set_log. That object must outlive the session, which is why tests declare the
// log before the session: locals are destroyed in reverse order.
void collect(void *context, int level, const char *text) {
    auto *collected = static_cast<Collected *>(context);
    const std::lock_guard<std::mutex> hold(collected->mutex);
    collected->lines.emplace_back(level, text);
}

// unique_ptr does not call its deleter for a null pointer, so a Session from a failed open closes
// nothing.
struct SessionCloser {
    void operator()(enrolink_session *session) const { enrolink_session_close(session); }
};
using Session = std::unique_ptr<enrolink_session, SessionCloser>;

// Without a log the sink and its context are both null, so collect() never gets a null context. A
// caller that does not ask for the failure still has a valid record passed on, the local
// `ignored`, whose contents are dropped.
Session open_session(const std::string &path, Collected *log = nullptr,
                     enrolink_failure *why = nullptr) {
    enrolink_failure ignored{};
    return Session(enrolink_session_open(path.c_str(), log != nullptr ? collect : nullptr, log,
                                         why != nullptr ? why : &ignored));
}

// A failure names its message by index into the protocol's table, and -1 stands for no message.
// The text returned is the table's pattern, with %s or %x unfilled, so tests compare patterns here
// and the printed lines through the sink.
const char *row_text(int message) {
    return message >= 0 ? protocol::kMessages[message].text : "(none)";
}

// The record starts zeroed and the copy stops at the field's size. A shorter name is therefore
// padded with zeros, while one that fills the field has no terminator, so it must not be read as a
// plain C string.
module_enroll_data enrolment(const std::string &name) {
    module_enroll_data request{};
    std::memcpy(request.user_data, name.data(), std::min(name.size(), sizeof request.user_data));
    return request;
}

// strnlen stops at the first zero or at the field's end, so a name that fills the whole field is
// read without running into the next member.
std::string name_of(const module_user_info &user) {
    return std::string(
        reinterpret_cast<const char *>(user.user_data),
        strnlen(reinterpret_cast<const char *>(user.user_data), sizeof user.user_data));
}

// ---- Several sessions at once ----

// Each thread enrols, lists, reads back and deletes users on its own module,
// with answers that take a few milliseconds, so that the two threads' calls
// overlap throughout; every result must be its own module's.
TEST(Sessions, TwoModulesFromTwoThreadsAtOnce) {
    SimulatedModule first(3);
    SimulatedModule second(3);
    Session a = open_session(first.path());
    Session b = open_session(second.path());
    ASSERT_TRUE(a && b);
    // The body of each thread. It reports through its own vector instead of asserting, so that the
    // test's thread compares the results after the joins, and the prefix in every name shows at
    // once if one module's record came out of the other.
    auto drive = [](enrolink_session *session, const std::string &prefix,
                    std::vector<std::string> *problems) {
        auto expect = [&](bool ok, const std::string &what) {
            if (!ok) {
                // The kind given is that of the session's latest call. For a wrong result from a
                // call that succeeded, such as an unexpected id in the list, it therefore reads
                // "none".
                const enrolink_failure *why = enrolink_session_last_failure(session);
                problems->push_back(prefix + ": " + what + " (kind " +
                                    enrolink_kind_name(why->kind) + ")");
            }
        };
        std::vector<int> ids;
        for (int round = 0; round < 12; ++round) {
            const std::string name = prefix + "-" + std::to_string(round);
            const module_enroll_data request = enrolment(name);
            const int id = enrolink_session_enroll(session, &request, 0);
            expect(id >= 0, "enrol " + name);
            ids.push_back(id);
            expect(enrolink_session_status(session, 0) == 0, "status");
            module_user_info user{};
            // The id travels as two bytes, high byte first: 0x0102 becomes id_high 0x01 and id_low
            // 0x02.
            user.id_high = static_cast<uint8_t>(id >> 8);
            user.id_low = static_cast<uint8_t>(id);
            expect(enrolink_session_user(session, &user, 0) == 0 && name_of(user) == name,
                   "read back " + name + ", got '" + name_of(user) + "'");
        }
        uint8_t list[protocol::kUserListSize] = {};
        const int count = enrolink_session_user_ids(session, list, 0);
        expect(count == static_cast<int>(ids.size()), "count " + std::to_string(count));
        // The first byte of the list is its count, and the ids follow as pairs: i = 0 reads
        // list[1] and list[2], i = 1 reads list[3] and list[4]. Both bounds are needed, since a
        // wrong count must not index past ids, and a count of -1 skips the loop.
        for (int i = 0; i < count && i < static_cast<int>(ids.size()); ++i) {
            expect((list[1 + 2 * i] << 8 | list[2 + 2 * i]) == ids[static_cast<size_t>(i)],
                   "id " + std::to_string(i));
        }
        expect(enrolink_session_delete_user(session, static_cast<uint16_t>(ids.front()), 0) == 0,
               "delete");
        // The first id was deleted just before, so 12 users become 11.
        expect(enrolink_session_user_ids(session, list, 0) == count - 1, "count after delete");
    };
    std::vector<std::string> problems_a;
    std::vector<std::string> problems_b;
    // Each thread has a session and a vector to itself, so neither needs a lock. The vectors may
    // be read only after both joins.
    std::thread one(drive, a.get(), "north", &problems_a);
    std::thread two(drive, b.get(), "south", &problems_b);
    one.join();
    two.join();
    EXPECT_EQ(problems_a, std::vector<std::string>{});
    EXPECT_EQ(problems_b, std::vector<std::string>{});
}

// ---- The failure recorded at its source, one row per kind ----

struct FailureCase {
    const char *name;
    // Runs after the session is open, so a case may take the line away without making the open
    // itself fail.
    void (*arrange)(SimulatedModule &module);
    int (*call)(enrolink_session *session);
    int kind;
    // In these cases 0 goes with an answer that arrived as a whole frame and was refused for what
    // it holds; 1 and 2 go with a call that got no further than the start or the header.
    int stage;
    const char *message;  // the cause's row, as protocol.json has it
    // The table's pattern, not the printed line: "error code = 0x%x" is expected here while the
    // value 5 is expected in `code`. In code and state, -1 means the failure carries no such
    // value.
    int code;
    int state;
    // 1 once the request went out, 0 when it did not. In these cases only the failed write has 0,
    // and it alone has an errno.
    int sent;
    int error_number;
};

// Plain functions, so that they fit the table's `call` pointer. The budget 0 selects the command's
// own.
int status(enrolink_session *session) { return enrolink_session_status(session, 0); }

int enrol(enrolink_session *session) {
    const module_enroll_data request = enrolment("probe");
    return enrolink_session_enroll(session, &request, 0);
}

// A status reply with the check byte spoilt: the module meant well, the
// line changed a byte.
const FailureCase kFailureCases[] = {
    {"silent_module", [](SimulatedModule &m) { m.stay_silent(); }, status, ENROLINK_KIND_NO_ANSWER,
     1, "56", -1, -1, 1, 0},
    {"sync_bytes_only",
     [](SimulatedModule &m) {
         // The sync bytes satisfy the first read stage and nothing follows, so the second stage
         // runs out of time: stage 2 and a bad frame, where full silence gives stage 1 and no
         // answer.
         m.answer({protocol::kSync1, protocol::kSync2});
     },
     status, ENROLINK_KIND_BAD_FRAME, 2, "72", -1, -1, 1, 0},
    {"wrong_check_byte",
     [](SimulatedModule &m) { m.answer(with_wrong_check_byte(vmod::reply(0x11, 0, {0}))); }, status,
     ENROLINK_KIND_BAD_FRAME, 0, "check sum error", -1, -1, 1, 0},
    {"reply_to_another_command", [](SimulatedModule &m) { m.answer(vmod::reply(0x10, 0, {0})); },
     status, ENROLINK_KIND_WRONG_ANSWER, 0, "msgId Error", -1, -1, 1, 0},
    {"module_error_code", [](SimulatedModule &m) { m.answer(vmod::reply(0x11, 0x05, {0})); },
     status, ENROLINK_KIND_MODULE_ERROR, 0, "error code = 0x%x", 5, -1, 1, 0},
    {"state_in_a_reply", [](SimulatedModule &m) { m.answer(vmod::reply(0x11, 0, {0x02})); }, status,
     ENROLINK_KIND_NOT_READY, 0, "state code = 0x%x", -1, 2, 1, 0},
    {"state_in_a_notice", [](SimulatedModule &m) { m.answer(vmod::notice(2, 0x0103)); }, enrol,
     ENROLINK_KIND_NOT_READY, 0, "state error = 0x%x", -1, 0x0103, 1, 0},
    {"write_fails", [](SimulatedModule &m) { m.unplug(); }, status, ENROLINK_KIND_PORT, 1,
     "uart write failed with error %s", -1, -1, 0, EIO},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase; otherwise failures would show the case as raw bytes.
void PrintTo(const FailureCase &c, std::ostream *out) { *out << c.name; }

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, AreRecordedWhereTheyAreLogged) {
    const FailureCase &c = GetParam();
    SimulatedModule module;
    Collected log;
    Session session = open_session(module.path(), &log);
    ASSERT_TRUE(session);
    // Recorded whatever the threshold: nothing is printed here.
    enrolink_session_set_log_level(session.get(), 0);
    // Arranged only now, since write_fails unplugs the module and the port could not be opened
    // after that.
    c.arrange(module);
    EXPECT_EQ(c.call(session.get()), -1);
    const enrolink_failure *why = enrolink_session_last_failure(session.get());
    // Compared as names, so that a mismatch prints words and not two numbers.
    EXPECT_STREQ(enrolink_kind_name(why->kind), enrolink_kind_name(c.kind));
    EXPECT_EQ(why->stage, c.stage);
    EXPECT_STREQ(row_text(why->message), c.message);
    EXPECT_EQ(why->code, c.code);
    EXPECT_EQ(why->state, c.state);
    EXPECT_EQ(why->sent, c.sent);
    EXPECT_EQ(why->error_number, c.error_number);
    EXPECT_EQ(log.text(), "");
}

// The names become parts of test names, which GoogleTest restricts to letters, digits and
// underscores and requires to be unique.
INSTANTIATE_TEST_SUITE_P(EachKind, Failures, ::testing::ValuesIn(kFailureCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Sessions, ASuccessClearsTheLastFailureAndCarriesTheCommand) {
    SimulatedModule module;
    Session session = open_session(module.path());
    ASSERT_TRUE(session);
    module.answer(vmod::reply(0x11, 0x05, {0}));
    enrolink_session_set_log_level(session.get(), 0);
    ASSERT_EQ(enrolink_session_status(session.get(), 0), -1);
    EXPECT_EQ(enrolink_session_last_failure(session.get())->command, 0x11);
    uint8_t version[protocol::kVersionSize] = {};
    // The one queued script was used up by the status query, so the model answers this with its
    // version.
    ASSERT_EQ(enrolink_session_version(session.get(), version, 0), 0);
    const enrolink_failure *after = enrolink_session_last_failure(session.get());
    EXPECT_EQ(after->kind, ENROLINK_KIND_NONE);
    EXPECT_EQ(after->message, -1);
    // sent stays 1 after a success, as it tells whether the request went out and not whether the
    // call failed; kind is the field to test for failure.
    EXPECT_EQ(after->sent, 1);
    EXPECT_EQ(after->command, 0x30);
}

// ---- Opening and the port's lock ----

// Each path that is no port: a port failure with its errno and the line
// that says why; nothing is left open.
TEST(Sessions, APathThatIsNoPortIsAPortFailureWithItsErrno) {
    struct Case {
        std::string path;
        int error_number;
        const char *row;
        std::string line;
    };
    // A directory exists but is no terminal, so it is expected to end like /dev/null, with ENOTTY.
    // Its path depends on the machine, so the expected line is put together at run time.
    const std::string folder = std::filesystem::temp_directory_path().string();
    const Case cases[] = {
        {"/nonexistent/tty", ENOENT, "uart_init: unable to open device %s, error is %s",
         "uart_init: unable to open device /nonexistent/tty, error is No such file or "
         "directory\n"},
        {"/dev/null", ENOTTY, "enrolink_session_open: %s is not a serial port",
         "enrolink_session_open: /dev/null is not a serial port\n"},
        {folder, ENOTTY, "enrolink_session_open: %s is not a serial port",
         "enrolink_session_open: " + folder + " is not a serial port\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Collected log;
        enrolink_failure why{};
        Session session = open_session(c.path, &log, &why);
        EXPECT_FALSE(session);
        // Session holds null here and runs no closer, so errno is still what the failed open left.
        EXPECT_EQ(errno, c.error_number);
        EXPECT_EQ(why.kind, ENROLINK_KIND_PORT);
        EXPECT_STREQ(row_text(why.message), c.row);
        EXPECT_EQ(why.error_number, c.error_number);
        // No command was run yet, and -1 says so; 0 could be taken for a command id.
        EXPECT_EQ(why.command, -1);
        EXPECT_EQ(log.text(), c.line);
    }
}

// flock is on the file: a second session is refused under the same path and
// under a link to it, and the port is free again once the first is closed.
TEST(Sessions, TheLockKeepsASecondSessionOutUnderAnyPathUntilClosed) {
    SimulatedModule module;
    Session first = open_session(module.path());
    ASSERT_TRUE(first);
    const std::filesystem::path link =
        std::filesystem::temp_directory_path() / ("enrolink-link-" + std::to_string(getpid()));
    // create_symlink fails if the name exists, so a leftover from a run with the same process id
    // is removed first. The process id keeps test programs running at the same time apart.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(module.path(), link);
    for (const std::string &path : {module.path(), link.string()}) {
        SCOPED_TRACE(path);
        Collected log;
        enrolink_failure why{};
        EXPECT_FALSE(open_session(path, &log, &why));
        EXPECT_EQ(why.kind, ENROLINK_KIND_PORT);
        EXPECT_STREQ(row_text(why.message),
                     "enrolink_session_open: %s is busy, another program holds its lock");
        EXPECT_EQ(log.text(),
                  "enrolink_session_open: " + path + " is busy, another program holds its lock\n");
    }
    // The refused attempts must not have disturbed the session that holds the lock.
    EXPECT_EQ(enrolink_session_status(first.get(), 0), 0);
    // Closing releases the lock, so opening through the link, refused a moment ago, now succeeds.
    first.reset();
    Session again = open_session(link.string());
    EXPECT_TRUE(again);
    EXPECT_EQ(enrolink_session_status(again.get(), 0), 0);
    std::filesystem::remove(link);
}

// ---- Budgets per call ----

TEST(Sessions, ABudgetBoundsEachReadStageInsteadOfTheCommandsOwn) {
    SimulatedModule module;
    Session session = open_session(module.path());
    ASSERT_TRUE(session);
    enrolink_session_set_log_level(session.get(), 0);
    // Deleting all users waits 1200 ms a stage on its own budget.
    module.stay_silent();
    const long short_wait =
        elapsed_ms([&] { EXPECT_EQ(enrolink_session_delete_all(session.get(), 50), -1); });
    // The budget of 50 ms gives the lower bound. The upper one leaves room for a slow machine but
    // stays below the command's own 1200 ms, so a call that ignored its budget would not pass.
    EXPECT_GE(short_wait, 50);
    EXPECT_LT(short_wait, 600);
    EXPECT_EQ(enrolink_session_last_failure(session.get())->kind, ENROLINK_KIND_NO_ANSWER);
    // A status answer after 400 ms is too late for its own 200 ms, in time
    // for a budget of 1000.
    module.answer_script({{400, vmod::reply(0x11, 0, {0})}});
    EXPECT_EQ(enrolink_session_status(session.get(), 1000), 0);
    module.answer_script({{400, vmod::reply(0x11, 0, {0})}});
    EXPECT_EQ(enrolink_session_status(session.get(), 0), -1);
    EXPECT_EQ(enrolink_session_last_failure(session.get())->kind, ENROLINK_KIND_NO_ANSWER);
    // What came late is still queued; a read of the line takes it.
    uint8_t late[16] = {};
    // count goes in as the room in `late` and comes back as the number of bytes read. The status
    // reply is 9 bytes long, so 16 hold it. The query gave up after about 200 ms and the answer
    // comes at 400, well within this read's 1000.
    uint32_t count = sizeof late;
    EXPECT_EQ(enrolink_session_read(session.get(), late, &count, 1000), 0);
    EXPECT_EQ(Bytes(late, late + count), vmod::reply(0x11, 0, {0}));
}

// ---- Cancelling ----

// From another thread, while the call waits for its answer: it ends at its
// next 10 ms step, and says the module had the request. A cancel with no
// call in progress stops the next call before it sends anything, unless it
// is withdrawn.
TEST(Sessions, ACancelEndsTheCallInProgressAtItsNextStep) {
    SimulatedModule module;
    Collected log;
    Session session = open_session(module.path(), &log);
    ASSERT_TRUE(session);
    module.stay_silent();
    // Taken in the calling thread as soon as the call returns, so the time to wake and join that
    // thread is not counted.
    std::atomic<long> ended_at{0};
    const Stopwatch clock;
    std::thread call([&] {
        module_user_info user{};
        EXPECT_EQ(enrolink_session_verify(session.get(), &user, 0), -1);
        ended_at = clock.ms();
    });
    // Gives the request time to go out. A cancel that came before it would end the call with sent
    // 0, the other case tested below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long cancelled_at = clock.ms();
    enrolink_session_cancel(session.get());
    call.join();
    // With steps of 10 ms the call should end within about one step; 50 allows for scheduling.
    EXPECT_LT(ended_at.load() - cancelled_at, 50);
    const enrolink_failure *why = enrolink_session_last_failure(session.get());
    EXPECT_STREQ(enrolink_kind_name(why->kind), "cancelled");
    EXPECT_EQ(why->sent, 1);
    EXPECT_EQ(why->stage, 0);
    EXPECT_EQ(log.text(), "enrolink_session: the call was cancelled after its request was sent\n");

    // The verify request is already counted, so the refused status query has to leave this number
    // unchanged.
    const size_t requests = module.requests();
    enrolink_session_cancel(session.get());
    EXPECT_EQ(enrolink_session_status(session.get(), 0), -1);
    EXPECT_EQ(enrolink_session_last_failure(session.get())->kind, ENROLINK_KIND_CANCELLED);
    EXPECT_EQ(enrolink_session_last_failure(session.get())->sent, 0);
    EXPECT_EQ(module.requests(), requests) << "nothing sent";
    // The withdrawn cancel leaves no trace: the status query after it goes out and succeeds.
    enrolink_session_cancel(session.get());
    enrolink_session_withdraw_cancel(session.get());
    EXPECT_EQ(enrolink_session_status(session.get(), 0), 0);
}

// ---- The log sink ----

TEST(Sessions, TheSinkGetsTheSessionsLinesAtTheirLevels) {
    SimulatedModule module;
    Collected log;
    Session session = open_session(module.path(), &log);
    ASSERT_TRUE(session);
    // Only the first query gets this refusal; the second is answered by the model. Between them
    // the level changes, so the first yields just its error line at level 2 and the second its
    // whole trace at level 4.
    module.answer(vmod::reply(0x11, 0x05, {0}));
    EXPECT_EQ(enrolink_session_status(session.get(), 0), -1);
    enrolink_session_set_log_level(session.get(), 4);
    EXPECT_EQ(enrolink_session_status(session.get(), 0), 0);
    std::string traced;
    for (const auto &[level, line] : log.lines) {
        traced += std::to_string(level) + ":" + line;
    }
    // The sink is called once per byte of a frame, not once per line, so "4:" stands before each
    // byte. In the reply, 0x0 0x3 is the length of the data 0x11 0x0 0x0, and the check byte 0x12
    // is 0x03 xor 0x11.
    EXPECT_EQ(traced,
              "2:error code = 0x5\n"
              "4:\ncmd = module_getStatus\n"
              "4:\n-------------send start ------------\n"
              "4:0xef\t4:0xaa\t4:0x11\t4:0x0\t4:0x0\t4:0x11\t"
              "4:\n-------------send end -------------\n"
              "4:\n-------------recv start-------------\n"
              "4:0xef\t4:0xaa\t4:0x0\t4:0x0\t4:0x3\t4:0x11\t4:0x0\t4:0x0\t4:0x12\t"
              "4:\n-------------recv end -------------\n");
}

// ---- After fork() ----

// The child's call fails at once as usage and sends nothing; the parent's
// session goes on working.
TEST(Sessions, AUseAfterForkFailsClearlyAndSendsNothing) {
    SimulatedModule module;
    Session session = open_session(module.path());
    ASSERT_TRUE(session);
    ASSERT_EQ(enrolink_session_status(session.get(), 0), 0);
    const size_t before = module.requests();
    const pid_t parent = getpid();
    // The child cannot report through the parent's test, so it returns one string with the result,
    // kind, sent flag and log, which is compared here.
    const ChildSaid child = run_in_child([&] {
        Collected log;
        // The session was opened without a sink; this one lives in the child's memory only, so the
        // parent's session keeps none.
        enrolink_session_set_log(session.get(), collect, &log);
        const int result = enrolink_session_status(session.get(), 0);
        const enrolink_failure *why = enrolink_session_last_failure(session.get());
        std::string report = std::to_string(result) + " " + enrolink_kind_name(why->kind) + " " +
                             std::to_string(why->sent) + " " + log.text();
        // release() empties the child's copy of the pointer, so the session is closed there once
        // and not again by the unique_ptr. The parent's own pointer is untouched, as fork() gave
        // the child separate memory.
        enrolink_session_close(session.release());
        return report;
    });
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(child.text, "-1 usage 0 enrolink_session: opened by process " +
                              std::to_string(parent) + ", used in process " +
                              std::to_string(child.pid) + "\n");
    EXPECT_EQ(module.requests(), before);
    // The child has closed its copy by now, so this also shows that the close left the parent's
    // line working.
    EXPECT_EQ(enrolink_session_status(session.get(), 0), 0);
}

// ---- Any command by its id ----

// Each command in turn on one module, through the generic call: its request
// and its reply in the frame's layout, the named calls' checks kept.
struct GenericCall {
    // The data alone, without sync bytes, header or check byte; the reply likewise starts after
    // the command id and the error code.
    Bytes request;
    Bytes reply;
    int result;
    uint8_t id;
};

// Pads with zeros up to width and cuts what is longer, giving a field of fixed size.
Bytes text_bytes(const std::string &text, size_t width) {
    Bytes bytes(text.begin(), text.end());
    bytes.resize(width, 0);
    return bytes;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(Sessions, AnyCommandByItsIdInTheFramesLayout) {
    SimulatedModule module;
    Session session = open_session(module.path());
    ASSERT_TRUE(session);
    enrolink_session_set_log_level(session.get(), 0);
    const Bytes alice = text_bytes("alice", 32);
    // The order matters, as the rows share one module. The enrolment creates user 0x0001, which
    // the list, the record and the verification then return; 0x0009 was never enrolled and is
    // refused; the deletion needs the user still there. The enrolment's first byte, 0x03, comes
    // back as the last byte of the record.
    const GenericCall calls[] = {
        {{}, {0x00}, 0, protocol::kStatus},
        {{}, text_bytes("enrolink-sim 1.0", 32), 0, protocol::kVersion},
        {joined({{0x03}, alice, {0x01, 0x02}}), {0x00, 0x01}, 0, protocol::kEnroll},
        {{}, {0x01, 0x00, 0x01}, 0, protocol::kUserIds},
        {{0x00, 0x01}, joined({{0x00, 0x01}, alice, {0x03}}), 0, protocol::kUser},
        {{0xFF, 0xFF}, joined({{0x00, 0x01}, alice, {0x03}}), 0, protocol::kVerify},
        {{0x00, 0x09}, {}, -1, protocol::kUser},
        {{0x00, 0x01}, {}, 0, protocol::kDelete},
        {{}, {}, 0, protocol::kDeleteAll},
        {{}, {}, 0, protocol::kReset},
    };
    for (const GenericCall &call : calls) {
        SCOPED_TRACE(protocol::find_command(call.id)->name);
        // The filler and the size of 99 make outputs the call did not write show up. After a
        // refusal size must be 0, or the resized reply would not equal the empty one expected.
        Bytes reply(ENROLINK_SESSION_REPLY_SIZE, 0xA5);
        uint32_t size = 99;
        EXPECT_EQ(enrolink_session_command(session.get(), call.id, call.request.data(),
                                           static_cast<uint32_t>(call.request.size()), reply.data(),
                                           &size, 0),
                  call.result);
        reply.resize(size);
        EXPECT_EQ(reply, call.reply);
        EXPECT_EQ(enrolink_session_last_failure(session.get())->command, call.id);
    }
    // The last call in the table succeeds, so the message of the earlier refusal must be gone.
    EXPECT_STREQ(row_text(enrolink_session_last_failure(session.get())->message), "(none)");
}

// An id the library does not know, or a request of another size than the
// command's: usage, nothing sent.
TEST(Sessions, AnyCommandRefusesWhatNoRowTakes) {
    SimulatedModule module;
    Collected log;
    Session session = open_session(module.path(), &log);
    ASSERT_TRUE(session);
    const uint8_t request[2] = {0x00, 0x01};
    uint8_t reply[ENROLINK_SESSION_REPLY_SIZE] = {};
    uint32_t size = 99;
    EXPECT_EQ(enrolink_session_command(session.get(), 0x99, request, 0, reply, &size, 0), -1);
    // A deletion takes two request bytes, the user's id, and is given one here. The id is known,
    // so this tests the size check, where the call before tests the lookup.
    EXPECT_EQ(
        enrolink_session_command(session.get(), protocol::kDelete, request, 1, reply, &size, 0),
        -1);
    const enrolink_failure *why = enrolink_session_last_failure(session.get());
    EXPECT_STREQ(enrolink_kind_name(why->kind), "usage");
    EXPECT_EQ(why->sent, 0);
    EXPECT_EQ(why->command, protocol::kDelete);
    // Set to 0 even though the call was refused, so a caller never takes the old 99 for a reply's
    // length.
    EXPECT_EQ(size, 0U);
    EXPECT_EQ(log.text(),
              "enrolink_session_command: no command 0x99 takes 0 request bytes\n"
              "enrolink_session_command: no command 0x20 takes 1 request bytes\n");
    EXPECT_EQ(module.requests(), 0U);
}

TEST(Sessions, KindNamesAreTheProtocols) {
    EXPECT_STREQ(enrolink_kind_name(ENROLINK_KIND_NONE), "none");
    // Kind 0 is "none" and has no row in the table, so row i is kind i + 1.
    for (size_t i = 0; i < std::size(protocol::kKinds); ++i) {
        EXPECT_STREQ(enrolink_kind_name(static_cast<int>(i) + 1), protocol::kKinds[i].name);
    }
    // One past the last kind and one below the first: numbers outside the range give a null
    // pointer, which a caller must not print as a string.
    EXPECT_EQ(enrolink_kind_name(ENROLINK_KIND_REFUSED + 1), nullptr);
    EXPECT_EQ(enrolink_kind_name(-1), nullptr);
}

}  // namespace
