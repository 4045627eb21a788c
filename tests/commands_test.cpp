#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "enrolink.h"
#include "fixture.h"

namespace {

using vmod::Bytes;

constexpr uint8_t kCanary = 0x5A;
constexpr size_t kCallerArea = 600;  // more than any command writes

// A command as a host calls it; `area` is the caller's buffer or record.
struct CommandCase {
    const char *name;
    uint8_t id;
    const char *recv_error;
    bool short_budget;  // no-answer cases are only waited out for these
    bool accepts_notice;
    std::function<int(uint8_t *area)> call;
};

// Names the case in test listings.
void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

module_enroll_data sample_enrolment() {
    module_enroll_data request{};
    request.enroll_attr = 0x01;
    const Bytes name = bytes_of("alice", 32);
    std::memcpy(request.user_data, name.data(), name.size());
    request.enroll_param1 = 0x02;
    request.enroll_param2 = 0x03;
    return request;
}

const CommandCase kCommands[] = {
    {"Reset", 0x10, "module_recv Error", false, false, [](uint8_t *) { return module_reset(); }},
    {"GetStatus", 0x11, "module_recv Error\n", true, false,
     [](uint8_t *) { return module_getStatus(); }},
    {"Verify", 0x12, "module_recv Error", false, false,
     [](uint8_t *area) { return module_verify(reinterpret_cast<module_user_info *>(area)); }},
    {"EnrollSingle", 0x1D, "module_recv Error", false, true,
     [](uint8_t *) { return module_enrollSingle(sample_enrolment()); }},
    {"DeleteUser", 0x20, "module_recv Error\n", true, false,
     [](uint8_t *) { return module_deleteUser(7); }},
    {"DeleteAll", 0x21, "module_recv Error", false, false,
     [](uint8_t *) { return module_deleteAll(); }},
    {"GetUserInfo", 0x22, "module_recv Error", true, false,
     [](uint8_t *area) { return module_getUserInfo(reinterpret_cast<module_user_info *>(area)); }},
    {"GetAllUserId", 0x24, "module_recv Error", false, false,
     [](uint8_t *area) { return module_getAllUserId(area); }},
    {"GetVersion", 0x30, "module_recv Error", false, false,
     [](uint8_t *area) { return module_getVersion(area); }},
};

// A reply good enough in length for any command.
Bytes long_reply(uint8_t id, uint8_t error) { return vmod::reply(id, error, Bytes(40, 0x01)); }

struct FailureCase {
    const char *name;
    std::function<Bytes(uint8_t id)> answer;
    std::function<std::string(const CommandCase &)> log;
};

// Names the case in test listings.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

const FailureCase kFailures[] = {
    {"BadCheckByte",
     [](uint8_t id) {
         Bytes bytes = long_reply(id, 0);
         bytes.back() ^= 0x01;
         return bytes;
     },
     [](const CommandCase &c) { return std::string("check sum error\n") + c.recv_error; }},
    {"MsgIdTwo",
     [](uint8_t id) {
         return vmod::frame(2, {id, 0x00, 0x00, 0x01});
     },
     [](const CommandCase &c) {
         return std::string(c.accepts_notice ? "cmd Error\n" : "msgId Error\n");
     }},
    {"ReplyToAnotherCommand", [](uint8_t id) { return long_reply(id ^ 0x40, 0); },
     [](const CommandCase &) { return std::string("msgId Error\n"); }},
    {"ErrorCode", [](uint8_t id) { return vmod::reply(id, 0x07); },
     [](const CommandCase &) { return std::string("error code = 0x7\n"); }},
    {"BadSync", [](uint8_t id) { return Bytes{0xAA, 0xEF, 0x00, 0x00, 0x02, id, 0x00}; },
     [](const CommandCase &c) { return std::string("62\n") + c.recv_error; }},
};

class EveryCommand : public ModuleTest,
                     public ::testing::WithParamInterface<std::tuple<CommandCase, FailureCase>> {};

TEST_P(EveryCommand, RefusesTheAnswerAndLeavesTheCallerAreaAlone) {
    const CommandCase &command = std::get<0>(GetParam());
    const FailureCase &failure = std::get<1>(GetParam());
    uint8_t area[kCallerArea];
    std::memset(area, kCanary, sizeof area);
    answer(failure.answer(command.id));

    EXPECT_EQ(command.call(area), -1);
    EXPECT_EQ(log(), failure.log(command));
    EXPECT_EQ(request(0)[2], command.id);
    for (size_t i = 0; i < sizeof area; ++i) {
        ASSERT_EQ(area[i], kCanary) << "caller byte " << i << " was written";
    }
}

INSTANTIATE_TEST_SUITE_P(SharedFailures, EveryCommand,
                         ::testing::Combine(::testing::ValuesIn(kCommands),
                                            ::testing::ValuesIn(kFailures)),
                         [](const ::testing::TestParamInfo<EveryCommand::ParamType> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

class ShortBudgetCommand : public ModuleTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ShortBudgetCommand, NoAnswerFailsWithinItsBudget) {
    uint8_t area[kCallerArea];
    std::memset(area, kCanary, sizeof area);
    stay_silent();
    const long ms = elapsed_ms([&] { EXPECT_EQ(GetParam().call(area), -1); });
    EXPECT_EQ(log(), std::string("56\n") + GetParam().recv_error);
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 2500);
    EXPECT_EQ(area[0], kCanary);
}

INSTANTIATE_TEST_SUITE_P(Silence, ShortBudgetCommand,
                         ::testing::Values(kCommands[1], kCommands[4], kCommands[6]),
                         [](const ::testing::TestParamInfo<CommandCase> &info) {
                             return info.param.name;
                         });

// ---- Plain commands: exact request, success, own error ----

struct PlainCase {
    const char *name;
    std::function<int()> call;
    Bytes request;
    Bytes answer;
    int result;
    const char *log;
};

// Names the case in test listings.
void PrintTo(const PlainCase &c, std::ostream *os) { *os << c.name; }

class PlainCommand : public ModuleTest, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(PlainCommand, SendsItsFrameAndJudgesTheReply) {
    const PlainCase &c = GetParam();
    answer(c.answer);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(request(0), c.request);
    EXPECT_EQ(log(), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PlainCommand,
    ::testing::Values(PlainCase{"DeleteUser0102",
                                [] { return module_deleteUser(0x0102); },
                                {0xEF, 0xAA, 0x20, 0x00, 0x02, 0x01, 0x02, 0x21},
                                {0xEF, 0xAA, 0x00, 0x00, 0x02, 0x20, 0x00, 0x22},
                                0,
                                ""},
                      PlainCase{"DeleteUserFFFE", [] { return module_deleteUser(0xFFFE); },
                                vmod::frame(0x20, {0xFF, 0xFE}), vmod::reply(0x20, 0), 0, ""},
                      PlainCase{"DeleteAll",
                                [] { return module_deleteAll(); },
                                {0xEF, 0xAA, 0x21, 0x00, 0x00, 0x21},
                                {0xEF, 0xAA, 0x00, 0x00, 0x02, 0x21, 0x00, 0x23},
                                0,
                                ""},
                      PlainCase{"Reset",
                                [] { return module_reset(); },
                                {0xEF, 0xAA, 0x10, 0x00, 0x00, 0x10},
                                {0xEF, 0xAA, 0x00, 0x00, 0x02, 0x10, 0x00, 0x12},
                                0,
                                ""},
                      PlainCase{"ResetErrorTwo",
                                [] { return module_reset(); },
                                {0xEF, 0xAA, 0x10, 0x00, 0x00, 0x10},
                                vmod::reply(0x10, 0x02),
                                -1,
                                "error code = 0x2\n"},
                      PlainCase{"ResetReplyOfOneByte",
                                [] { return module_reset(); },
                                {0xEF, 0xAA, 0x10, 0x00, 0x00, 0x10},
                                vmod::frame(0, {0x10}),
                                -1,
                                "answer too short: 1 data bytes\n"}),
    [](const ::testing::TestParamInfo<PlainCase> &info) { return info.param.name; });

// ---- Enrolment ----

struct EnrolCase {
    const char *name;
    Bytes answer;
    int result;
    const char *log;
};

// Names the case in test listings.
void PrintTo(const EnrolCase &c, std::ostream *os) { *os << c.name; }

class Enrolment : public ModuleTest, public ::testing::WithParamInterface<EnrolCase> {};

TEST_P(Enrolment, JudgesRepliesAndNotices) {
    answer(GetParam().answer);
    EXPECT_EQ(module_enrollSingle(sample_enrolment()), GetParam().result);
    EXPECT_EQ(log(), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Enrolment,
    ::testing::Values(
        EnrolCase{
            "ReplyUserSeven", {0xEF, 0xAA, 0x00, 0x00, 0x04, 0x1D, 0x00, 0x00, 0x07, 0x1E}, 7, ""},
        EnrolCase{"ReplyUserFFFF", vmod::reply(0x1D, 0, {0xFF, 0xFF}), 0xFFFF, ""},
        EnrolCase{"ErrorCodeA",
                  {0xEF, 0xAA, 0x00, 0x00, 0x04, 0x1D, 0x0A, 0x00, 0x00, 0x13},
                  -1,
                  "error code = 0xa\n"},
        EnrolCase{"NoticeStateError",
                  {0xEF, 0xAA, 0x01, 0x00, 0x03, 0x01, 0x00, 0x01, 0x02},
                  -1,
                  "state error = 0x1\n"},
        EnrolCase{"NoticeWideState", vmod::notice(1, 0xABCD, {0x00}), -1, "state error = 0xabcd\n"},
        EnrolCase{"NoticeNidErrorGoesOn",
                  {0xEF, 0xAA, 0x01, 0x00, 0x04, 0x02, 0x00, 0x00, 0x05, 0x02},
                  5,
                  "nid error = 0x2\n"},
        EnrolCase{"NoticeNidAndStateErrors", vmod::notice(2, 0x0003, {0x09}), -1,
                  "nid error = 0x2\nstate error = 0x3\n"},
        EnrolCase{"NoticeGood", vmod::notice(1, 0, {0x0C}), 12, ""},
        EnrolCase{"MsgIdTwo", {0xEF, 0xAA, 0x02, 0x00, 0x02, 0x1D, 0x00, 0x1D}, -1, "cmd Error\n"},
        // Three data bytes carry no user id: not "user 0 enrolled".
        EnrolCase{"NoticeWithoutUserByte", vmod::notice(1, 0), -1,
                  "answer too short: 3 data bytes\n"},
        EnrolCase{"NoticeOfTwoBytes", vmod::frame(1, {0x01, 0x00}), -1,
                  "answer too short: 2 data bytes\n"},
        EnrolCase{"ReplyWithoutLowIdByte", vmod::reply(0x1D, 0, {0x00}), -1,
                  "answer too short: 3 data bytes\n"}),
    [](const ::testing::TestParamInfo<EnrolCase> &info) { return info.param.name; });

TEST_F(ModuleTest, EnrolmentSendsTheRecordInOrder) {
    answer(vmod::reply(0x1D, 0, {0x00, 0x07}));
    ASSERT_EQ(module_enrollSingle(sample_enrolment()), 7);
    Bytes expected{0xEF, 0xAA, 0x1D, 0x00, 0x23, 0x01};
    const Bytes name = bytes_of("alice", 32);
    expected.insert(expected.end(), name.begin(), name.end());
    expected.push_back(0x02);
    expected.push_back(0x03);
    uint8_t check = 0;
    for (size_t i = 2; i < expected.size(); ++i) {
        check ^= expected[i];
    }
    expected.push_back(check);
    EXPECT_EQ(request(0), expected);
}

// ---- Verification ----

Bytes user_record_reply(uint8_t id, uint16_t user, const Bytes &data, uint8_t attr) {
    Bytes result{static_cast<uint8_t>(user >> 8), static_cast<uint8_t>(user)};
    result.insert(result.end(), data.begin(), data.end());
    result.push_back(attr);
    return vmod::reply(id, 0, result);
}

class Verification : public ModuleTest {
  protected:
    module_user_info canary_record() {
        module_user_info record;
        std::memset(&record, kCanary, sizeof record);
        return record;
    }
};

TEST_F(Verification, SendsItsFrameAndFillsTheRecord) {
    const Bytes data = bytes_of("bob the builder", 32);
    answer(user_record_reply(0x12, 0x002A, data, 0x01));
    module_user_info record = canary_record();
    ASSERT_EQ(module_verify(&record), 0);
    EXPECT_EQ(request(0), (Bytes{0xEF, 0xAA, 0x12, 0x00, 0x02, 0x00, 0x01, 0x11}));
    EXPECT_EQ(record.id_high, 0x00);
    EXPECT_EQ(record.id_low, 0x2A);
    EXPECT_EQ(Bytes(record.user_data, record.user_data + 32), data);
    EXPECT_EQ(record.user_attr, 0x01);
    EXPECT_EQ(log(), "");
}

TEST_F(Verification, IgnoresBytesBeyondTheRecord) {
    Bytes reply_data{0x12, 0x00, 0x01, 0x02};
    const Bytes data(32, 0x33);
    reply_data.insert(reply_data.end(), data.begin(), data.end());
    reply_data.push_back(0x04);
    reply_data.push_back(0x99);
    answer(vmod::frame(0, reply_data));
    module_user_info record = canary_record();
    ASSERT_EQ(module_verify(&record), 0);
    EXPECT_EQ(record.id_low, 0x02);
    EXPECT_EQ(record.user_attr, 0x04);
}

struct VerifyRefusal {
    const char *name;
    Bytes answer;
    const char *log;
};

// Names the case in test listings.
void PrintTo(const VerifyRefusal &c, std::ostream *os) { *os << c.name; }

class VerificationRefuses : public Verification,
                            public ::testing::WithParamInterface<VerifyRefusal> {};

TEST_P(VerificationRefuses, AndLeavesTheRecord) {
    answer(GetParam().answer);
    module_user_info record = canary_record();
    const module_user_info before = record;
    EXPECT_EQ(module_verify(&record), -1);
    EXPECT_EQ(log(), GetParam().log);
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, VerificationRefuses,
    ::testing::Values(VerifyRefusal{"Notice", vmod::notice(1, 0, Bytes(34, 0)), "msgId Error\n"},
                      VerifyRefusal{"ThirtySixBytes", vmod::reply(0x12, 0, Bytes(34, 0x01)),
                                    "answer too short: 36 data bytes\n"},
                      VerifyRefusal{"ErrorCode", vmod::reply(0x12, 0x0B), "error code = 0xb\n"}),
    [](const ::testing::TestParamInfo<VerifyRefusal> &info) { return info.param.name; });

// ---- User id list ----

class UserIdList : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        std::memset(list_, kCanary, sizeof list_);
    }
    uint8_t list_[kCallerArea];
};

TEST_F(UserIdList, CopiesTheIdsAsSent) {
    answer({0xEF, 0xAA, 0x00, 0x00, 0x07, 0x24, 0x00, 0x02, 0x00, 0x01, 0x00, 0x07, 0x27});
    EXPECT_EQ(module_getAllUserId(list_), 2);
    EXPECT_EQ(request(0), (Bytes{0xEF, 0xAA, 0x24, 0x00, 0x00, 0x24}));
    EXPECT_EQ(Bytes(list_, list_ + 6), (Bytes{0x02, 0x00, 0x01, 0x00, 0x07, kCanary}));
}

TEST_F(UserIdList, EmptyListSetsOnlyTheCount) {
    answer(vmod::reply(0x24, 0, {0x00}));
    EXPECT_EQ(module_getAllUserId(list_), 0);
    EXPECT_EQ(list_[0], 0);
    EXPECT_EQ(list_[1], kCanary);
}

TEST_F(UserIdList, FullListOf255Ids) {
    Bytes result{255};
    for (int i = 1; i <= 255; ++i) {
        result.push_back(static_cast<uint8_t>(i >> 8));
        result.push_back(static_cast<uint8_t>(i));
    }
    answer(vmod::reply(0x24, 0, result));
    EXPECT_EQ(module_getAllUserId(list_), 255);
    EXPECT_EQ(Bytes(list_, list_ + 511), result);
    EXPECT_EQ(list_[511], kCanary);
}

TEST_F(UserIdList, CountClaimingMoreIdsThanSentIsRefused) {
    answer(vmod::reply(0x24, 0, {0x03, 0x00, 0x01, 0x00, 0x02}));
    EXPECT_EQ(module_getAllUserId(list_), -1);
    EXPECT_EQ(log(), "answer too short: 7 data bytes\n");
    EXPECT_EQ(list_[0], kCanary);
}

TEST_F(UserIdList, ReplyWithoutCountIsRefused) {
    answer(vmod::reply(0x24, 0));
    EXPECT_EQ(module_getAllUserId(list_), -1);
    EXPECT_EQ(log(), "answer too short: 2 data bytes\n");
    EXPECT_EQ(list_[0], kCanary);
}

// ---- One user's record ----

class UserInfo : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        std::memset(&record_, kCanary, sizeof record_);
        record_.id_high = 0x00;
        record_.id_low = 0x07;
        before_ = record_;
    }
    bool record_unchanged() const { return std::memcmp(&record_, &before_, sizeof record_) == 0; }

    module_user_info record_;
    module_user_info before_;
};

TEST_F(UserInfo, FillsDataAndAttributeOfTheNamedUser) {
    const Bytes data = bytes_of("carol", 32);
    answer(user_record_reply(0x22, 0x0007, data, 0x01));
    EXPECT_EQ(module_getUserInfo(&record_), 0);
    EXPECT_EQ(request(0), (Bytes{0xEF, 0xAA, 0x22, 0x00, 0x02, 0x00, 0x07, 0x27}));
    EXPECT_EQ(record_.id_high, 0x00);
    EXPECT_EQ(record_.id_low, 0x07);
    EXPECT_EQ(Bytes(record_.user_data, record_.user_data + 32), data);
    EXPECT_EQ(record_.user_attr, 0x01);
}

TEST_F(UserInfo, ShortReplyFillsOnlyWhatItCarries) {
    answer(vmod::reply(0x22, 0, {0x00, 0x07, 'd', 'a', 'v', 0x03}));
    EXPECT_EQ(module_getUserInfo(&record_), 0);
    EXPECT_EQ(Bytes(record_.user_data, record_.user_data + 4), (Bytes{'d', 'a', 'v', kCanary}));
    EXPECT_EQ(record_.user_attr, 0x03);
}

TEST_F(UserInfo, ReplyWithNoUserDataTakesTheAttributeOnly) {
    answer(vmod::reply(0x22, 0, {0x00, 0x07, 0x09}));
    EXPECT_EQ(module_getUserInfo(&record_), 0);
    EXPECT_EQ(record_.user_data[0], kCanary);
    EXPECT_EQ(record_.user_attr, 0x09);
}

struct InfoRefusal {
    const char *name;
    Bytes answer;
    const char *log;
};

// Names the case in test listings.
void PrintTo(const InfoRefusal &c, std::ostream *os) { *os << c.name; }

class UserInfoRefuses : public UserInfo, public ::testing::WithParamInterface<InfoRefusal> {};

TEST_P(UserInfoRefuses, AndLeavesTheRecord) {
    answer(GetParam().answer);
    EXPECT_EQ(module_getUserInfo(&record_), -1);
    EXPECT_EQ(log(), GetParam().log);
    EXPECT_TRUE(record_unchanged());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UserInfoRefuses,
    ::testing::Values(InfoRefusal{"AnotherUser", user_record_reply(0x22, 0x0008, Bytes(32, 1), 1),
                                  "id error\n"},
                      InfoRefusal{"ErrorCodeOne", vmod::reply(0x22, 0x01), "error code = 0x1\n"},
                      InfoRefusal{"FourBytes", vmod::reply(0x22, 0, {0x00, 0x07}),
                                  "answer too short: 4 data bytes\n"},
                      // More than one record's worth must not spill past user_data.
                      InfoRefusal{"ThirtyEightBytes",
                                  vmod::reply(0x22, 0,
                                              [] {
                                                  Bytes b{0x00, 0x07};
                                                  b.insert(b.end(), 34, 0x41);
                                                  return b;
                                              }()),
                                  "answer too long: 38 data bytes\n"}),
    [](const ::testing::TestParamInfo<InfoRefusal> &info) { return info.param.name; });

// ---- Version ----

TEST_F(ModuleTest, VersionCopiesExactlyThirtyTwoBytes) {
    Bytes result = bytes_of("enrolink virtual module 1.0", 32);
    result.insert(result.end(), {0xDE, 0xAD});
    answer(vmod::reply(0x30, 0, result));
    uint8_t version[40];
    std::memset(version, kCanary, sizeof version);
    EXPECT_EQ(module_getVersion(version), 0);
    EXPECT_EQ(request(0), (Bytes{0xEF, 0xAA, 0x30, 0x00, 0x00, 0x30}));
    EXPECT_EQ(Bytes(version, version + 32), Bytes(result.begin(), result.begin() + 32));
    EXPECT_EQ(version[32], kCanary);
}

TEST_F(ModuleTest, VersionReplyShortOfThirtyTwoBytesIsRefused) {
    answer(vmod::reply(0x30, 0, Bytes(31, 0x31)));
    uint8_t version[32];
    std::memset(version, kCanary, sizeof version);
    EXPECT_EQ(module_getVersion(version), -1);
    EXPECT_EQ(log(), "answer too short: 33 data bytes\n");
    EXPECT_EQ(version[0], kCanary);
}

// ---- Bytes left queued in the port ----

TEST_F(ModuleTest, StaleFrameIsDiscardedBeforeVerification) {
    send_unasked(user_record_reply(0x12, 0x0001, Bytes(32, 0x11), 0x01));
    answer(user_record_reply(0x12, 0x0002, Bytes(32, 0x22), 0x02));
    module_user_info record{};
    ASSERT_EQ(module_verify(&record), 0);
    EXPECT_EQ(record.id_low, 0x02);
    EXPECT_EQ(record.user_data[0], 0x22);
}

TEST_F(ModuleTest, StaleNoticeIsDiscardedBeforeEnrolment) {
    send_unasked(vmod::notice(1, 0x0005, {0x00}));
    answer(vmod::reply(0x1D, 0, {0x00, 0x09}));
    EXPECT_EQ(module_enrollSingle(sample_enrolment()), 9);
    EXPECT_EQ(log(), "");
}

TEST_F(ModuleTest, StaleFrameIsSeenByTheNextOtherCommand) {
    send_unasked(vmod::reply(0x11, 0, {0x01}));
    answer(vmod::reply(0x11, 0, {0x00}));
    // The first query reads the stale answer; its own answer stays queued...
    EXPECT_EQ(module_getStatus(), -1);
    EXPECT_EQ(log(), "state code = 0x1\n");
    ASSERT_TRUE(device_->wait_requests(1, 1000));
    // ...and is what the next query reads.
    stay_silent();
    EXPECT_EQ(module_getStatus(), 0);
}

TEST_F(ModuleTest, ClearingThePortAfterAFailureDropsTheLateAnswer) {
    send_unasked(vmod::reply(0x20, 0x03));
    uart_clear();
    answer(vmod::reply(0x20, 0));
    EXPECT_EQ(module_deleteUser(1), 0);
}

}  // namespace
