// The tools library: safe text for messages and JSON, the library's failure
// messages read for a program, and the standard-error capture with echo.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "library_messages.h"
#include "text.h"

namespace {

struct TextCase : NamedCase {
    std::string raw;
    std::string quoted;
    std::string json;
};

class SafeText : public ::testing::TestWithParam<TextCase> {};

TEST_P(SafeText, NeverPassesControlsOrBrokenUtf8) {
    const TextCase &c = GetParam();
    EXPECT_EQ(tools::quoted(c.raw), c.quoted);
    EXPECT_EQ(tools::json_string(c.raw), c.json);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafeText,
    ::testing::Values(
        TextCase{{"Plain"}, "/dev/ttyUSB0", "'/dev/ttyUSB0'", "\"/dev/ttyUSB0\""},
        TextCase{{"QuotesAndBackslashes"}, "a'b\"c\\", "'a\\'b\"c\\\\'", "\"a'b\\\"c\\\\\""},
        TextCase{{"C0AndDel"},
                 "\x1b[2J\n\t\r\x7f",
                 "'\\x1b[2J\\n\\t\\r\\x7f'",
                 "\"\\u001b[2J\\u000a\\u0009\\u000d\\u007f\""},
        TextCase{{"C1Csi"},
                 "a\xc2\x9b"
                 "b",
                 "'a\\xc2\\x9bb'",
                 "\"a\\u009bb\""},
        TextCase{{"PrintableUtf8"},
                 "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
                 "'\xc3\xa9t\xc3\xa9 \xe2\x82\xac'",
                 "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac\""},
        TextCase{{"NotUtf8"},
                 "\xff\xc3(\xe2\x82",
                 "'\\xff\\xc3(\\xe2\\x82'",
                 "\"\\ufffd\\ufffd(\\ufffd\\ufffd\""},
        TextCase{{"OverlongAndSurrogate"},
                 "\xc0\xaf\xed\xa0\x80",
                 "'\\xc0\\xaf\\xed\\xa0\\x80'",
                 "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\""}),
    CaseName());

struct FailureCase : NamedCase {
    std::string log;
    tools::FailureKind kind;
    int stage;
    std::optional<unsigned long> code;
    std::optional<unsigned long> state;
    std::vector<std::string> messages;
};

class FailureReading : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureReading, KindFromTheFirstCause) {
    const FailureCase &c = GetParam();
    const tools::FailureReport report = tools::describe_failure(c.log);
    EXPECT_EQ(tools::kind_name(report.kind), std::string(tools::kind_name(c.kind)));
    EXPECT_EQ(report.stage, c.stage);
    EXPECT_EQ(report.code, c.code);
    EXPECT_EQ(report.state, c.state);
    EXPECT_EQ(report.log, c.messages);
}

using enum tools::FailureKind;
constexpr auto kNone = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureReading,
    ::testing::Values(
        FailureCase{{"NoAnswer"},
                    "56\nmodule_recv Error",
                    kNoAnswer,
                    1,
                    kNone,
                    kNone,
                    {"56", "module_recv Error"}},
        FailureCase{{"Oversize"},
                    "78\nmodule_recv Error\n",
                    kBadFrame,
                    2,
                    kNone,
                    kNone,
                    {"78", "module_recv Error"}},
        FailureCase{{"ModuleError"},
                    "error code = 0x1f\n",
                    kModuleError,
                    0,
                    0x1f,
                    kNone,
                    {"error code = 0x1f"}},
        FailureCase{{"NoteThenNotReady"},
                    "nid error = 0x2\nstate error = 0x100\n",
                    kNotReady,
                    0,
                    kNone,
                    0x100,
                    {"nid error = 0x2", "state error = 0x100"}},
        FailureCase{{"WriteFailureCausesSilence"},
                    "uart write failed with error Input/output error\n56\nmodule_recv Error\n",
                    kPort,
                    1,
                    kNone,
                    kNone,
                    {"uart write failed with error Input/output error", "56", "module_recv Error"}},
        FailureCase{{"TraceLinesLeftOut"},
                    "\ncmd = module_getStatus\n\n-------------send start ------------\n"
                    "0xef\t0xaa\t0x11\t0x0\t0x0\t0x11\t\n-------------send end -------------\n"
                    "56\nmodule_recv Error\n",
                    kNoAnswer,
                    1,
                    kNone,
                    kNone,
                    {"56", "module_recv Error"}},
        FailureCase{{"UnknownLineOnly"},
                    "something else\n",
                    kWrongAnswer,
                    0,
                    kNone,
                    kNone,
                    {"something else"}}),
    CaseName());

TEST(StderrCapture, EchoPassesOnWhatItCollects) {
    StderrCapture outer;  // stands for the terminal
    std::string collected;
    {
        StderrCapture inner(StderrCapture::Echo::kYes);
        ASSERT_EQ(write(2, "trace ", 6), 6);
        log_print(2, "56\n");
        collected = inner.finish();
        ASSERT_EQ(write(2, "after\n", 6), 6);
    }
    EXPECT_EQ(collected, "trace 56\n");
    EXPECT_EQ(outer.finish(), "trace 56\nafter\n");
}

}  // namespace
