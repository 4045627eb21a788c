#include <gtest/gtest.h>

#include "enrolink.h"
#include "fixture.h"

namespace {

using vmod::Bytes;

TEST(Checksum, XorOfTheBytes) {
    EXPECT_EQ(module_checksum(nullptr, 0), 0);
    const uint8_t header[] = {0x00, 0x00, 0x03, 0x11, 0x00, 0x00};
    EXPECT_EQ(module_checksum(header, sizeof header), 0x12);
    const uint8_t high[] = {0xFF, 0x0F, 0x80};
    EXPECT_EQ(module_checksum(high, sizeof high), 0x70);
}

class GetStatus : public ModuleTest {};

TEST_F(GetStatus, SendsTheRequestAndAcceptsStateZero) {
    answer({0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x00, 0x12});
    EXPECT_EQ(module_getStatus(), 0);
    EXPECT_EQ(request(0), (Bytes{0xEF, 0xAA, 0x11, 0x00, 0x00, 0x11}));
    EXPECT_EQ(log(), "");
}

struct StatusCase {
    const char *name;
    Bytes answer;
    const char *log;
};

// Names the case in test listings.
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

class GetStatusRefuses : public ModuleTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(GetStatusRefuses, WithItsReason) {
    answer(GetParam().answer);
    EXPECT_EQ(module_getStatus(), -1);
    EXPECT_EQ(log(), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GetStatusRefuses,
    ::testing::Values(
        StatusCase{"StateOne",
                   {0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x01, 0x13},
                   "state code = 0x1\n"},
        StatusCase{"ErrorFive",
                   {0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x05, 0x00, 0x17},
                   "error code = 0x5\n"},
        StatusCase{"BadCheckByte",
                   {0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x00, 0x13},
                   "check sum error\nmodule_recv Error\n"},
        StatusCase{"BadSync",
                   {0xEA, 0xEF, 0x00, 0x00, 0x03, 0x11, 0x00, 0x00, 0x12},
                   "62\nmodule_recv Error\n"},
        StatusCase{"Notice", vmod::notice(1, 0, {0x11}), "msgId Error\n"},
        StatusCase{"ReplyToAnotherCommand", vmod::reply(0x10, 0, {0}), "msgId Error\n"},
        // The state byte is missing: what lies beyond the answer decides nothing.
        StatusCase{"NoStateByte", vmod::reply(0x11, 0), "answer too short: 2 data bytes\n"},
        StatusCase{"EmptyFrame", vmod::frame(0, {}), "answer too short: 0 data bytes\n"},
        // Declares 1019 data bytes: more than the receive buffer holds.
        StatusCase{"Oversize",
                   {0xEF, 0xAA, 0x00, 0x03, 0xFB, 0x11, 0x00, 0x00},
                   "78\nmodule_recv Error\n"}),
    [](const ::testing::TestParamInfo<StatusCase> &info) { return info.param.name; });

TEST_F(GetStatus, OversizeFrameIsRefusedUnread) {
    constexpr int kDataSent = 20;
    Bytes oversize{0xEF, 0xAA, 0x00, 0xFF, 0xFF};
    oversize.resize(oversize.size() + kDataSent, 0x5A);
    answer(oversize);
    EXPECT_EQ(module_getStatus(), -1);
    EXPECT_EQ(log(), "78\nmodule_recv Error\n");
    EXPECT_EQ(pty_->queued_for_host(), kDataSent);
}

TEST_F(GetStatus, NoAnswerFailsAfterAboutTheBudget) {
    stay_silent();
    const long ms = elapsed_ms([] { EXPECT_EQ(module_getStatus(), -1); });
    EXPECT_EQ(log(), "56\nmodule_recv Error\n");
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 2000);
}

TEST_F(GetStatus, SingleByteFailsTheSyncCheck) {
    answer({0xEF});
    EXPECT_EQ(module_getStatus(), -1);
    EXPECT_EQ(log(), "62\nmodule_recv Error\n");
}

TEST_F(GetStatus, HeaderThatNeverCompletesFailsStageTwo) {
    answer({0xEF, 0xAA});
    EXPECT_EQ(module_getStatus(), -1);
    EXPECT_EQ(log(), "72\nmodule_recv Error\n");
}

TEST_F(GetStatus, EmptyFrameStillNeedsItsCheckByte) {
    answer({0xEF, 0xAA, 0x00, 0x00, 0x00});
    EXPECT_EQ(module_getStatus(), -1);
    EXPECT_EQ(log(), "83\nmodule_recv Error\n");
}

// The last byte that arrived equals the XOR before it, but a data byte is
// missing: taken as good, the missing state would read as 0.
TEST_F(GetStatus, TruncatedFrameWithLuckyCheckByteIsRefused) {
    answer({0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x12});
    EXPECT_EQ(module_getStatus(), -1);
    EXPECT_EQ(log(), "incomplete frame: 8 of 9 bytes\nmodule_recv Error\n");
}

TEST_F(GetStatus, AnswerSplitAcrossPausesWithinTheBudget) {
    answer_script(
        {{0, {0xEF}}, {60, {0xAA, 0x00}}, {60, {0x00, 0x03, 0x11}}, {60, {0x00, 0x00, 0x12}}});
    EXPECT_EQ(module_getStatus(), 0);
    EXPECT_EQ(log(), "");
}

TEST_F(GetStatus, TracesTheWholeExchangeAtLevelFour) {
    set_log_level(4);
    answer({0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x00, 0x12});
    EXPECT_EQ(module_getStatus(), 0);
    EXPECT_EQ(log(),
              "\ncmd = module_getStatus\n"
              "\n-------------send start ------------\n"
              "0xef\t0xaa\t0x11\t0x0\t0x0\t0x11\t"
              "\n-------------send end -------------\n"
              "\n-------------recv start-------------\n"
              "0xef\t0xaa\t0x0\t0x0\t0x3\t0x11\t0x0\t0x0\t0x12\t"
              "\n-------------recv end -------------\n");
}

TEST_F(GetStatus, TracesNothingBelowLevelFour) {
    set_log_level(3);
    answer({0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x01, 0x13});
    EXPECT_EQ(module_getStatus(), -1);
    EXPECT_EQ(log(), "state code = 0x1\n");
}

TEST_F(GetStatus, TraceShowsAnIncompleteFrameBeforeRefusingIt) {
    set_log_level(4);
    answer({0xEF, 0xAA, 0x00, 0x00, 0x02, 0x11});
    EXPECT_EQ(module_getStatus(), -1);
    const std::string text = log();
    EXPECT_NE(text.find("\n-------------recv start-------------\n"
                        "0xef\t0xaa\t0x0\t0x0\t0x2\t0x11\t"
                        "\n-------------recv end -------------\n"
                        "incomplete frame: 6 of 8 bytes\nmodule_recv Error\n"),
              std::string::npos)
        << text;
}

}  // namespace
