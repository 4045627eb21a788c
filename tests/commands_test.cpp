// The C interface's commands: each one's request, how it judges answers, and what it
// writes to the caller's buffer or record.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "command_calls.h"
#include "enrolink.h"
#include "fixture.h"
#include "sim/module_model.h"

namespace {

using vmod::Bytes;

// The functions libenrolink exports, from its symbols file.
std::set<std::string> exported_functions() {
    std::ifstream file(ENROLINK_C_SYMBOLS);
    std::set<std::string> names;
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with(' ')) {
            names.insert(line.substr(1, line.find('@') - 1));
        }
    }
    return names;
}

// Every command the module answers whose function the C library exports
// has one call here; the others (the C interface is fixed) are run by their
// rows alone: the session's generic call, the core's rows and the fuzz
// target take those.
TEST(CommandCalls, CoverEveryCommandTheModuleAnswers) {
    const std::set<std::string> exported = exported_functions();
    ASSERT_TRUE(exported.contains("module_getStatus"));
    for (const vmod::ModuleModel::Command &command : vmod::ModuleModel::commands()) {
        int rows = 0;
        for (const CommandCall &call : command_calls()) {
            rows += call.id == command.id ? 1 : 0;
        }
        EXPECT_EQ(rows, exported.contains(command.facts().function) ? 1 : 0)
            << command.facts().word;
    }
}

class EveryCommandTakes : public ModuleTest, public ::testing::WithParamInterface<CommandCall> {};

TEST_P(EveryCommandTakes, AGoodReply) {
    CallerArea area;
    answer(GetParam().good_answer);
    EXPECT_EQ(GetParam().call(area), GetParam().good_result);
    // A request starts with the two sync bytes 0xEF and 0xAA, so the command id is at index 2.
    EXPECT_EQ(request(0)[2], GetParam().id);
    EXPECT_EQ(log(), "");
}

INSTANTIATE_TEST_SUITE_P(Replies, EveryCommandTakes, ::testing::ValuesIn(command_calls()),
                         CaseName());

// ---- What every command refuses alike ----

// A reply good enough in length for any command.
Bytes long_reply(uint8_t id, uint8_t error) { return vmod::reply(id, error, Bytes(40, 0x01)); }

// Both members are functions because the same fault looks different for each command: the answer
// has to carry that command's id, and the expected log depends on the row's recv_error and
// accepts_notice.
struct FailureCase : NamedCase {
    std::function<Bytes(uint8_t id)> answer;
    std::function<std::string(const CommandCall &)> log;
};

// A bad check byte or bad sync bytes (here in swapped order) end in the row's recv_error text; the
// other answers log one line of their own. Flipping bit 0x40 gives an id that cannot equal the
// command's: 0x12 becomes 0x52.
const FailureCase kFailures[] = {
    {{"BadCheckByte"},
     [](uint8_t id) { return with_wrong_check_byte(long_reply(id, 0)); },
     [](const CommandCall &c) { return std::string("check sum error\n") + c.recv_error; }},
    {{"MsgIdTwo"},
     [](uint8_t id) {
         return vmod::frame(2, {id, 0x00, 0x00, 0x01});
     },
     [](const CommandCall &c) {
         // The text differs by command: EnrollSingle, the one row with accepts_notice set, reports
         // cmd Error, and the other eight report msgId Error.
         return std::string(c.accepts_notice ? "cmd Error\n" : "msgId Error\n");
     }},
    {{"ReplyToAnotherCommand"},
     [](uint8_t id) { return long_reply(id ^ 0x40, 0); },
     [](const CommandCall &) { return std::string("msgId Error\n"); }},
    {{"ErrorCode"},
     [](uint8_t id) { return vmod::reply(id, 0x07); },
     [](const CommandCall &) { return std::string("error code = 0x7\n"); }},
    {{"BadSync"},
     [](uint8_t id) { return Bytes{0xAA, 0xEF, 0x00, 0x00, 0x02, id, 0x00}; },
     [](const CommandCall &c) { return std::string("62\n") + c.recv_error; }},
};

class EveryCommand : public ModuleTest,
                     public ::testing::WithParamInterface<std::tuple<CommandCall, FailureCase>> {};

TEST_P(EveryCommand, RefusesTheAnswerAndLeavesTheCallerAreaAlone) {
    const CommandCall &command = std::get<0>(GetParam());
    const FailureCase &failure = std::get<1>(GetParam());
    CallerArea area;
    answer(failure.answer(command.id));

    EXPECT_EQ(command.call(area), -1);
    EXPECT_EQ(log(), failure.log(command));
    EXPECT_EQ(request(0)[2], command.id);
    // The whole area is checked, so a command that copied part of an answer before judging it
    // fails here even though it returned -1.
    EXPECT_TRUE(area.untouched_from(0));
}

INSTANTIATE_TEST_SUITE_P(SharedFailures, EveryCommand,
                         ::testing::Combine(::testing::ValuesIn(command_calls()),
                                            ::testing::ValuesIn(kFailures)),
                         [](const ::testing::TestParamInfo<EveryCommand::ParamType> &info) {
                             // googletest wants unique test names made of letters, digits and
                             // underscores, so the two row names are joined, as in
                             // Reset_BadCheckByte.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Keeps GetStatus, DeleteUser and GetUserInfo, the rows with short_budget set. The silence test
// waits out a command's whole budget, which would hold up the run for the others.
std::vector<CommandCall> short_budget_commands() {
    std::vector<CommandCall> found;
    for (const CommandCall &c : command_calls()) {
        if (c.short_budget) {
            found.push_back(c);
        }
    }
    return found;
}

class ShortBudgetCommand : public ModuleTest, public ::testing::WithParamInterface<CommandCall> {};

TEST_P(ShortBudgetCommand, NoAnswerFailsWithinItsBudget) {
    CallerArea area;
    stay_silent();
    const long ms = elapsed_ms([&] { EXPECT_EQ(GetParam().call(area), -1); });
    EXPECT_EQ(log(), std::string("56\n") + GetParam().recv_error);
    // The lower bound shows that the call really waited for an answer, the upper one that it gave
    // up by itself.
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 2500);
    EXPECT_TRUE(area.untouched_from(0));
}

INSTANTIATE_TEST_SUITE_P(Silence, ShortBudgetCommand, ::testing::ValuesIn(short_budget_commands()),
                         CaseName());

// ---- What a command refuses of its own ----

struct RefusalCase : NamedCase {
    const char *command;  // a name from command_calls()
    Bytes answer;
    const char *log;
};

class CommandRefuses : public ModuleTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CommandRefuses, AndLeavesTheCallerAreaAlone) {
    CallerArea area;
    answer(GetParam().answer);
    EXPECT_EQ(command_call(GetParam().command).call(area), -1);
    EXPECT_EQ(log(), GetParam().log);
    EXPECT_TRUE(area.untouched_from(0));
}

// A user record reply: user id, 32 bytes of user data, attribute.
Bytes user_record_reply(uint8_t id, uint16_t user, const Bytes &data, uint8_t attr) {
    Bytes result{static_cast<uint8_t>(user >> 8), static_cast<uint8_t>(user)};
    result.insert(result.end(), data.begin(), data.end());
    result.push_back(attr);
    return vmod::reply(id, 0, result);
}

// The data byte counts in the logs include the command id and error code ahead of the result.
// Verify needs 2 + 35 = 37, so 34 result bytes fall one short at 36. A list claiming 3 ids needs 2
// + 1 + 3 * 2 = 9 but sends 7. GetUserInfo is limited on both sides: 4 bytes leave no attribute,
// and 38 are one more than a full record.
INSTANTIATE_TEST_SUITE_P(
    Answers, CommandRefuses,
    ::testing::Values(
        RefusalCase{{"VerifyNotice"}, "Verify", vmod::notice(1, 0, Bytes(34, 0)), "msgId Error\n"},
        RefusalCase{{"VerifyThirtySixBytes"},
                    "Verify",
                    vmod::reply(protocol::kVerify, 0, Bytes(34, 0x01)),
                    "answer too short: 36 data bytes\n"},
        RefusalCase{{"VerifyErrorCode"},
                    "Verify",
                    vmod::reply(protocol::kVerify, 0x0B),
                    "error code = 0xb\n"},
        // The caller's record names user 0x5A5A (the canary).
        RefusalCase{{"UserInfoOfAnotherUser"},
                    "GetUserInfo",
                    user_record_reply(protocol::kUser, 0x0008, Bytes(32, 1), 1),
                    "id error\n"},
        RefusalCase{{"UserInfoErrorCodeOne"},
                    "GetUserInfo",
                    vmod::reply(protocol::kUser, 0x01),
                    "error code = 0x1\n"},
        RefusalCase{{"UserInfoFourBytes"},
                    "GetUserInfo",
                    vmod::reply(protocol::kUser, 0, {0x5A, 0x5A}),
                    "answer too short: 4 data bytes\n"},
        // More than one record's worth must not spill past user_data.
        RefusalCase{{"UserInfoThirtyEightBytes"},
                    "GetUserInfo",
                    user_record_reply(protocol::kUser, 0x5A5A, Bytes(33, 0x41), 0x41),
                    "answer too long: 38 data bytes\n"},
        RefusalCase{{"UserListCountClaimingMoreIdsThanSent"},
                    "GetAllUserId",
                    vmod::reply(protocol::kUserIds, 0, {0x03, 0x00, 0x01, 0x00, 0x02}),
                    "answer too short: 7 data bytes\n"},
        RefusalCase{{"UserListWithoutCount"},
                    "GetAllUserId",
                    vmod::reply(protocol::kUserIds, 0),
                    "answer too short: 2 data bytes\n"},
        RefusalCase{{"VersionShortOfThirtyTwoBytes"},
                    "GetVersion",
                    vmod::reply(protocol::kVersion, 0, Bytes(31, 0x31)),
                    "answer too short: 33 data bytes\n"},
        RefusalCase{
            {"ResetErrorTwo"}, "Reset", vmod::reply(protocol::kReset, 0x02), "error code = 0x2\n"},
        RefusalCase{{"ResetReplyOfOneByte"},
                    "Reset",
                    vmod::frame(0, {protocol::kReset}),
                    "answer too short: 1 data bytes\n"}),
    CaseName());

// ---- Plain commands: the exact request and a good reply ----

struct PlainCase : NamedCase {
    std::function<int()> call;
    Bytes request;
    Bytes answer;
};

class PlainCommand : public ModuleTest, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(PlainCommand, SendsItsFrameAndTakesTheReply) {
    const PlainCase &c = GetParam();
    answer(c.answer);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(request(0), c.request);
    EXPECT_EQ(log(), "");
}

// A frame is the sync bytes, an id byte, the data length with its high byte first, the data, and a
// check byte: the XOR of everything after the sync bytes. For DeleteUser0102 that is 0x20 ^ 0x00 ^
// 0x02 ^ 0x01 ^ 0x02 = 0x21. A reply has 0 in the id byte and repeats the command id as its first
// data byte.
INSTANTIATE_TEST_SUITE_P(
    Requests, PlainCommand,
    ::testing::Values(PlainCase{{"DeleteUser0102"},
                                [] { return module_deleteUser(0x0102); },
                                {0xEF, 0xAA, 0x20, 0x00, 0x02, 0x01, 0x02, 0x21},
                                {0xEF, 0xAA, 0x00, 0x00, 0x02, 0x20, 0x00, 0x22}},
                      PlainCase{{"DeleteUserFFFE"},
                                [] { return module_deleteUser(0xFFFE); },
                                vmod::frame(protocol::kDelete, {0xFF, 0xFE}),
                                vmod::reply(protocol::kDelete, 0)},
                      PlainCase{{"DeleteAll"},
                                [] { return module_deleteAll(); },
                                {0xEF, 0xAA, 0x21, 0x00, 0x00, 0x21},
                                {0xEF, 0xAA, 0x00, 0x00, 0x02, 0x21, 0x00, 0x23}},
                      PlainCase{{"Reset"},
                                [] { return module_reset(); },
                                {0xEF, 0xAA, 0x10, 0x00, 0x00, 0x10},
                                {0xEF, 0xAA, 0x00, 0x00, 0x02, 0x10, 0x00, 0x12}}),
    CaseName());

// ---- Enrolment ----

struct EnrolCase : NamedCase {
    Bytes answer;
    int result;
    const char *log;
};

class Enrolment : public ModuleTest, public ::testing::WithParamInterface<EnrolCase> {};

TEST_P(Enrolment, JudgesRepliesAndNotices) {
    answer(GetParam().answer);
    EXPECT_EQ(module_enrollSingle(sample_enrolment()), GetParam().result);
    EXPECT_EQ(log(), GetParam().log);
}

// A reply gives the user id in two bytes, and 0xFFFF must come back as 65535, not as -1. A notice
// holds one byte, a two-byte state with the high byte first, then a one-byte user id. A first byte
// of 2 is logged as a nid error but does not fail the call; a state other than 0 does. The state
// is judged before the missing user id: a three-byte notice with state 1 logs the state error, one
// with state 0 is too short.
INSTANTIATE_TEST_SUITE_P(
    Answers, Enrolment,
    ::testing::Values(
        EnrolCase{{"ReplyUserSeven"},
                  {0xEF, 0xAA, 0x00, 0x00, 0x04, 0x1D, 0x00, 0x00, 0x07, 0x1E},
                  7,
                  ""},
        EnrolCase{{"ReplyUserFFFF"}, vmod::reply(protocol::kEnroll, 0, {0xFF, 0xFF}), 0xFFFF, ""},
        EnrolCase{{"ErrorCodeA"},
                  {0xEF, 0xAA, 0x00, 0x00, 0x04, 0x1D, 0x0A, 0x00, 0x00, 0x13},
                  -1,
                  "error code = 0xa\n"},
        EnrolCase{{"NoticeStateError"},
                  {0xEF, 0xAA, 0x01, 0x00, 0x03, 0x01, 0x00, 0x01, 0x02},
                  -1,
                  "state error = 0x1\n"},
        EnrolCase{
            {"NoticeWideState"}, vmod::notice(1, 0xABCD, {0x00}), -1, "state error = 0xabcd\n"},
        EnrolCase{{"NoticeNidErrorGoesOn"},
                  {0xEF, 0xAA, 0x01, 0x00, 0x04, 0x02, 0x00, 0x00, 0x05, 0x02},
                  5,
                  "nid error = 0x2\n"},
        EnrolCase{{"NoticeNidAndStateErrors"},
                  vmod::notice(2, 0x0003, {0x09}),
                  -1,
                  "nid error = 0x2\nstate error = 0x3\n"},
        EnrolCase{{"NoticeGood"}, vmod::notice(1, 0, {0x0C}), 12, ""},
        EnrolCase{
            {"MsgIdTwo"}, {0xEF, 0xAA, 0x02, 0x00, 0x02, 0x1D, 0x00, 0x1D}, -1, "cmd Error\n"},
        // Three data bytes carry no user id: not "user 0 enrolled".
        EnrolCase{
            {"NoticeWithoutUserByte"}, vmod::notice(1, 0), -1, "answer too short: 3 data bytes\n"},
        EnrolCase{{"NoticeOfTwoBytes"},
                  vmod::frame(1, {0x01, 0x00}),
                  -1,
                  "answer too short: 2 data bytes\n"},
        EnrolCase{{"ReplyWithoutLowIdByte"},
                  vmod::reply(protocol::kEnroll, 0, {0x00}),
                  -1,
                  "answer too short: 3 data bytes\n"}),
    CaseName());

TEST_F(ModuleTest, EnrolmentSendsTheRecordInOrder) {
    answer(vmod::reply(protocol::kEnroll, 0, {0x00, 0x07}));
    ASSERT_EQ(module_enrollSingle(sample_enrolment()), 7);
    // Command id 0x1D, then the length 0x0023 = 35: one attribute byte, 32 bytes of user data and
    // two parameter bytes. The final 0x01 is already the attribute.
    Bytes expected{0xEF, 0xAA, 0x1D, 0x00, 0x23, 0x01};
    const Bytes name = bytes_of("alice", 32);
    expected.insert(expected.end(), name.begin(), name.end());
    expected.push_back(0x02);
    expected.push_back(0x03);
    uint8_t check = 0;
    // The check byte leaves out the two sync bytes, so the loop starts at index 2. It is worked
    // out here and not with module_checksum, so an error there cannot hide itself.
    for (size_t i = 2; i < expected.size(); ++i) {
        check ^= expected[i];
    }
    expected.push_back(check);
    EXPECT_EQ(request(0), expected);
}

// ---- Verification ----

Bytes record_bytes(const module_user_info &record) {
    // Views the record as raw memory, so a comparison covers the offset of each field as well as
    // its value. This relies on the 35-byte record having no padding.
    const auto *bytes = reinterpret_cast<const uint8_t *>(&record);
    return {bytes, bytes + sizeof record};
}

TEST_F(ModuleTest, VerificationSendsItsFrameAndFillsTheRecord) {
    const Bytes data = bytes_of("bob the builder", 32);
    answer(user_record_reply(protocol::kVerify, 0x002A, data, 0x01));
    CallerArea area;
    ASSERT_EQ(module_verify(area.record()), 0);
    EXPECT_EQ(request(0), (Bytes{0xEF, 0xAA, 0x12, 0x00, 0x02, 0x00, 0x01, 0x11}));
    Bytes expected{0x00, 0x2A};
    expected.insert(expected.end(), data.begin(), data.end());
    expected.push_back(0x01);
    EXPECT_EQ(record_bytes(*area.record()), expected);
    EXPECT_TRUE(area.untouched_from(sizeof(module_user_info)));
    EXPECT_EQ(log(), "");
}

// Sends 38 data bytes, one more than a record needs. Verify drops the extra 0x99 and succeeds,
// whereas GetUserInfo refuses an answer of that length.
TEST_F(ModuleTest, VerificationIgnoresBytesBeyondTheRecord) {
    Bytes reply_data{protocol::kVerify, 0x00, 0x01, 0x02};
    const Bytes data(32, 0x33);
    reply_data.insert(reply_data.end(), data.begin(), data.end());
    reply_data.push_back(0x04);
    reply_data.push_back(0x99);
    answer(vmod::frame(0, reply_data));
    CallerArea area;
    ASSERT_EQ(module_verify(area.record()), 0);
    EXPECT_EQ(area.record()->id_low, 0x02);
    EXPECT_EQ(area.record()->user_attr, 0x04);
    EXPECT_TRUE(area.untouched_from(sizeof(module_user_info)));
}

// ---- User id list ----

TEST_F(ModuleTest, UserIdListCopiesTheIdsAsSent) {
    answer({0xEF, 0xAA, 0x00, 0x00, 0x07, 0x24, 0x00, 0x02, 0x00, 0x01, 0x00, 0x07, 0x27});
    CallerArea list;
    EXPECT_EQ(module_getAllUserId(list.bytes()), 2);
    EXPECT_EQ(request(0), (Bytes{0xEF, 0xAA, 0x24, 0x00, 0x00, 0x24}));
    // The buffer gets the count byte first, then two bytes per id: 1 + 2 * 2 = 5.
    EXPECT_EQ(list.first(5), (Bytes{0x02, 0x00, 0x01, 0x00, 0x07}));
    EXPECT_TRUE(list.untouched_from(5));
}

TEST_F(ModuleTest, EmptyUserIdListSetsOnlyTheCount) {
    answer(vmod::reply(protocol::kUserIds, 0, {0x00}));
    CallerArea list;
    // An empty list is a success with result 0, which a caller must tell apart from the -1 of a
    // failure.
    EXPECT_EQ(module_getAllUserId(list.bytes()), 0);
    EXPECT_EQ(list.bytes()[0], 0);
    EXPECT_TRUE(list.untouched_from(1));
}

// 255 is the largest count one byte can hold, and it takes 1 + 255 * 2 = 511 bytes of the caller's
// buffer. With the command id and error code the frame carries 513 data bytes, 0x0201, so both
// length bytes are in use.
TEST_F(ModuleTest, FullUserIdListOf255Ids) {
    Bytes result{255};
    // The counter is an int because a uint8_t could never exceed 255 and the loop would not end.
    for (int i = 1; i <= 255; ++i) {
        result.push_back(static_cast<uint8_t>(i >> 8));
        result.push_back(static_cast<uint8_t>(i));
    }
    answer(vmod::reply(protocol::kUserIds, 0, result));
    CallerArea list;
    EXPECT_EQ(module_getAllUserId(list.bytes()), 255);
    EXPECT_EQ(list.first(511), result);
    EXPECT_TRUE(list.untouched_from(511));
}

// ---- One user's record ----

class UserInfo : public ModuleTest {
  protected:
    // The record is input as well as output: its id fields name the user to ask for. The other 33
    // bytes keep the canary, so the tests can see which ones a reply filled.
    void SetUp() override {
        // googletest calls only this override, so the base fixture has to be set up from here.
        ModuleTest::SetUp();
        area_.record()->id_high = 0x00;
        area_.record()->id_low = 0x07;
    }
    CallerArea area_;
};

TEST_F(UserInfo, FillsDataAndAttributeOfTheNamedUser) {
    const Bytes data = bytes_of("carol", 32);
    answer(user_record_reply(protocol::kUser, 0x0007, data, 0x01));
    EXPECT_EQ(module_getUserInfo(area_.record()), 0);
    EXPECT_EQ(request(0), (Bytes{0xEF, 0xAA, 0x22, 0x00, 0x02, 0x00, 0x07, 0x27}));
    Bytes expected{0x00, 0x07};
    expected.insert(expected.end(), data.begin(), data.end());
    expected.push_back(0x01);
    EXPECT_EQ(record_bytes(*area_.record()), expected);
    EXPECT_TRUE(area_.untouched_from(sizeof(module_user_info)));
}

// The last result byte is the attribute wherever the reply ends, and what lies between id and
// attribute is user data: 6 result bytes leave 6 - 3 = 3, here "dav".
TEST_F(UserInfo, ShortReplyFillsOnlyWhatItCarries) {
    answer(vmod::reply(protocol::kUser, 0, {0x00, 0x07, 'd', 'a', 'v', 0x03}));
    EXPECT_EQ(module_getUserInfo(area_.record()), 0);
    EXPECT_EQ(area_.first(5), (Bytes{0x00, 0x07, 'd', 'a', 'v'}));
    // The rest of user_data keeps what the record held.
    const uint8_t *rest = area_.record()->user_data + 3;
    EXPECT_EQ(Bytes(rest, rest + 29), Bytes(29, CallerArea::kCanary));
    EXPECT_EQ(area_.record()->user_attr, 0x03);
    EXPECT_TRUE(area_.untouched_from(sizeof(module_user_info)));
}

// Five data bytes are the least GetUserInfo accepts: command id, error code, two id bytes and the
// attribute. The four-byte answer among the refusals lacks the attribute.
TEST_F(UserInfo, ReplyWithNoUserDataTakesTheAttributeOnly) {
    answer(vmod::reply(protocol::kUser, 0, {0x00, 0x07, 0x09}));
    EXPECT_EQ(module_getUserInfo(area_.record()), 0);
    const module_user_info &record = *area_.record();
    EXPECT_EQ(Bytes(record.user_data, record.user_data + 32), Bytes(32, CallerArea::kCanary));
    EXPECT_EQ(record.user_attr, 0x09);
    EXPECT_TRUE(area_.untouched_from(sizeof(module_user_info)));
}

// ---- Version ----

TEST_F(ModuleTest, VersionCopiesExactlyThirtyTwoBytes) {
    Bytes result = bytes_of("enrolink virtual module 1.0", 32);
    result.insert(result.end(), {0xDE, 0xAD});
    answer(vmod::reply(protocol::kVersion, 0, result));
    CallerArea version;
    EXPECT_EQ(module_getVersion(version.bytes()), 0);
    EXPECT_EQ(request(0), (Bytes{0xEF, 0xAA, 0x30, 0x00, 0x00, 0x30}));
    EXPECT_EQ(version.first(32), Bytes(result.begin(), result.begin() + 32));
    // Byte 32 still holds the canary, so no terminating zero is written; a caller who wants a
    // string has to add one.
    EXPECT_TRUE(version.untouched_from(32));
}

// ---- Bytes left queued in the port ----

TEST_F(ModuleTest, StaleFrameIsDiscardedBeforeVerification) {
    // The two frames carry different users and data, so the record shows which one was read: user
    // 2 means that the stale frame was dropped.
    send_unasked(user_record_reply(protocol::kVerify, 0x0001, Bytes(32, 0x11), 0x01));
    answer(user_record_reply(protocol::kVerify, 0x0002, Bytes(32, 0x22), 0x02));
    module_user_info record{};
    ASSERT_EQ(module_verify(&record), 0);
    EXPECT_EQ(record.id_low, 0x02);
    EXPECT_EQ(record.user_data[0], 0x22);
}

TEST_F(ModuleTest, StaleNoticeIsDiscardedBeforeEnrolment) {
    // Had this notice been read, its state 0x0005 would have failed the call and left a log line.
    send_unasked(vmod::notice(1, 0x0005, {0x00}));
    answer(vmod::reply(protocol::kEnroll, 0, {0x00, 0x09}));
    EXPECT_EQ(module_enrollSingle(sample_enrolment()), 9);
    EXPECT_EQ(log(), "");
}

TEST_F(ModuleTest, StaleFrameIsSeenByTheNextOtherCommand) {
    send_unasked(vmod::reply(protocol::kStatus, 0, {0x01}));
    answer(vmod::reply(protocol::kStatus, 0, {0x00}));
    // The first query reads the stale answer; its own answer stays queued...
    EXPECT_EQ(module_getStatus(), -1);
    EXPECT_EQ(log(), "state code = 0x1\n");
    // The first query returned on the stale answer, so its own request may still be on the way.
    // Waiting for it keeps the silence queued next from being used up by that request.
    ASSERT_TRUE(device_->wait_requests(1, 1000));
    // ...and is what the next query reads.
    stay_silent();
    // The device gives no answer to this request, so the 0 can only come from the answer left in
    // the queue.
    EXPECT_EQ(module_getStatus(), 0);
}

TEST_F(ModuleTest, ClearingThePortAfterAFailureDropsTheLateAnswer) {
    // An error reply plays the late answer; if the delete below read it, the call would return -1.
    send_unasked(vmod::reply(protocol::kDelete, 0x03));
    uart_clear();
    answer(vmod::reply(protocol::kDelete, 0));
    EXPECT_EQ(module_deleteUser(1), 0);
}

}  // namespace
