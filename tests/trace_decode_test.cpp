// Real traces: the library at log level 4 against the virtual module, with
// each of the simulator's faults, read back by the trace reader.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cases.h"
#include "common/stderr_capture.h"
#include "diagnostics/line_events.h"
#include "diagnostics/trace_reader.h"
#include "enrolink.h"
#include "sim/faults.h"
#include "sim/module_model.h"
#include "sim/virtual_module.h"
#include "support/json_value.h"

namespace {

// The virtual module as enrolink-sim runs it: the model's answer, spoilt by
// the fault when there is one. It knows user 1, "alice", attr 3.
class TracedSession {
  public:
    // The handler captures this and runs for each request the device receives. Requests can come
    // only once trace() has opened the slave side, so the user loaded in the body below is there
    // before the first one.
    explicit TracedSession(const vmod::Fault *fault)
        : fault_(fault), device_(pty_.master(), [this](const vmod::Frame &request) {
              const vmod::Bytes answer = model_.answer(request);
              const vmod::Bytes sent = fault_ != nullptr ? fault_->spoil(answer) : answer;
              // A fault may leave nothing to send, and then the script is empty and the library
              // waits out its budget. Otherwise the whole answer goes out as one entry.
              return sent.empty() ? vmod::Script{} : vmod::Script{{0, sent}};
          }) {
        std::string error;
        // The record is id, attr and user data in hex: "alice" is 10 digits, and 54 zeros fill it
        // up to 64, or 32 bytes.
        EXPECT_TRUE(model_.parse("1 3 616c696365" + std::string(54, '0') + "\n", &error)) << error;
    }

    // What the library prints at level 4 while `calls` run.
    template <typename Calls>
    std::string trace(Calls calls) {
        // The port is opened before the level is raised and the capture begins, so the trace holds
        // just what the calls print.
        EXPECT_EQ(module_init(pty_.slave_path().c_str()), 0);
        set_log_level(4);
        common::StderrCapture capture;
        calls();
        // The level belongs to the library, not to this session, so it is lowered again before
        // other tests run in the same process.
        set_log_level(2);
        return capture.finish();
    }

  private:
    // The order of these members matters. They are built from top to bottom and destroyed in
    // reverse, so the device, whose handler uses the fault and the model and which works on the
    // pty's master side, comes last and goes first.
    const vmod::Fault *fault_;
    vmod::ModuleModel model_;
    common::Pty pty_;
    vmod::Device device_;
};

// Splits the id into its two bytes, so 0x0102 becomes 0x01 and 0x02, and leaves every other field
// zero.
module_user_info user(uint16_t id) {
    module_user_info record{};
    record.id_high = static_cast<uint8_t>(id >> 8);
    record.id_low = static_cast<uint8_t>(id);
    return record;
}

// A status query and the record of user 1: short budgets, so that a fault
// that leaves the module silent is waited out quickly.
void status_and_info() {
    (void)module_getStatus();
    // The results of both calls are dropped, since under a fault they are expected to fail and
    // only the printed trace is judged.
    module_user_info record = user(1);
    (void)module_getUserInfo(&record);
}

struct FaultCase : NamedCase {
    const char *fault;  // as given to enrolink-sim --fault
    // The full text for both commands, compared exactly. For corrupt-checksum the check byte is
    // inverted: 0x12 becomes 0xed and 0x67 becomes 0x98. For truncate the info answer has 2 sync
    // bytes, 1 of msgId, 2 of size, 37 of data and 1 check byte, 43 in all, of which 21 arrive.
    const char *decoded;
};

// What people read, line for line. With garbage the library judges only the
// two bytes it read, which it never traces; with notice-first the status
// reply after the notice stays queued, and the info query reads it.
const FaultCase kFaultCases[] = {
    {{"CorruptChecksum"}, "corrupt-checksum", R"(status (module_getStatus)
  host>   status request; check byte ok
  <module reply to status: error code 0x00, state 0x00; check byte 0xed should be 0x12
  library check sum error: the check byte is not the XOR of msgId, size and data: a byte changed on the way
  library module_recv Error: the command gave up on the answer; the line before it says why
info (module_getUserInfo)
  host>   info request: user 1; check byte ok
  <module reply to info: error code 0x00, user 1, user data "alice", attr 3; check byte 0x98 should be 0x67
  library check sum error: the check byte is not the XOR of msgId, size and data: a byte changed on the way
  library module_recv Error: the command gave up on the answer; the line before it says why
)"},
    {{"Drop"}, "drop", R"(status (module_getStatus)
  host>   status request; check byte ok
  library 56: no sync bytes within the budget: nothing came back before the command's budget ran out
  library module_recv Error: the command gave up on the answer; the line before it says why
info (module_getUserInfo)
  host>   info request: user 1; check byte ok
  library 56: no sync bytes within the budget: nothing came back before the command's budget ran out
  library module_recv Error: the command gave up on the answer; the line before it says why
)"},
    {{"NoticeFirst"}, "notice-first", R"(status (module_getStatus)
  host>   status request; check byte ok
  <module notice: nid 0x01, state 0x0001, then 1 more byte: 00; check byte ok; status takes no notice
  library msgId Error: a whole frame, but not a reply to this command: a notice, or a reply to another command (often a late answer to an earlier one)
info (module_getUserInfo)
  host>   info request: user 1; check byte ok
  <module reply to status: error code 0x00, state 0x00; check byte ok; not an answer to info
  library msgId Error: a whole frame, but not a reply to this command: a notice, or a reply to another command (often a late answer to an earlier one)
)"},
    {{"Garbage"}, "garbage", R"(status (module_getStatus)
  host>   status request; check byte ok
  library 62: the first two bytes were not the sync bytes EF AA: noise, or the rest of an earlier answer; the bytes after them stay queued
  library module_recv Error: the command gave up on the answer; the line before it says why
info (module_getUserInfo)
  host>   info request: user 1; check byte ok
  library 62: the first two bytes were not the sync bytes EF AA: noise, or the rest of an earlier answer; the bytes after them stay queued
  library module_recv Error: the command gave up on the answer; the line before it says why
)"},
    {{"Truncate"}, "truncate", R"(status (module_getStatus)
  host>   status request; check byte ok
  library 83: data and check byte did not all arrive: after the header, nothing more came within the budget
  library module_recv Error: the command gave up on the answer; the line before it says why
info (module_getUserInfo)
  host>   info request: user 1; check byte ok
  <module incomplete frame: 21 of 43 bytes (msgId 0x00, size 37): ef aa 00 00 25 22 00 00 01 61 6c 69 63 65 00 00 00 00 00 00 00
  library incomplete frame: 21 of 43 bytes: the frame ended before all its bytes arrived: the answer was cut short, and its last byte is not taken for the check byte
  library module_recv Error: the command gave up on the answer; the line before it says why
)"},
};

// The events' lines, each with its line end.
std::string decoded(const std::string &trace) {
    // Besides collecting the readable lines, this passes each event through its JSON form, so
    // every trace decoded here also checks that the JSON parses. Its members are not compared.
    std::string out;
    for (const diagnostics::LineEvent &event : diagnostics::read_trace(trace)) {
        out += diagnostics::event_text(event) + "\n";
        EXPECT_TRUE(parse_json(diagnostics::event_json(event))) << diagnostics::event_json(event);
    }
    return out;
}

class FaultTraces : public ::testing::TestWithParam<FaultCase> {};

// Runs the whole path: the simulator spoils its answers, the library reads them over the pty and
// prints its trace, and the reader turns that text back into events.
TEST_P(FaultTraces, ReadAsTheLibrarySawThem) {
    const vmod::Fault *fault = vmod::fault_named(GetParam().fault);
    // Fatal, because a null fault is valid for the session and means unspoilt answers: a mistyped
    // name would otherwise show up as a puzzling difference in the text.
    ASSERT_NE(fault, nullptr);
    TracedSession session(fault);
    const std::string trace = session.trace(status_and_info);
    // A mismatch also prints the raw trace, which tells whether the library or the reader changed.
    EXPECT_EQ(decoded(trace), GetParam().decoded) << trace;
}

INSTANTIATE_TEST_SUITE_P(EachFault, FaultTraces, ::testing::ValuesIn(kFaultCases), CaseName());

// Goes from the simulator's list to the table, so a fault added there without a decoded text here
// fails by name. The set holds each name once, so the count is 0 or 1 and two rows for one fault
// would not be noticed.
TEST(FaultTraces, EveryFaultHasACase) {
    std::set<std::string> covered;
    for (const FaultCase &c : kFaultCases) {
        covered.insert(c.fault);
    }
    for (const vmod::Fault &fault : vmod::faults()) {
        EXPECT_EQ(covered.count(fault.name), 1u) << "no decoded trace for --fault " << fault.name;
    }
}

// One session runs all the commands, and their order counts because the model keeps its users. The
// list has 1 user before the enrolment, the new user gets id 2 because 1 is taken, and that same
// id is deleted afterwards.
TEST(GoodTrace, EveryCommandReadsAsSentAndAnswered) {
    TracedSession session(nullptr);
    // A failed check in here does not disturb the trace: gtest reports to standard output, and
    // only standard error is captured.
    const std::string trace = session.trace([] {
        uint8_t version[32];
        uint8_t list[511];
        module_user_info record = user(1);
        // Zeroed first, so the user data after "bob" is zero and both params read 0x00 in the
        // decoded request.
        module_enroll_data request{};
        request.enroll_attr = 2;
        request.user_data[0] = 'b';
        request.user_data[1] = 'o';
        request.user_data[2] = 'b';
        EXPECT_EQ(module_getStatus(), 0);
        EXPECT_EQ(module_getVersion(version), 0);
        // The result is the number of users listed, whereas the enrolment below returns the new
        // id. The other calls return 0 on success.
        EXPECT_EQ(module_getAllUserId(list), 1);
        EXPECT_EQ(module_getUserInfo(&record), 0);
        EXPECT_EQ(module_enrollSingle(request), 2);
        // The record passed in is that of user 1, but the decoded reply names user 2, "bob", whom
        // the model reports as recognised.
        EXPECT_EQ(module_verify(&record), 0);
        EXPECT_EQ(module_deleteUser(2), 0);
        EXPECT_EQ(module_deleteAll(), 0);
        EXPECT_EQ(module_reset(), 0);
    });
    // Each command gives three lines: its name, the request and the reply. No library line may
    // appear, since nothing failed.
    EXPECT_EQ(decoded(trace), R"(status (module_getStatus)
  host>   status request; check byte ok
  <module reply to status: error code 0x00, state 0x00; check byte ok
version (module_getVersion)
  host>   version request; check byte ok
  <module reply to version: error code 0x00, version "enrolink-sim 1.0"; check byte ok
users (module_getAllUserId)
  host>   users request; check byte ok
  <module reply to users: error code 0x00, 1 user: 1; check byte ok
info (module_getUserInfo)
  host>   info request: user 1; check byte ok
  <module reply to info: error code 0x00, user 1, user data "alice", attr 3; check byte ok
enroll (module_enrollSingle)
  host>   enroll request: attr 2, user data "bob", param1 0x00, param2 0x00; check byte ok
  <module reply to enroll: error code 0x00, user 2; check byte ok
verify (module_verify)
  host>   verify request: data hex 0001; check byte ok
  <module reply to verify: error code 0x00, user 2, user data "bob", attr 2; check byte ok
delete (module_deleteUser)
  host>   delete request: user 2; check byte ok
  <module reply to delete: error code 0x00; check byte ok
delete-all (module_deleteAll)
  host>   delete-all request; check byte ok
  <module reply to delete-all: error code 0x00; check byte ok
reset (module_reset)
  host>   reset request; check byte ok
  <module reply to reset: error code 0x00; check byte ok
)") << trace;
}

}  // namespace
