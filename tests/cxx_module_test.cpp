// The C++ interface against a virtual module on a real pseudo-terminal:
// every method's request byte for byte and its typed result, every failure
// kind as its exception with the library's exact lines, bad arguments
// refused before anything is sent, and the lines handed to the log handler.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "common/descriptor.h"
#include "common/stderr_capture.h"
#include "cxx_fixture.h"
#include "enrolink.hpp"
#include "protocol/facts.h"
#include "sim/module_model.h"

namespace {

using vmod::Bytes;

// Fills a field of fixed size with zeros after the text: "x" becomes 0x78 and 31 zero bytes. The
// text may be at most `size` bytes long, because the copy does not check the end of `out`.
Bytes padded(const std::string &text, size_t size = 32) {
    Bytes out(size, 0);
    std::copy(text.begin(), text.end(), out.begin());
    return out;
}

// Lets a frame's data be written field by field. {3}, a padded name and {0x12, 0xfe} give 1 + 32 +
// 2 = 35 bytes.
Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Unwraps the ids in their order, so that an expectation can be a plain list of numbers.
std::vector<uint16_t> values(const std::vector<enrolink::UserId> &ids) {
    std::vector<uint16_t> out;
    out.reserve(ids.size());
    for (const enrolink::UserId id : ids) {
        out.push_back(id.value());
    }
    return out;
}

}  // namespace

// Follows one user list through its whole life, so the order of calls matters: the later
// expectations rest on the two enrolments made first and on the deletions in between.
TEST_F(CxxModuleTest, EveryMethodSendsItsFrameAndReadsItsResult) {
    enrolink::Module module{path()};
    size_t sent = 0;
    // `sent` is the index of the next frame to compare, so each call below needs one
    // expect_request() right after it. A call that sent two frames would shift all later
    // comparisons and fail them.
    auto expect_request = [&](const Bytes &frame) {
        EXPECT_EQ(request(sent), frame) << "request " << sent;
        ++sent;
    };

    module.status();
    expect_request(vmod::frame(protocol::kStatus, {}));

    // The enrolment's data is the attribute byte, the name in 32 bytes, and the last two arguments
    // as one byte each.
    const enrolink::UserId alice = module.enroll("alice", 3, 0x12, 0xfe);
    expect_request(vmod::frame(protocol::kEnroll, joined({{3}, padded("alice"), {0x12, 0xfe}})));
    // Thirty-two bytes without a zero among them: nothing marks the end of the name, so name() has
    // to stop at the field's size, whereas for "alice" it drops the padding.
    const Bytes raw(32, 0xa5);
    // The two arguments left out go onto the line as zeros, and 255 is the largest attribute that
    // fits its byte.
    const enrolink::UserId bytes_user = module.enroll(std::vector<uint8_t>(raw), 255);
    expect_request(vmod::frame(protocol::kEnroll, joined({{255}, raw, {0, 0}})));
    EXPECT_NE(alice, bytes_user);

    EXPECT_EQ(values(module.user_ids()),
              (std::vector<uint16_t>{alice.value(), bytes_user.value()}));
    expect_request(vmod::frame(protocol::kUserIds, {}));

    const enrolink::User record = module.user(alice);
    // The id travels as two bytes, high byte first. The 0 written here holds as long as the model
    // gives out ids below 256.
    expect_request(vmod::frame(protocol::kUser, {0, static_cast<uint8_t>(alice.value())}));
    EXPECT_EQ(record.id, alice);
    EXPECT_EQ(Bytes(record.data.begin(), record.data.end()), padded("alice"));
    EXPECT_EQ(record.attr, 3);
    EXPECT_EQ(record.name(), "alice");

    const enrolink::User verified = module.verify();  // the last enrolled user
    expect_request(vmod::frame(protocol::kVerify, {0, 1}));
    EXPECT_EQ(verified.id, bytes_user);
    EXPECT_EQ(Bytes(verified.data.begin(), verified.data.end()), raw);
    EXPECT_EQ(verified.attr, 255);
    EXPECT_EQ(verified.name(), std::string(32, '\xa5'));

    const auto version = module.version();
    expect_request(vmod::frame(protocol::kVersion, {}));
    EXPECT_EQ(Bytes(version.begin(), version.end()), padded("enrolink-sim 1.0"));
    // version_text() asks the module again instead of reusing the version just read, hence a
    // second version frame.
    EXPECT_EQ(module.version_text(), "enrolink-sim 1.0");
    expect_request(vmod::frame(protocol::kVersion, {}));

    module.remove_user(alice);
    expect_request(vmod::frame(protocol::kDelete, {0, static_cast<uint8_t>(alice.value())}));
    EXPECT_EQ(values(module.user_ids()), std::vector<uint16_t>{bytes_user.value()});
    expect_request(vmod::frame(protocol::kUserIds, {}));
    module.remove_all_users();
    expect_request(vmod::frame(protocol::kDeleteAll, {}));
    EXPECT_TRUE(module.user_ids().empty());
    expect_request(vmod::frame(protocol::kUserIds, {}));
    module.reset();
    expect_request(vmod::frame(protocol::kReset, {}));

    // The comparisons by index would miss a surplus frame after the last one; the total does not.
    EXPECT_EQ(request_count(), sent) << "one request per call, nothing else";
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(CxxModuleTest, UserIdsOfTheWholeRangeAreSentHighByteFirst) {
    enrolink::Module module{path()};
    // Ids this high are scripted because the model did not enrol them. The answer is queued before
    // the call, which would otherwise be answered by the model. The record is the id, 32 name
    // bytes and the attribute.
    answer(vmod::reply(protocol::kUser, 0, joined({{0xff, 0xfe}, padded("x"), {7}})));
    EXPECT_EQ(module.user(65534).id.value(), 65534);
    EXPECT_EQ(request(0), vmod::frame(protocol::kUser, {0xff, 0xfe}));
    // The first byte is the number of ids, then come pairs: 00 00 is 0, 01 00 is 256, ff ff is
    // 65535. Read low byte first, 01 00 would come out as 1.
    answer(vmod::reply(protocol::kUserIds, 0, {3, 0x00, 0x00, 0x01, 0x00, 0xff, 0xff}));
    EXPECT_EQ(values(module.user_ids()), (std::vector<uint16_t>{0, 256, 65535}));
}

TEST_F(CxxModuleTest, ArgumentsTheModuleCannotTakeAreRefusedBeforeAnythingIsSent) {
    enrolink::Module module{path()};
    // One byte more than the 32 that the name field holds, once as text and once as raw bytes.
    EXPECT_THROW(module.enroll(std::string(33, 'x')), std::invalid_argument);
    EXPECT_THROW(module.enroll(std::vector<uint8_t>(33, 1)), std::invalid_argument);
    // 256 and -1 lie just outside what a byte holds. Cut to a byte they would go out as 0 and 255,
    // both valid attributes.
    EXPECT_THROW(module.enroll("x", 256), std::invalid_argument);
    EXPECT_THROW(module.enroll("x", -1), std::invalid_argument);
    EXPECT_THROW(module.enroll("x", 0, 300), std::invalid_argument);
    EXPECT_THROW(module.enroll("x", 0, 0, 256), std::invalid_argument);
    // Cut to 16 bits, 65536 would become user 0 and 70000 would become user 4464, so a deletion
    // could hit somebody else. The int, long and unsigned arguments must all be checked before
    // they are narrowed.
    EXPECT_THROW(module.user(65536), std::invalid_argument);
    EXPECT_THROW(module.user(-1), std::invalid_argument);
    EXPECT_THROW(module.remove_user(70000L), std::invalid_argument);
    EXPECT_THROW(module.remove_user(65536U), std::invalid_argument);
    // The explicit length 8 keeps the zero byte inside the string. As a C string the path would
    // end at "/dev/x" and name another device.
    EXPECT_THROW(enrolink::Module(std::string("/dev/x\0y", 8)), std::invalid_argument);
    // A valid call after the refused ones: had one of them sent a frame, that frame would be
    // request 0 in place of this one.
    module.status();
    EXPECT_EQ(request(0), vmod::frame(protocol::kStatus, {})) << "the first thing sent";
    EXPECT_EQ(request_count(), 1u);
    // 32 bytes fit exactly.
    module.enroll(std::string(32, 'y'));
    EXPECT_EQ(request(1),
              vmod::frame(protocol::kEnroll, joined({{0}, padded(std::string(32, 'y')), {0, 0}})));
}

// Any command by its name: the request as given, the reply's data as it
// came, a refusal thrown with the call's words, and what no row takes
// refused before anything is sent.
TEST_F(CxxModuleTest, AnyCommandByItsNameSendsItsRequestAndGivesItsReply) {
    enrolink::Module module{path()};
    const Bytes enrolment = joined({{3}, padded("alice"), {0x12, 0xfe}});
    // command() returns the reply's data after the command byte and the error code; for an
    // enrolment that is the new user's id in two bytes.
    const std::vector<uint8_t> enrolled = module.command("enroll", enrolment);
    EXPECT_EQ(request(0), vmod::frame(protocol::kEnroll, enrolment));
    // Those two bytes are just what the user query takes as its request, so they are passed on as
    // they came.
    const std::vector<uint8_t> record = module.command("user", enrolled, enrolink::Budget(500));
    EXPECT_EQ(request(1), vmod::frame(protocol::kUser, enrolled));
    EXPECT_EQ(record, joined({enrolled, padded("alice"), {3}}));
    // One user is enrolled, so the data is the count 1 and then that user's id.
    EXPECT_EQ(module.command("user_ids"), joined({{1}, enrolled}));
    // User 9 was not enrolled, so the model refuses the deletion. The 9 in the message is read
    // back from the request bytes 00 09.
    try {
        (void)module.command("delete", {0x00, 0x09});
        ADD_FAILURE() << "no refusal";
    } catch (const enrolink::ModuleRefused &refused) {
        EXPECT_STREQ(refused.what(), "the module refused the deletion of user 9: error code 0x05");
    }
    const size_t sent = request_count();
    // The first name is not a command's, and the second call gives one byte where a deletion takes
    // an id of two. The unchanged count shows that both were stopped ahead of the line.
    EXPECT_THROW((void)module.command("user_count"), std::invalid_argument);
    EXPECT_THROW((void)module.command("delete", {0x01}), std::invalid_argument);
    EXPECT_EQ(request_count(), sent);
}

// One failure from a scripted answer: the exception's class, kind, words,
// the library's lines, and what it carries.
struct FailureCase : NamedCase {
    // Pairs of a delay and the bytes sent after it; an empty script is silence.
    vmod::Script script;
    enrolink::Kind kind;
    const char *what;
    // In the order logged; the exception's log() and the handler are both held to this list.
    std::vector<std::string> log;
    // How far reading got: 1 when the sync bytes were missing or wrong, 2 when the answer stopped
    // after them, 3 when it stopped after the header. It stays 0 in the cases where a whole frame
    // came.
    int stage = 0;
    // The error code for module_error, the state for not_ready, and 0 for the kinds that carry
    // neither.
    unsigned code_or_state = 0;
    bool enrolment = false;  // the call is an enrolment, not a status query
};

// Each case runs as a test of its own, with a new terminal, device and model, so bytes left over
// from one failure cannot reach the next case.
class CxxFailures : public CxxModuleTest, public ::testing::WithParamInterface<FailureCase> {};

// Cases run from no bytes at all to whole replies that say no. In header_only, EF AA 00 00 03
// announces 3 data bytes that do not follow. In too_short, the 2 data bytes are the command byte
// and the error code, with the state missing. Where no intact frame came, the message adds that
// the module may have carried the request out; where one came, it does not.
const FailureCase kFailures[] = {
    {{"silence"},
     {},
     enrolink::Kind::no_answer,
     "no answer from the module to the status query"
     "; the request was sent: the module may have carried it out",
     {"56", "module_recv Error"},
     1},
    {{"sync_bytes_only"},
     {{0, {0xef, 0xaa}}},
     enrolink::Kind::bad_frame,
     "the answer to the status query stopped after its sync bytes"
     "; the request was sent: the module may have carried it out",
     {"72", "module_recv Error"},
     2},
    {{"header_only"},
     {{0, {0xef, 0xaa, 0x00, 0x00, 0x03}}},
     enrolink::Kind::bad_frame,
     "the answer to the status query stopped after its header"
     "; the request was sent: the module may have carried it out",
     {"83", "module_recv Error"},
     3},
    {{"wrong_sync"},
     {{0, {0x00, 0x01, 0x02}}},
     enrolink::Kind::bad_frame,
     "the answer to the status query did not start with the sync bytes EF AA"
     "; the request was sent: the module may have carried it out",
     {"62", "module_recv Error"},
     1},
    {{"wrong_check_byte"},
     {{0, with_wrong_check_byte(vmod::reply(protocol::kStatus, 0, {0}))}},
     enrolink::Kind::bad_frame,
     "the answer to the status query had a wrong check byte"
     "; the request was sent: the module may have carried it out",
     {"check sum error", "module_recv Error"}},
    {{"reply_to_another_command"},
     {{0, vmod::reply(protocol::kVersion, 0, padded("v"))}},
     enrolink::Kind::wrong_answer,
     "the answer to the status query was not a reply to it",
     {"msgId Error"}},
    {{"notice_first"},
     {{0, vmod::notice(1, 1)}},
     enrolink::Kind::wrong_answer,
     "the answer to the status query was not a reply to it",
     {"msgId Error"}},
    {{"too_short"},
     {{0, vmod::reply(protocol::kStatus, 0, {})}},
     enrolink::Kind::wrong_answer,
     "the answer to the status query was too short: 2 data bytes",
     {"answer too short: 2 data bytes"}},
    {{"error_code_1"},
     {{0, vmod::reply(protocol::kStatus, 0x01, {0})}},
     enrolink::Kind::module_error,
     "the module refused the status query: error code 0x01",
     {"error code = 0x1"},
     0,
     0x01},
    {{"error_code_ff"},
     {{0, vmod::reply(protocol::kStatus, 0xff, {0})}},
     enrolink::Kind::module_error,
     "the module refused the status query: error code 0xff",
     {"error code = 0xff"},
     0,
     0xff},
    {{"state_1"},
     {{0, vmod::reply(protocol::kStatus, 0, {0x01})}},
     enrolink::Kind::not_ready,
     "the module is not ready: state 0x01",
     {"state code = 0x1"},
     0,
     0x01},
    {{"state_ff"},
     {{0, vmod::reply(protocol::kStatus, 0, {0xff})}},
     enrolink::Kind::not_ready,
     "the module is not ready: state 0xff",
     {"state code = 0xff"},
     0,
     0xff},
    {{"enrolment_notice_of_state"},
     {{0, vmod::notice(1, 0x0102)}},
     enrolink::Kind::not_ready,
     "the module refused the enrolment: state 0x0102",
     {"state error = 0x102"},
     0,
     0x0102,
     true},
    {{"enrolment_refused"},
     {{0, vmod::reply(protocol::kEnroll, 0x04, {0, 0})}},
     enrolink::Kind::module_error,
     "the module refused the enrolment: error code 0x04",
     {"error code = 0x4"},
     0,
     0x04,
     true},
};

TEST_P(CxxFailures, ThrowTheirKindWithTheLibrarysLines) {
    const FailureCase &c = GetParam();
    enrolink::Module module{path()};
    // Queued before the call, as next() turns to the model when it finds no script.
    answer_script(c.script);
    const Thrown error = thrown_by([&] {
        if (c.enrolment) {
            module.enroll("x");
        } else {
            module.status();
        }
    });
    // Stops here when nothing was thrown; the fields below would only hold their defaults.
    ASSERT_TRUE(error.thrown);
    EXPECT_EQ(error.kind, c.kind) << enrolink::kind_name(error.kind);
    // kind() alone would also match a plain Error given the right kind. Callers catch by class, so
    // the class is checked as well.
    EXPECT_EQ(error.as, c.kind) << "thrown as the class of its kind";
    EXPECT_EQ(error.what, c.what);
    // Holds for the refusals and wrong answers too, although their messages do not mention it.
    EXPECT_TRUE(error.sent) << "every case's request went out";
    EXPECT_EQ(error.log, c.log);
    EXPECT_EQ(error.stage, c.stage);
    EXPECT_EQ(error.code_or_state, c.code_or_state);
    std::vector<std::string> handed;
    for (const auto &[level, line] : log_lines()) {
        // In these cases the handler gets failure lines only: a trace line would show up here as
        // another level.
        EXPECT_EQ(level, enrolink::kLogError);
        handed.push_back(line);
    }
    EXPECT_EQ(handed, c.log) << "the handler gets the same lines";
}

INSTANTIATE_TEST_SUITE_P(Scripted, CxxFailures, ::testing::ValuesIn(kFailures), CaseName());

TEST_F(CxxModuleTest, EveryStateAndEveryErrorCodeIsCarried) {
    enrolink::Module module{path()};
    // Starts at 1 because 0 means ready in the state and success in the error code. The counter is
    // wider than a byte on purpose: a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (unsigned value = 1; value <= 0xff; ++value) {
        answer(vmod::reply(protocol::kStatus, 0, {static_cast<uint8_t>(value)}));
        const Thrown state = thrown_by([&] { module.status(); });
        EXPECT_EQ(state.as, enrolink::Kind::not_ready);
        EXPECT_EQ(state.code_or_state, value);
        // The same value now sits in the error code with the state at 0, so a mix-up of the two
        // fields shows as the wrong class.
        answer(vmod::reply(protocol::kStatus, static_cast<uint8_t>(value), {0}));
        const Thrown code = thrown_by([&] { module.status(); });
        EXPECT_EQ(code.as, enrolink::Kind::module_error);
        EXPECT_EQ(code.code_or_state, value);
    }
}

TEST_F(CxxModuleTest, AReplyLongerThanARecordIsAWrongAnswer) {
    enrolink::Module module{path()};
    // One byte too many: command byte, error code, 2 id bytes, 32 name bytes and the attribute
    // make 37, and the extra 0 makes 38.
    answer(vmod::reply(protocol::kUser, 0, joined({{0, 1}, padded("x"), {7, 0}})));
    const Thrown error = thrown_by([&] { module.user(1); });
    EXPECT_EQ(error.as, enrolink::Kind::wrong_answer);
    EXPECT_EQ(error.what, "the answer to the query for user 1 was too long: 38 data bytes");
    EXPECT_EQ(error.log, std::vector<std::string>{"answer too long: 38 data bytes"});
}

TEST_F(CxxModuleTest, PortFailuresOnOpeningSayWhy) {
    // The exception's message and the logged line are worded differently, so each case lists both.
    struct Case {
        std::string device;
        std::string what;
        int error_number;
        std::string line;  // what the library logged
    };
    // A path that cannot be found, the empty one included, gives ENOENT. One that exists without
    // being a serial port, whether a device or a directory, gives ENOTTY.
    const std::vector<Case> cases = {
        {"/nonexistent/port", "cannot open /nonexistent/port: No such file or directory", ENOENT,
         "uart_init: unable to open device /nonexistent/port, error is No such file or "
         "directory"},
        {"/dev/null", "/dev/null is not a serial port", ENOTTY,
         "enrolink_session_open: /dev/null is not a serial port"},
        {"/tmp", "/tmp is not a serial port", ENOTTY,
         "enrolink_session_open: /tmp is not a serial port"},
        {"", "cannot open : No such file or directory", ENOENT,
         "uart_init: unable to open device , error is No such file or directory"},
    };
    for (const Case &c : cases) {
        // The constructor itself has to throw; no method is called on the Module.
        const Thrown error = thrown_by([&] { enrolink::Module module{c.device}; });
        EXPECT_EQ(error.as, enrolink::Kind::port) << c.device;
        EXPECT_EQ(error.what, c.what);
        EXPECT_EQ(error.error_number, c.error_number) << c.device;
        EXPECT_EQ(error.log, std::vector<std::string>{c.line});
    }
}

TEST_F(CxxModuleTest, APortAnotherProgramHoldsIsBusyAtOnce) {
    // The tool's lock: an exclusive flock(2) on the device, held by another
    // open file description.
    common::UniqueFd other(open(path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(other.valid());
    // flock(2) sets open file descriptions against each other, not processes, so a second open in
    // this process is enough to play the other program.
    ASSERT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), 0);
    const Thrown busy = thrown_by([&] { enrolink::Module module{path()}; });
    EXPECT_EQ(busy.as, enrolink::Kind::port);
    EXPECT_EQ(busy.what, path() + " is busy (another program is using it)");
    // The error flock(2) gives with LOCK_NB when the lock is taken; without that flag the
    // constructor would wait for the holder.
    EXPECT_EQ(busy.error_number, EWOULDBLOCK);
    EXPECT_EQ(request_count(), 0u);
    // Closing the descriptor gives up its lock, which the Module on the next line needs.
    other.reset();
    enrolink::Module module{path()};
    module.status();
    // While it lives, others cannot lock; once it is gone they can.
    common::UniqueFd again(open(path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    // Opening the device still works while the Module holds it; it is the lock that is refused.
    EXPECT_NE(flock(again.get(), LOCK_EX | LOCK_NB), 0);
    { enrolink::Module gone = std::move(module); }
    // The block above moved the port into `gone`, whose destructor ran at the closing brace.
    // `module` is still in scope but no longer holds the port, so the descriptor refused before
    // now gets the lock.
    EXPECT_EQ(flock(again.get(), LOCK_EX | LOCK_NB), 0) << "the destructor releases the lock";
}

// The lock is on the file: a second Module is refused under the same path
// and under a link to it, and the first goes on; moving keeps the port,
// closing gives it back.
TEST_F(CxxModuleTest, ASecondModuleOnThePortIsBusyUnderAnyPathUntilTheFirstIsClosed) {
    enrolink::Module first{path()};
    first.status();
    // The process id keeps test runs that share a temporary directory from using the same link.
    const std::string link = ::testing::TempDir() + "enrolink-cxx-link-" + std::to_string(getpid());
    (void)unlink(link.c_str());
    ASSERT_EQ(symlink(path().c_str(), link.c_str()), 0);
    // Both names lead to one file and so to one lock, while the message repeats the path as the
    // caller gave it.
    for (const std::string &other : {path(), link}) {
        const Thrown busy = thrown_by([&] { enrolink::Module second{other}; });
        EXPECT_EQ(busy.as, enrolink::Kind::port) << other;
        EXPECT_EQ(busy.what, other + " is busy (another program is using it)");
        EXPECT_EQ(busy.error_number, EWOULDBLOCK);
    }
    first.status();
    // Two is the first Module's two status queries.
    EXPECT_EQ(request_count(), 2u) << "the refused ones sent nothing";
    // A moved-from Module says so; the one moved to goes on.
    enrolink::Module moved = std::move(first);
    // Uses `first` after the move on purpose: it has to throw an Error and not touch the port that
    // `moved` now owns.
    EXPECT_EQ(thrown_by([&] { first.status(); }).what, "this Module was moved from");  // NOLINT
    moved.status();
    moved.close();
    EXPECT_EQ(thrown_by([&] { moved.status(); }).what, "the Module for " + path() + " was closed");
    // Opened through the link while `moved` still exists: close() alone must have released the
    // lock, without waiting for the destructor.
    enrolink::Module again{link};
    again.status();
    (void)unlink(link.c_str());
}

TEST_F(CxxModuleTest, TheHandlerGetsTracesAtTheTraceLevel) {
    enrolink::Module module{path()};
    // Raised after the Module is opened, so that the lines collected are those of the one status
    // query.
    enrolink::set_log_level(4);
    module.status();
    // In the request, EF AA is followed by the id 11, the size 00 00 and the check byte 11. In the
    // reply come the id 00, the size 00 03, the data 11 00 00 and the check byte 12, which is the
    // exclusive or of all bytes after the sync bytes: 03 ^ 11 = 12 in hex.
    const std::vector<LogLine> expected = {
        {4, "cmd = module_getStatus"},
        {4, "-------------send start ------------"},
        {4, "0xef\t0xaa\t0x11\t0x0\t0x0\t0x11\t"},
        {4, "-------------send end -------------"},
        {4, "-------------recv start-------------"},
        {4, "0xef\t0xaa\t0x0\t0x0\t0x3\t0x11\t0x0\t0x0\t0x12\t"},
        {4, "-------------recv end -------------"},
    };
    EXPECT_EQ(log_lines(), expected);
    clear_log();
    // At this level the handler gets nothing, yet the exception still has to carry its lines.
    enrolink::set_log_level(0);
    stay_silent();
    const Thrown silent = thrown_by([&] { module.status(); });
    EXPECT_EQ(silent.log, (std::vector<std::string>{"56", "module_recv Error"}))
        << "the reason is kept whatever the level";
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(CxxModuleTest, TheDefaultHandlerWritesWhatTheLibraryWould) {
    // Takes out the fixture's collecting handler, so that lines go to standard error, where the
    // capture below picks them up.
    enrolink::set_log_handler(nullptr);
    enrolink::Module module{path()};
    enrolink::set_log_level(4);
    common::StderrCapture stderr_text;
    module.status();
    // Silences the user query only: the status query before it was already answered by the model.
    stay_silent();
    (void)thrown_by([&] { module.user(1); });
    enrolink::set_log_level(1);  // as the library at 1: nothing, not even failures
    stay_silent();
    EXPECT_EQ(thrown_by([&] { module.status(); }).as, enrolink::Kind::no_answer);
    // The status query leaves a send and a receive trace. The user query leaves its send trace,
    // with the check byte 22 ^ 02 ^ 01 = 21 in hex, and then the two failure lines; no byte came,
    // so there is no receive trace. The last call, made at level 1, adds nothing.
    EXPECT_EQ(stderr_text.finish(),
              "\ncmd = module_getStatus\n\n-------------send start ------------\n"
              "0xef\t0xaa\t0x11\t0x0\t0x0\t0x11\t\n-------------send end -------------\n"
              "\n-------------recv start-------------\n"
              "0xef\t0xaa\t0x0\t0x0\t0x3\t0x11\t0x0\t0x0\t0x12\t\n"
              "-------------recv end -------------\n"
              "\ncmd = module_getUserInfo\n\n-------------send start ------------\n"
              "0xef\t0xaa\t0x22\t0x0\t0x2\t0x0\t0x1\t0x21\t\n-------------send end -------------\n"
              "56\nmodule_recv Error");
}

TEST_F(CxxModuleTest, AModuleCallFromTheHandlerThrowsInsteadOfWaitingForItself) {
    enrolink::Module module{path()};
    std::string inner;
    // Runs inside the outer status() call, which is still in progress when the handler calls the
    // same Module again.
    enrolink::set_log_handler([&](int, std::string_view) {
        try {
            module.status();
        } catch (const enrolink::Error &e) {
            // Caught inside the handler so that the outer call can end with its own failure; an
            // exception leaving the handler would replace it.
            inner = e.what();
        }
    });
    // One silent script is enough, because the inner call throws before it sends anything.
    stay_silent();
    EXPECT_EQ(thrown_by([&] { module.status(); }).as, enrolink::Kind::no_answer);
    EXPECT_EQ(inner, "a Module call from the log handler would wait for the call that runs it");
}

TEST_F(CxxModuleTest, WhatTheHandlerThrowsReachesTheCaller) {
    enrolink::Module module{path()};
    enrolink::set_log_handler([](int, std::string_view) { throw std::runtime_error("handler"); });
    // The silence makes the call fail and log, which is what runs the handler. Its exception then
    // reaches the caller in place of NoAnswer.
    stay_silent();
    EXPECT_THROW(module.status(), std::runtime_error);
    enrolink::set_log_handler(nullptr);
}

TEST(CxxKinds, NamesAreTheProtocolsKinds) {
    for (const protocol::KindRow &row : protocol::kKinds) {
        // The cast rests on the enum having the same numbers as the protocol's table; a kind
        // renumbered on one side would get the wrong name here.
        EXPECT_STREQ(enrolink::kind_name(static_cast<enrolink::Kind>(row.kind)), row.name);
    }
    EXPECT_STREQ(enrolink::kind_name(enrolink::Kind::no_answer), "no-answer");
    // The check byte is the exclusive or of the bytes, so it starts from 0, and 0 is the result
    // for no bytes.
    EXPECT_EQ(enrolink::checksum({0x11, 0x00, 0x00}), 0x11);
    EXPECT_EQ(enrolink::checksum(std::vector<uint8_t>{}), 0);
}

// sent() travels with every copy of a failed call's exception, and with
// what it was caught as; an exception a program makes was sent by nobody.
TEST_F(CxxModuleTest, SentStaysWithEveryCopy) {
    EXPECT_FALSE(enrolink::Error("made here").sent());
    EXPECT_FALSE(enrolink::NoAnswer("made here", {}, 1).sent());
    enrolink::Module module{path()};
    stay_silent();
    std::optional<enrolink::Error> kept;
    try {
        module.remove_all_users();
    } catch (const enrolink::Error &e) {
        kept = e;  // sliced to the base: what a handler keeps of it
    }
    // `kept` is empty if the call did not throw, and the lines below dereference it.
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->sent());
    // A copy of the sliced copy: the flag, the lines and the message all have to live in the base
    // class to get this far.
    const enrolink::Error copy = *kept;
    EXPECT_TRUE(copy.sent());
    EXPECT_EQ(copy.log(), kept->log());
    EXPECT_EQ(std::string(copy.what()),
              "no answer from the module to the deletion of all users; the request was sent: the "
              "module may have carried it out");
}

TEST_F(CxxModuleTest, CallsFromSeveralThreadsAreSerialised) {
    enrolink::Module module{path()};
    const enrolink::UserId alice = module.enroll("alice", 9);
    constexpr int kThreads = 4;
    constexpr int kCalls = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                try {
                    // Offset by the thread's number, so the threads differ at the same step:
                    // thread 0 starts with status, thread 1 with the version, thread 2 with the
                    // user. Each reply has its own shape, so one that reached the wrong thread
                    // would be noticed.
                    switch ((t + i) % 3) {
                    case 0:
                        module.status();
                        break;
                    case 1:
                        wrong += module.version_text() == "enrolink-sim 1.0" ? 0 : 1;
                        break;
                    default:
                        wrong += module.user(alice).name() == "alice" ? 0 : 1;
                    }
                } catch (const std::exception &) {
                    // An exception that left the thread's function would end the whole process, so
                    // it is counted instead.
                    ++wrong;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // The enrolment and 4 * 25 calls make 101 requests.
    EXPECT_EQ(request_count(), 1u + kThreads * kCalls) << "every call one whole exchange";
    for (const vmod::Frame &frame : device_->requests()) {
        // Bytes of two requests mixed on the line could yield a frame whose id belongs to no
        // command.
        EXPECT_TRUE(protocol::find_command(frame.msg_id) != nullptr) << "no interleaved frames";
    }
}

// Two Modules on two ports, each driven from its own thread: every result is
// its own module's, and the two run side by side, not one after the other.
TEST_F(CxxModuleTest, ModulesOnTwoPortsWorkFromTwoThreadsAtOnce) {
    // The second port has its own terminal, model and device, and does not use the fixture's
    // script queue.
    common::Pty other_pty;
    vmod::ModuleModel other_model;
    vmod::Device other_device(other_pty.master(), [&](const vmod::Frame &request) {
        return vmod::Script{{0, other_model.answer(request)}};
    });
    enrolink::Module here{path()};
    enrolink::Module there{other_pty.slave_path()};
    constexpr int kRounds = 8;
    // Counts its mismatches through `wrong`. Each thread gets an int of its own, read after the
    // join, so no atomic is needed. The user list must be empty at the start, because the module's
    // whole list is compared with the ids enrolled here.
    auto drive = [](enrolink::Module &module, const std::string &prefix, int *wrong) {
        std::vector<enrolink::UserId> ids;
        for (int i = 0; i < kRounds; ++i) {
            const std::string name = prefix + std::to_string(i);
            ids.push_back(module.enroll(name));
            module.status();
            *wrong += module.user(ids.back()).name() == name ? 0 : 1;
        }
        *wrong += module.user_ids() == ids ? 0 : 1;
        // Takes out the first of the 8 users, so 7 have to remain.
        module.remove_user(ids.front());
        *wrong += module.user_ids().size() == ids.size() - 1 ? 0 : 1;
    };
    int wrong_alone = 0;
    const long alone = elapsed_ms([&] { drive(here, "solo", &wrong_alone); });
    // The solo run leaves 7 users behind, which would make the list comparison in the next run on
    // this port fail.
    here.remove_all_users();
    int wrong_here = 0;
    int wrong_there = 0;
    const long both = elapsed_ms([&] {
        std::thread one([&] { drive(here, "here", &wrong_here); });
        std::thread two([&] { drive(there, "there", &wrong_there); });
        one.join();
        two.join();
    });
    EXPECT_EQ(wrong_alone + wrong_here + wrong_there, 0);
    // Two runs one after the other would take about twice the solo time. With a solo time of 1000
    // ms the limit is 1600 ms, below the 2000 ms of a serial run and with room for a loaded
    // machine.
    EXPECT_LT(both, alone * 3 / 2 + 100) << "alone " << alone << " ms";
}

// A verification waiting for the module, cancelled from another thread:
// it ends within 50 ms of the cancel, says the module may still act on it,
// and the next call works. A cancel with no call in progress does nothing.
TEST_F(CxxModuleTest, ACancelledCallEndsAtOnceAndTheNextOneWorks) {
    enrolink::Module module{path()};
    // If this cancel were remembered, the status query on the next line would end as cancelled.
    module.cancel();
    module.status();
    // Queued after the status query, which would otherwise have used up the script and left the
    // verification to be answered.
    stay_silent();
    std::atomic<long> ended_at{0};
    const Stopwatch clock;
    Thrown cancelled;
    bool sent = false;
    std::thread call([&] {
        cancelled = thrown_by([&] {
            // Thrown::sent comes from the base class; this reads the flag through Cancelled
            // itself, then rethrows so that thrown_by() still sees the exception.
            try {
                module.verify();
            } catch (const enrolink::Cancelled &e) {
                sent = e.sent();
                throw;
            }
        });
        // Taken on the calling thread as soon as the call ends, so the time the join needs is not
        // counted.
        ended_at = clock.ms();
    });
    // Gives the thread time to send its request and start waiting. A cancel that came before the
    // call would do nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long cancelled_at = clock.ms();
    module.cancel();
    // `cancelled` and `sent` are plain variables written by the thread; they may be read only
    // after this join.
    call.join();
    EXPECT_LT(ended_at.load() - cancelled_at, 50);
    EXPECT_EQ(cancelled.as, enrolink::Kind::cancelled);
    EXPECT_EQ(
        cancelled.what,
        "the verification was cancelled while it waited for its answer; the request was sent: "
        "the module may have carried it out");
    EXPECT_TRUE(sent);
    EXPECT_EQ(module.version_text(), "enrolink-sim 1.0");
}

// After a failure, the next call first drains the line until it is quiet:
// on a line that never goes quiet it gives up after its 20 checks of 300 ms.
TEST_F(CxxModuleTest, TheDrainGivesUpOnALineThatNeverGoesQuietAfterTwentyChecks) {
    enrolink::Module module{path()};
    std::atomic<bool> chatting{true};
    std::thread chatter([&] {
        while (chatting.load()) {
            // One byte every 20 ms falls well within each 300 ms check, so no check finds the line
            // quiet.
            device_->send({0x00});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const long ms = elapsed_ms([&] { module.drain(); });
    // Cleared before the join, or the loop would not end and the join would block.
    chatting = false;
    chatter.join();
    // Twenty checks take about 6000 ms. The bounds of 5850 and 6280 ms leave out both 19 checks,
    // at 5700 ms, and 21, at 6300 ms.
    EXPECT_GE(ms, 20 * 300 - 150);
    EXPECT_LT(ms, 21 * 300 - 20);
}

TEST_F(CxxModuleTest, OnlyAFailureThatMayLeaveBytesBehindIsDrainedBefore) {
    enrolink::Module module{path()};
    // Times one status query answered by the model. Waiting for a quiet line costs at least 300
    // ms, so a call under 250 ms did not drain and one of 300 ms or more did.
    auto next_call_ms = [&] { return elapsed_ms([&] { module.status(); }); };
    // A whole reply refusing the call, or the status query's state: nothing
    // is left on the line, and the next call goes at once.
    answer(vmod::reply(protocol::kStatus, 0x05, {0}));
    EXPECT_THROW(module.status(), enrolink::ModuleRefused);
    EXPECT_LT(next_call_ms(), 250);
    answer(vmod::reply(protocol::kStatus, 0, {0x02}));
    EXPECT_THROW(module.status(), enrolink::NotReady);
    EXPECT_LT(next_call_ms(), 250);
    // A notice of state answering an enrolment may be followed by its reply;
    // a silence by a late answer: the next call waits for the line to be quiet.
    answer(vmod::notice(1, 0x0001));
    EXPECT_THROW(module.enroll("x"), enrolink::NotReady);
    EXPECT_GE(next_call_ms(), 300);
    stay_silent();
    EXPECT_THROW(module.status(), enrolink::NoAnswer);
    EXPECT_GE(next_call_ms(), 300);
    // The call before has already drained and succeeded, so nothing is left to wait for.
    EXPECT_LT(next_call_ms(), 250) << "once";
}

TEST_F(CxxModuleTest, WhatArrivesAfterAFailureIsNotTheNextCallsAnswer) {
    enrolink::Module module{path()};
    // The status query's answer comes after its budget; then a stray reply
    // to another command arrives before the next call.
    answer_script({{350, vmod::reply(protocol::kStatus, 0, {0})},
                   {10, vmod::reply(protocol::kUserIds, 0, {1, 0, 9})}});
    // Both scripted replies arrive after this call has given up. Without the drain, version_text()
    // would read the late status reply as its own answer.
    EXPECT_THROW(module.status(), enrolink::NoAnswer);
    EXPECT_EQ(module.version_text(), "enrolink-sim 1.0");
    // The stray reply lists one user, number 9, while the model has none enrolled. An empty list
    // shows that the answer came from the model.
    EXPECT_TRUE(module.user_ids().empty());
}

TEST_F(CxxModuleTest, AfterForkTheParentsModuleIsTheParentsAlone) {
    enrolink::Module module{path()};
    module.status();
    // A failed expectation in the child would be recorded in the child's copy of the test only.
    // The child therefore just reports text, and the parent checks it.
    const ChildSaid child = run_in_child([&] {
        // What the child saw, one line per attempt; nothing else.
        std::string seen;
        for (const auto &attempt : std::vector<std::function<void()>>{
                 [&] { module.status(); },
                 [&] { enrolink::Module mine{path()}; },
             }) {
            try {
                attempt();
                seen += "ok\n";
            } catch (const enrolink::Error &e) {
                seen += std::string(e.what()) + "\n";
            }
        }
        return seen;
    });
    ASSERT_GT(child.pid, 0);
    const std::string &seen = child.text;
    // The first line is the inherited Module refusing to work in the child. The second is a new
    // open of the same port, which is busy because the parent's Module still holds the lock.
    EXPECT_EQ(seen, "the Module for " + path() +
                        " was opened by the parent of this process (before fork()): parent and "
                        "child would talk over the one port at once; open a Module of its own "
                        "here\n" +
                        path() + " is busy (another program is using it)\n");
    module.status();  // the parent's Module goes on in the parent
    // Two is the parent's status query before the fork and the one after it.
    EXPECT_EQ(request_count(), 2u) << "the child sent nothing";
}

TEST_F(CxxModuleTest, AChildForkedDuringACallCanCallAtOnce) {
    common::Pty other;  // the child's own port: nobody answers on it
    enrolink::Module module{path()};
    stay_silent();
    std::thread busy([&] { EXPECT_THROW(module.status(), enrolink::NoAnswer); });
    std::this_thread::sleep_for(std::chrono::milliseconds(80));  // the call holds the port
    // fork() copies only the calling thread. A lock held by `busy` at this moment would stay
    // locked in the child with no thread there to release it, which is what the child's call puts
    // to the test.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes tell the outcomes apart: 0 for the expected NoAnswer, 1 if the call
        // succeeded, 2 for another exception. 3 is the value before an outcome is known.
        int code = 3;
        try {
            enrolink::Module mine{other.slave_path()};
            mine.status();
            code = 1;
        } catch (const enrolink::NoAnswer &) {
            code = 0;  // asked and waited: the port's lock and the capture were free
        } catch (...) {
            code = 2;
        }
        // Leaves without running destructors or the rest of the test program. A normal return
        // would destroy the copied `busy`, still joinable, and end in std::terminate().
        _exit(code);
    }
    int status = 0;
    pid_t done = 0;
    const long took = elapsed_ms([&] {
        // waitpid() with WNOHANG returns 0 while the child runs. 300 polls of 10 ms bound the wait
        // to about 3 seconds, so a stuck child fails the test instead of blocking it.
        for (int waited = 0; (done = waitpid(child, &status, WNOHANG)) == 0 && waited < 300;
             ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    if (done == 0) {
        // Ends and reaps the stuck child so that none is left behind. The status then tells of a
        // signal, so the exit check below fails too.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the child hung";
    }
    // The thread uses `module` and has to be finished before the test's locals are destroyed.
    busy.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(took, 2000);
}
