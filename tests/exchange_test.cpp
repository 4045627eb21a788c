// The frame and the exchange, shown on the simplest command: status.
#include <gtest/gtest.h>

#include "enrolink.h"
#include "fixture.h"

namespace {

using vmod::Bytes;

// The check byte is an XOR and not a sum: both non-empty inputs below would give another value if
// they were added.
TEST(Checksum, XorOfTheBytes) {
    // No byte is read at length 0, so a null pointer is allowed and the result is the XOR's start
    // value.
    EXPECT_EQ(module_checksum(nullptr, 0), 0);
    const uint8_t header[] = {0x00, 0x00, 0x03, 0x11, 0x00, 0x00};
    // 0x03 ^ 0x11 = 0x12. These are the bytes of a good status answer after its sync pair 0xEF
    // 0xAA, which the check byte leaves out.
    EXPECT_EQ(module_checksum(header, sizeof header), 0x12);
    const uint8_t high[] = {0xFF, 0x0F, 0x80};
    // 0xFF ^ 0x0F = 0xF0, and 0xF0 ^ 0x80 = 0x70; a sum cut to one byte would be 0x8E.
    EXPECT_EQ(module_checksum(high, sizeof high), 0x70);
}

class GetStatus : public ModuleTest {};

TEST_F(GetStatus, SendsTheRequestAndAcceptsStateZero) {
    // After the sync pair come the message id 0x00, the size 0x0003 with its high byte first,
    // three data bytes (command 0x11, error code, state) and the check byte. The answer must be
    // queued before the call, because the device takes a script when the request arrives and stays
    // silent if there is none.
    answer({0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x00, 0x12});
    EXPECT_EQ(module_getStatus(), 0);
    // A request carries the command where an answer has its message id. With size 0 the check byte
    // equals the command, 0x11.
    EXPECT_EQ(request(0), (Bytes{0xEF, 0xAA, 0x11, 0x00, 0x00, 0x11}));
    EXPECT_EQ(log(), "");
}

// The base holds the case name, which is why each case below starts with a name in braces of its
// own.
struct RefusalCase : NamedCase {
    Bytes answer;
    const char *log;
};

class GetStatusRefuses : public ModuleTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(GetStatusRefuses, WithItsReason) {
    answer(GetParam().answer);
    EXPECT_EQ(module_getStatus(), -1);
    // The whole log must match, so an extra line or a different order fails too.
    EXPECT_EQ(log(), GetParam().log);
}

// Frames that fail on the line log a reason and then "module_recv Error"; whole frames refused for
// their content log one line only. StateOne and ErrorFive carry correct check bytes (0x12 ^ 0x01 =
// 0x13, 0x12 ^ 0x05 = 0x17), so the refusal comes from the state or error code and not from the
// checksum.
INSTANTIATE_TEST_SUITE_P(
    Answers, GetStatusRefuses,
    ::testing::Values(
        RefusalCase{{"StateOne"},
                    {0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x01, 0x13},
                    "state code = 0x1\n"},
        RefusalCase{{"ErrorFive"},
                    {0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x05, 0x00, 0x17},
                    "error code = 0x5\n"},
        RefusalCase{{"BadCheckByte"},
                    {0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x00, 0x13},
                    "check sum error\nmodule_recv Error\n"},
        RefusalCase{{"BadSync"},
                    {0xEA, 0xEF, 0x00, 0x00, 0x03, 0x11, 0x00, 0x00, 0x12},
                    "62\nmodule_recv Error\n"},
        // One byte leaves the second sync position empty.
        RefusalCase{{"SingleByte"}, {0xEF}, "62\nmodule_recv Error\n"},
        RefusalCase{{"HeaderNeverCompletes"}, {0xEF, 0xAA}, "72\nmodule_recv Error\n"},
        // Size 0 still needs its check byte: stage 3 asks for one byte.
        RefusalCase{{"EmptyFrameWithoutCheckByte"},
                    {0xEF, 0xAA, 0x00, 0x00, 0x00},
                    "83\nmodule_recv Error\n"},
        // The last byte that arrived equals the XOR before it, but a data byte
        // is missing: taken as good, the missing state would read as 0.
        RefusalCase{{"TruncatedWithLuckyCheckByte"},
                    {0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x12},
                    "incomplete frame: 8 of 9 bytes\nmodule_recv Error\n"},
        RefusalCase{{"Notice"}, vmod::notice(1, 0, {protocol::kStatus}), "msgId Error\n"},
        RefusalCase{
            {"ReplyToAnotherCommand"}, vmod::reply(protocol::kReset, 0, {0}), "msgId Error\n"},
        // The state byte is missing: what lies beyond the answer decides nothing.
        RefusalCase{
            {"NoStateByte"}, vmod::reply(protocol::kStatus, 0), "answer too short: 2 data bytes\n"},
        RefusalCase{{"EmptyFrame"}, vmod::frame(0, {}), "answer too short: 0 data bytes\n"},
        // Declares 1019 data bytes: more than the receive buffer holds.
        RefusalCase{{"Oversize"},
                    {0xEF, 0xAA, 0x00, 0x03, 0xFB, 0x11, 0x00, 0x00},
                    "78\nmodule_recv Error\n"}),
    CaseName());

TEST_F(GetStatus, OversizeFrameIsRefusedUnread) {
    constexpr int kDataSent = 20;
    // The size field declares 65535 data bytes, though only 20 follow.
    Bytes oversize{0xEF, 0xAA, 0x00, 0xFF, 0xFF};
    oversize.resize(oversize.size() + kDataSent, 0x5A);
    answer(oversize);
    EXPECT_EQ(module_getStatus(), -1);
    EXPECT_EQ(log(), "78\nmodule_recv Error\n");
    // Only the five bytes up to the size field were taken from the port. The rest stays queued,
    // and cannot disturb another test because SetUp opens a new pty each time.
    EXPECT_EQ(pty_->queued_for_host(), kDataSent);
}

TEST_F(GetStatus, TracesTheWholeExchangeAtLevelFour) {
    // The level outlives the call, so TearDown sets it back to 2.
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
    // A refused answer is used so that the log has one line to show: errors still appear at level
    // 3 while the traces do not.
    answer({0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x01, 0x13});
    EXPECT_EQ(module_getStatus(), -1);
    EXPECT_EQ(log(), "state code = 0x1\n");
}

TEST_F(GetStatus, TraceShowsAnIncompleteFrameBeforeRefusingIt) {
    set_log_level(4);
    // Size 2 makes a frame of 2 + 1 + 2 + 2 + 1 = 8 bytes, of which six arrive.
    answer({0xEF, 0xAA, 0x00, 0x00, 0x02, 0x11});
    EXPECT_EQ(module_getStatus(), -1);
    const std::string text = log();
    // One unbroken match proves that the received bytes are traced before the refusal is logged. A
    // search is enough here, since the send trace comes first in the log.
    EXPECT_NE(text.find("\n-------------recv start-------------\n"
                        "0xef\t0xaa\t0x0\t0x0\t0x2\t0x11\t"
                        "\n-------------recv end -------------\n"
                        "incomplete frame: 6 of 8 bytes\nmodule_recv Error\n"),
              std::string::npos)
        << text;
}

}  // namespace
