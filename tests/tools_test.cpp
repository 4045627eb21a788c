// What both tools share: numbers, line rates, hex, safe text, the
// standard-error capture and the table of the library's messages, checked
// against the library's sources.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cases.h"
#include "common/descriptor.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/library_messages.h"
#include "common/line_rates.h"
#include "common/lossy_writer.h"
#include "common/numbers.h"
#include "common/stderr_capture.h"
#include "common/text.h"
#include "common/usage.h"

namespace {

// ---- Numbers ----

struct NumberCase : NamedCase {
    const char *text;
    long value;  // -1: refused
};

class Number : public ::testing::TestWithParam<NumberCase> {};

// A value of 0 or more means the text must be taken, so zero counts as an accepted number and -1
// is free to mark a refusal.
TEST_P(Number, DecimalOrHexWithinItsRange) {
    const NumberCase &c = GetParam();
    if (c.value >= 0) {
        EXPECT_EQ(common::parse_number(c.text, 0, 65535, "ID"), c.value);
        return;
    }
    // Reaching ADD_FAILURE means nothing was thrown. The message is compared in full, so it has to
    // carry the name passed in, both bounds and the text just as it was typed.
    try {
        common::parse_number(c.text, 0, 65535, "ID");
        ADD_FAILURE() << "'" << c.text << "' was taken";
    } catch (const common::UsageError &e) {
        EXPECT_EQ(e.why, std::string("ID must be a number from 0 to 65535, not '") + c.text + "'");
    }
}

// 65535 and 65536, and their hex forms, stand on either side of the upper bound. The long row of
// nines is more than 64 bits hold, so a parser that lets its sum wrap around could land back in
// the range and would be caught here.
INSTANTIATE_TEST_SUITE_P(
    Texts, Number,
    ::testing::Values(
        NumberCase{{"Zero"}, "0", 0}, NumberCase{{"Highest"}, "65535", 65535},
        NumberCase{{"Hex"}, "0x10", 16}, NumberCase{{"HexUpperCase"}, "0XfF", 255},
        NumberCase{{"HighestInHex"}, "0xffff", 65535},
        // A leading zero is decimal, never octal.
        NumberCase{{"LeadingZero"}, "010", 10}, NumberCase{{"Empty"}, "", -1},
        NumberCase{{"Negative"}, "-1", -1}, NumberCase{{"Plus"}, "+1", -1},
        NumberCase{{"LeadingSpace"}, " 1", -1}, NumberCase{{"TrailingSpace"}, "1 ", -1},
        NumberCase{{"HexWithoutDigits"}, "0x", -1}, NumberCase{{"BadHexDigit"}, "0x1g", -1},
        NumberCase{{"HexInDecimal"}, "1f", -1}, NumberCase{{"Exponent"}, "1e3", -1},
        NumberCase{{"OneTooMany"}, "65536", -1}, NumberCase{{"OneTooManyInHex"}, "0x10000", -1},
        NumberCase{{"Overflowing"}, "99999999999999999999999", -1}),
    CaseName());

// The table above uses a lower bound of 0, where a number below the range needs a minus sign and
// is refused for its form already. With a range of 1 to 9, a well-formed 0 can fail through the
// bound alone, and 1 shows that the bound itself belongs to the range.
TEST(Number, LowerBoundIsKept) {
    EXPECT_EQ(common::parse_number("1", 1, 9, "--every"), 1);
    EXPECT_THROW(common::parse_number("0", 1, 9, "--every"), common::UsageError);
}

// ---- Line rates ----

struct LineRateCase : NamedCase {
    // A row is either taken, with a rate, its speed and an empty reason, or refused, with rate 0,
    // speed B0 and the message expected.
    const char *text;
    unsigned rate;    // 0: refused
    speed_t speed;    // of the rate taken
    const char *why;  // of the refusal
};

class LineRate : public ::testing::TestWithParam<LineRateCase> {};

TEST_P(LineRate, OneOfTheProtocolsRates) {
    const LineRateCase &c = GetParam();
    // One block serves both kinds of row. A text taken by mistake meets a rate of 0 and fails the
    // checks in the block; a text refused by mistake lands in the handler, where its rate is not
    // 0, and the message thrown is printed.
    try {
        EXPECT_EQ(common::parse_line_rate(c.text, "--baud"), c.rate);
        EXPECT_NE(c.rate, 0u) << "'" << c.text << "' was taken";
        EXPECT_EQ(common::termios_speed(c.rate), c.speed);
    } catch (const common::UsageError &e) {
        EXPECT_EQ(c.rate, 0u) << e.why;
        EXPECT_EQ(e.why, c.why);
    }
}

// Refusals come in two steps with different messages. A text that is no number from 1 to 4000000
// fails as a number; one that is, such as 1234, fails for not being a standard rate. Hex goes
// through the same steps: 0x1c200 is 65536 + 49152 + 512 = 115200.
INSTANTIATE_TEST_SUITE_P(
    Texts, LineRate,
    ::testing::Values(
        LineRateCase{{"Lowest"}, "300", 300, B300, ""},
        LineRateCase{{"TheModules"}, "115200", 115200, B115200, ""},
        LineRateCase{{"InHex"}, "0x1c200", 115200, B115200, ""},
        LineRateCase{{"Highest"}, "921600", 921600, B921600, ""},
        // Rates termios names, but the line's table does not.
        LineRateCase{{"Termios600"},
                     "600",
                     0,
                     B0,
                     "--baud must be a standard rate from 300 to 921600, not 600"},
        LineRateCase{{"Termios4000000"},
                     "4000000",
                     0,
                     B0,
                     "--baud must be a standard rate from 300 to 921600, not 4000000"},
        LineRateCase{{"NoRate"},
                     "1234",
                     0,
                     B0,
                     "--baud must be a standard rate from 300 to 921600, not 1234"},
        LineRateCase{{"Zero"}, "0", 0, B0, "--baud must be a number from 1 to 4000000, not '0'"},
        LineRateCase{{"PastTermios"},
                     "4000001",
                     0,
                     B0,
                     "--baud must be a number from 1 to 4000000, not '4000001'"},
        LineRateCase{
            {"NoNumber"}, "fast", 0, B0, "--baud must be a number from 1 to 4000000, not 'fast'"}),
    CaseName());

// B0 is the answer for a rate without a speed. Going through the table itself means that a rate
// added there without a matching termios constant fails here, while 600, which termios does name,
// must still give B0.
TEST(LineRate, OnlyTheTablesRatesHaveASpeed) {
    for (const unsigned rate : protocol::kRates) {
        EXPECT_NE(common::termios_speed(rate), B0) << rate;
    }
    EXPECT_EQ(common::termios_speed(600), B0);
    EXPECT_EQ(common::termios_speed(0), B0);
}

// ---- Hex ----

TEST(Hex, DigitsSpacedDigitsAndBack) {
    const std::vector<uint8_t> bytes{0xEF, 0x00, 0xAA, 0x5C};
    EXPECT_EQ(common::hex(bytes), "ef00aa5c");
    EXPECT_EQ(common::hex({}), "");
    // The second argument limits the bytes shown, not the characters. Two of four bytes end in an
    // ellipsis; a limit equal to the length, 4 of 4, cuts nothing and must not add one.
    EXPECT_EQ(common::spaced_hex(bytes, 24), "ef 00 aa 5c");
    EXPECT_EQ(common::spaced_hex(bytes, 2), "ef 00 ...");
    EXPECT_EQ(common::spaced_hex(bytes, 4), "ef 00 aa 5c");

    // The size of the output decides how many digits are wanted: 4 bytes take exactly 8. Of the
    // bad texts the first has 6 digits and the second 10; the other three are 8 characters long
    // and fail on a character, among them the space and the plus sign that strtoul would accept at
    // the front of a number.
    std::vector<uint8_t> out(4);
    EXPECT_TRUE(common::parse_hex("EF00aa5c", out));
    EXPECT_EQ(out, bytes);
    for (const char *bad : {"ef00aa", "ef00aa5c00", "ef00aa5g", "ef 0aa5c", "+f00aa5c"}) {
        EXPECT_FALSE(common::parse_hex(bad, out)) << bad;
    }
}

// ---- JSON objects ----

TEST(JsonObject, WritesEachMemberInPlaceInOrder) {
    const std::vector<uint8_t> bytes{0xEF, 0xAA, 0x00};
    common::JsonObject inner;
    inner.number("a", 1);
    common::JsonObject object;
    // The chain checks the separators as well as the values: a member after a closed object needs
    // its comma, and the first one inside a new object must have none. For -5 thousandths the
    // whole part is 0, which has no sign of its own, so the minus must be written separately to
    // give -0.005.
    object.text("text", "say \"hi\"\n")
        .number("number", -42)
        .thousandths("ms", 1250)
        .thousandths("negative_ms", -5)
        .boolean("yes", true)
        .null("none")
        .hex("bytes", bytes)
        .raw("ids", "[1,2]")
        .raw("inner", inner.str())
        .begin_object("fields")
        .number("first", 1)
        .begin_object("deeper")
        .end_object()
        .text("last", "")
        .end_object()
        .number("after", 0);
    // Reading the text from a named object must leave that object whole, because it is asked again
    // just below.
    EXPECT_EQ(
        object.str(),
        R"({"text":"say \"hi\"\u000a","number":-42,"ms":1.250,"negative_ms":-0.005,"yes":true,"none":null,)"
        R"("bytes":"efaa00","ids":[1,2],"inner":{"a":1},)"
        R"("fields":{"first":1,"deeper":{},"last":""},"after":0})");
    // An object given up with std::move must yield the same text. This is its last use, as nothing
    // here relies on what remains in it afterwards.
    EXPECT_EQ(std::move(object).str(),
              R"({"text":"say \"hi\"\u000a","number":-42,)"
              R"("ms":1.250,"negative_ms":-0.005,"yes":true,"none":null,"bytes":"efaa00",)"
              R"("ids":[1,2],"inner":{"a":1},)"
              R"("fields":{"first":1,"deeper":{},"last":""},"after":0})");
    EXPECT_EQ(common::JsonObject().str(), "{}");
    EXPECT_TRUE(common::JsonObject().empty());
}

// ---- Safe text ----

// Plain runs are scanned eight bytes at a time: a special byte is found
// wherever it falls in or across those eight.
TEST(JsonString, FindsASpecialByteAtEveryPlace) {
    // The bytes sit on the edges of the classes: 0x1f is the last control before the space, 0x7f
    // is DEL, and 0x80 and 0xff are no UTF-8 on their own, so they turn into the replacement
    // character U+FFFD.
    const struct {
        char byte;
        std::string escape;
    } specials[] = {{'"', "\\\""},       {'\\', "\\\\"},      {'\x01', "\\u0001"},
                    {'\x1f', "\\u001f"}, {'\x7f', "\\u007f"}, {'\x80', "\\ufffd"},
                    {'\xff', "\\ufffd"}};
    // 26 characters make three groups of eight and a rest of two, so places in full groups and in
    // the tail both occur. The text includes direct neighbours of the special bytes, such as the
    // space after 0x1f, '~' before 0x7f and '!' and '#' around the double quote, which must pass
    // unchanged.
    const std::string plain = "0123456789abcdef ~!#$%&'()";
    for (const auto &special : specials) {
        // The end of the text is a place too, hence <=: 27 places for each special byte.
        for (size_t at = 0; at <= plain.size(); ++at) {
            std::string raw = plain;
            raw.insert(at, 1, special.byte);
            const std::string expected =
                "\"" + plain.substr(0, at) + special.escape + plain.substr(at) + "\"";
            EXPECT_EQ(common::json_string(raw), expected) << "at " << at;
        }
    }
}

struct TextCase : NamedCase {
    std::string raw;
    std::string quoted;
    std::string json;
};

class SafeText : public ::testing::TestWithParam<TextCase> {};

TEST_P(SafeText, NeverPassesControlsOrBrokenUtf8) {
    const TextCase &c = GetParam();
    EXPECT_EQ(common::quoted(c.raw), c.quoted);
    EXPECT_EQ(common::json_string(c.raw), c.json);
}

// Broken UTF-8 is replaced one byte at a time, so the overlong pair and the three-byte surrogate
// give five replacement characters. A lead byte without its continuation must not swallow what
// follows: after \xc3 the '(' is still there in both forms.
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
        // The bidirectional formatting characters would reorder what follows.
        TextCase{{"BidiControls"},
                 "ab\xe2\x80\xae"
                 "cd\xe2\x81\xa6\xe2\x80\x8f\xd8\x9c",
                 "'ab\\xe2\\x80\\xaecd\\xe2\\x81\\xa6\\xe2\\x80\\x8f\\xd8\\x9c'",
                 "\"ab\\u202ecd\\u2066\\u200f\\u061c\""},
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

// ---- A user's data as text: the rule the tool, sniff and decode share ----

struct UserDataCase : NamedCase {
    std::string bytes;                // the field's bytes before its zero padding
    std::optional<std::string> text;  // nullopt: shown as hex
};

class UserDataText : public ::testing::TestWithParam<UserDataCase> {};

TEST_P(UserDataText, Utf8UpToTheFirstZeroAndZerosAfterIt) {
    const UserDataCase &c = GetParam();
    std::vector<uint8_t> field(c.bytes.begin(), c.bytes.end());
    // The field is padded to 32 bytes here. A text that fills all 32 has no zero after it and must
    // still be recognised.
    field.resize(32, 0);
    // A string_view owns no bytes, so the field has to stay alive and unchanged until the
    // comparison below is done.
    const std::optional<std::string_view> text = common::user_data_text(field);
    EXPECT_EQ(text.has_value(), c.text.has_value());
    // The expectation above does not end the test when it fails, so both sides are checked again
    // before either is dereferenced.
    if (text && c.text) {
        EXPECT_EQ(*text, *c.text);
    }
}

// The row with a zero inside gives its length of 5, since building a string from a plain literal
// would stop at that zero. In the last row 3 + 28 + 1 bytes put the stray one at the end of the
// field, so a check that stops short of byte 32 would miss it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserDataText,
    ::testing::Values(
        UserDataCase{{"Ascii"}, "alice", "alice"},
        UserDataCase{{"Utf8"}, "Jos\xc3\xa9 M\xc3\xbcller", "Jos\xc3\xa9 M\xc3\xbcller"},
        UserDataCase{{"ControlCharactersKept"}, "tab\there\x1b", "tab\there\x1b"},
        UserDataCase{{"Empty"}, "", ""},
        UserDataCase{{"AllThirtyTwoBytes"}, std::string(32, 'x'), std::string(32, 'x')},
        UserDataCase{{"NotUtf8"}, "caf\xe9", std::nullopt},
        UserDataCase{{"CutShortBeforeTheZero"}, "Jos\xc3", std::nullopt},
        UserDataCase{{"Surrogate"}, "\xed\xa0\x80", std::nullopt},
        UserDataCase{{"ByteAfterTheZero"}, std::string("bob\0x", 5), std::nullopt},
        UserDataCase{{"ByteInTheLastPlace"},
                     std::string("bob") + std::string(28, '\0') + "x",
                     std::nullopt}),
    CaseName());

// ---- Help rows ----

TEST(HelpRows, LeftColumnThenTextWithContinuationLines) {
    // The width of 16 counts the indent of two: "status" takes 2 + 6 and gets 8 spaces. The long
    // left side ends at 23, past the column, so two spaces part it from its text. Continuation
    // lines start at column 16 with nothing on the left.
    EXPECT_EQ(common::help_rows({{"status", "query"},
                                 {"a-very-long-left-side", "text"},
                                 {"--users FILE", "load\nand save"}},
                                16),
              "  status        query\n"
              "  a-very-long-left-side  text\n"
              "  --users FILE  load\n"
              "                and save\n");
}

// ---- Standard-error capture ----

void write_stderr(const char *text) { std::fputs(text, stderr); }

TEST(StderrCapture, CollectsClearsAndGivesStandardErrorBack) {
    common::StderrCapture outer;  // what reaches the standard error in place before
    std::string collected;
    {
        // The inner capture now holds standard error, and the place it took over from is the outer
        // one. What the inner one lets through or gives back can therefore be read from the outer.
        common::StderrCapture inner;
        write_stderr("first ");
        EXPECT_EQ(inner.text(), "first ");
        inner.clear();
        write_stderr("second");
        EXPECT_EQ(inner.text(), "second");
        // original() is the descriptor of the standard error in place before this capture, so
        // these 8 bytes reach the outer capture and must be missing from the inner text.
        ASSERT_EQ(write(inner.original(), "past it ", 8), 8);
        // finish() gives standard error back at once, not at the end of the scope: the next write
        // happens while the inner object still exists and must already go to the outer one.
        collected = inner.finish();
        write_stderr("after");
    }
    EXPECT_EQ(collected, "second");
    EXPECT_EQ(outer.text(), "past it after");
}

TEST(StderrCapture, EchoPassesOnWhatItCollects) {
    common::StderrCapture outer;  // stands for the terminal
    std::string collected;
    {
        common::StderrCapture inner(common::StderrCapture::Echo::kYes);
        // This goes straight to descriptor 2 and the next piece goes through stdio. Both must be
        // collected, in order, so a capture that swapped just the stdio stream would not do.
        ASSERT_EQ(write(2, "trace ", 6), 6);
        write_stderr("56\n");
        // The echo has to be complete when finish() returns. Otherwise the "after" line written
        // next could overtake it in the outer capture.
        collected = inner.finish();
        write_stderr("after\n");
    }
    EXPECT_EQ(collected, "trace 56\n");
    EXPECT_EQ(outer.finish(), "trace 56\nafter\n");
}

// ---- The library's messages ----

struct MessageCase : NamedCase {
    const char *line;
    const char *text;  // the table row it is an instance of
    common::FailureKind kind;
    int read_stage;
    // The text matched by each conversion of the row, in order and as it stood in the line: for %x
    // the digits without the 0x. It is empty for a row without conversions.
    std::vector<std::string> values;
};

class Message : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Message, IsFoundWithItsKindStageAndValues) {
    const MessageCase &c = GetParam();
    std::vector<std::string> values;
    const common::LibraryMessage *found = common::find_library_message(c.line, &values);
    // The checks below read through the pointer, so a line that is not found has to end the test
    // here.
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->text, c.text);
    EXPECT_EQ(found->kind, c.kind);
    EXPECT_EQ(found->stage, c.read_stage);
    EXPECT_EQ(values, c.values);
}

// common::FailureKind by its own name: clang 14 takes no alias after using enum.
using enum protocol::Kind;

// Each line is matched against a printf format. In the row with two %s the words ", error is "
// occur twice, and the split must fall at the last of them: the path keeps "/tmp/a, error is b"
// and the reason is "No such file".
INSTANTIATE_TEST_SUITE_P(
    Lines, Message,
    ::testing::Values(
        MessageCase{{"NoAnswer"}, "56", "56", kNoAnswer, 1, {}},
        MessageCase{{"Oversize"}, "78", "78", kBadFrame, 2, {}},
        MessageCase{
            {"ErrorCode"}, "error code = 0x1f", "error code = 0x%x", kModuleError, 0, {"1f"}},
        MessageCase{{"State"}, "state code = 0x1", "state code = 0x%x", kNotReady, 0, {"1"}},
        MessageCase{{"Incomplete"},
                    "incomplete frame: 8 of 9 bytes",
                    "incomplete frame: %u of %u bytes",
                    kBadFrame,
                    0,
                    {"8", "9"}},
        // A path may hold anything, even the words that follow it.
        MessageCase{{"OpenFailed"},
                    "uart_init: unable to open device /tmp/a, error is b, error is No such file",
                    "uart_init: unable to open device %s, error is %s",
                    kPort,
                    0,
                    {"/tmp/a, error is b", "No such file"}},
        MessageCase{{"NegativeRate"},
                    "Baudrate fail!current = -5",
                    "Baudrate fail!current = %d",
                    kPort,
                    0,
                    {"-5"}}),
    CaseName());

TEST(Message, UnknownLinesAreNotInTheTable) {
    // The list starts out filled to show that a failed lookup empties it, so a caller cannot
    // mistake values from an earlier line for those of this one.
    std::vector<std::string> values{"left over"};
    // Near misses matter most here: digits that are not hex, a known message with one character
    // more, and the front part of a known one. A match must cover the whole line.
    for (const char *line : {"", "57", "error code = 0xzz", "check sum error!", "module_recv"}) {
        EXPECT_EQ(common::find_library_message(line, &values), nullptr) << line;
        EXPECT_TRUE(values.empty());
    }
}

// FailureReading compares kinds through these names, so the spelling itself has to be pinned
// against literals here.
TEST(Message, KindNames) {
    EXPECT_STREQ(common::kind_name(kNoAnswer), "no-answer");
    EXPECT_STREQ(common::kind_name(kModuleError), "module-error");
    EXPECT_STREQ(common::kind_name(kUsage), "usage");
    EXPECT_STREQ(common::kind_name(kInterrupted), "interrupted");
}

TEST(Message, LogSplitsIntoMessages) {
    // The last message counts even without a line end, and a line end after the last message, as
    // in the second log, must not add an empty one.
    EXPECT_EQ(
        common::split_library_log("uart read failed with error X\n83\nmodule_recv Error"),
        (std::vector<std::string>{"uart read failed with error X", "83", "module_recv Error"}));
    // Without its line end the receive failure runs on into the next message.
    EXPECT_EQ(common::split_library_log("56\nmodule_recv Error56\nmodule_recv Error\n"),
              (std::vector<std::string>{"56", "module_recv Error", "56", "module_recv Error"}));
}

// A line made of nothing but the echo (from a file someone sends) splits in
// linear time: cutting each echo off the front of the rest took the square
// of the line's length.
TEST(Message, ALineOfManyEchoesSplitsInLinearTime) {
    // At 17 bytes an echo the line is 5.1 million bytes long. Cutting echoes off the front would
    // move about half of that each time, some 765 GB over 300,000 cuts.
    constexpr size_t kEchoes = 300'000;
    std::string line;
    for (size_t i = 0; i < kEchoes; ++i) {
        line += "module_recv Error";
    }
    line += "end";
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> messages = common::split_library_log(line);
    const auto took = std::chrono::steady_clock::now() - start;
    // Besides the count, this guards back(), which has no meaning on an empty list.
    ASSERT_EQ(messages.size(), kEchoes + 1);
    EXPECT_EQ(messages.back(), "end");
    EXPECT_LT(took, std::chrono::seconds(3));
}

struct ExplainCase : NamedCase {
    const char *log;
    const char *told;
};

class Explain : public ::testing::TestWithParam<ExplainCase> {};

TEST_P(Explain, TellsTheFailureInOneLine) {
    EXPECT_EQ(common::explain_failure(GetParam().log), GetParam().told);
}

// The receive echo is left out once a cause is told. A note that does not decide the failure is
// kept and joined to the cause with a semicolon, an unknown line is passed on as it is, and an
// empty log still gives a sentence.
INSTANTIATE_TEST_SUITE_P(
    Logs, Explain,
    ::testing::Values(
        ExplainCase{{"NoAnswer"}, "56\nmodule_recv Error\n", "no answer from the module"},
        ExplainCase{{"CheckByte"},
                    "check sum error\nmodule_recv Error",
                    "the answer's check byte was wrong"},
        ExplainCase{{"ModuleError"}, "error code = 0x5\n", "the module answered error code = 0x5"},
        ExplainCase{{"NotReady"}, "state code = 0x1\n", "the module is not ready (state 0x1)"},
        ExplainCase{{"SpeaksForItself"},
                    "answer too short: 3 data bytes\n",
                    "answer too short: 3 data bytes"},
        ExplainCase{{"NoteAndCause"},
                    "nid error = 0x2\nstate error = 0x3\n",
                    "nid error = 0x2; the module answered a notice of state 0x3 (not ready)"},
        ExplainCase{{"ReadErrorThenStage"},
                    "uart read failed with error Input/output error\n83\nmodule_recv Error",
                    "uart read failed with error Input/output error; the answer's data was "
                    "incomplete"},
        ExplainCase{{"UnknownLine"}, "something odd\n", "something odd"},
        ExplainCase{{"Nothing"}, "", "the module refused"}),
    CaseName());

struct FailureCase : NamedCase {
    std::string log;
    common::FailureKind kind;
    int stage;
    // nullopt says that no line of the log carried such a number, which is different from a number
    // of 0.
    std::optional<unsigned long> code;
    std::optional<unsigned long> state;
    std::vector<std::string> messages;
};

class FailureReading : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureReading, KindFromTheFirstCause) {
    const FailureCase &c = GetParam();
    const common::FailureReport report = common::describe_failure(c.log);
    // Comparing names makes a mismatch print as words. One side is made a std::string so that the
    // characters are compared and not two pointers.
    EXPECT_EQ(common::kind_name(report.kind), std::string(common::kind_name(c.kind)));
    EXPECT_EQ(report.stage, c.stage);
    EXPECT_EQ(report.code, c.code);
    EXPECT_EQ(report.state, c.state);
    EXPECT_EQ(report.log, c.messages);
}

constexpr auto kNone = std::nullopt;

// The kind and the stage may come from different lines: after a failed write the kind is that of
// the port, while stage 1 comes from the "56" that followed. A note such as "nid error" does not
// set the kind. The state 0x100 needs more than eight bits and must come through uncut.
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
                    kUnknown,
                    0,
                    kNone,
                    kNone,
                    {"something else"}}),
    CaseName());

}  // namespace

namespace {

// A reader that stops reading: lines past the held room are dropped, and
// each run of dropped lines is told by one note, before the next line
// written (or at the end), saying exactly how many and which; finish()
// says that lines were lost. With a reader that keeps up, it says all went
// out.
TEST(LossyWriter, CountsTheLinesItDroppedAndSaysSo) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const common::UniqueFd read_end(ends[0]);
    common::UniqueFd write_end(ends[1]);
    (void)fcntl(write_end.get(), F_SETPIPE_SZ, 4096);
    std::string out;
    // Nothing reads the pipe until this thread is started further down, which is what makes the
    // lines pile up.
    std::thread reader;
    // The writer and the expected list build their notes with the same function, so a difference
    // can come only from the count or the labels.
    auto note = [](size_t count, const std::string &first, const std::string &last) {
        return "dropped " + std::to_string(count) + " from " + first + " to " + last + "\n";
    };
    // The runs of lines put() refused, as the notes must tell them.
    std::vector<std::string> expected;
    size_t dropped = 0;
    {
        // A line with a two-digit label is 64 bytes long, so 4096 bytes in the pipe and 2048 held
        // take about 96 lines before the first is refused.
        common::LossyWriter writer(write_end.get(), 2048, [&](const common::DroppedLines &d) {
            return note(d.count, d.first, d.last);
        });
        const std::string body(60, 'x');
        size_t run = 0;
        std::string first;
        std::string last;
        // The pipe and the held room fill (the writing thread may still make
        // room now and then), until 50 lines were dropped.
        for (int i = 0; dropped < 50 && i < 100000; ++i) {
            const std::string label = std::to_string(i);
            std::string line = label;
            line.append(" ").append(body).append("\n");
            if (writer.put(line, label)) {
                // A line taken after refused ones ends their run, so its note is settled here,
                // with the count and labels gathered so far.
                if (run != 0) {
                    expected.push_back(note(run, first, last));
                    run = 0;
                }
            } else {
                ++dropped;
                // The label is stored only when the count was still 0 before this line. If 97, 98
                // and 99 are refused in a row, the note says 3 from 97 to 99.
                first = run++ == 0 ? label : first;
                last = label;
            }
            writer.flush();
        }
        // This shows that the loop ended through its 50 drops and not by running out of tries. Its
        // last line was then a refused one, so a run is still open and gets its note below.
        ASSERT_EQ(dropped, 50U);
        expected.push_back(note(run, first, last));
        reader = std::thread([&] {
            char chunk[4096];
            for (ssize_t got; (got = read(read_end.get(), chunk, sizeof chunk)) > 0;) {
                out.append(chunk, static_cast<size_t>(got));
            }
        });
        // finish() reports a loss even though the reader now takes what was held: false is about
        // the dropped lines, not about the delivery of the rest.
        EXPECT_FALSE(writer.finish(5000));
    }
    // read() returns 0 only when no write end is open, so without this close the join below would
    // wait for ever. The writer has been destroyed by the end of the scope above, before its
    // descriptor goes.
    write_end.reset();  // the reader sees the end
    reader.join();
    std::vector<std::string> notes;
    // The lines hold digits, spaces and x, so this word can come only from a note. The piece cut
    // out includes its line end, as note() writes it.
    for (size_t at = 0; (at = out.find("dropped ", at)) != std::string::npos;) {
        const size_t end = out.find('\n', at);
        notes.push_back(out.substr(at, end + 1 - at));
        at = end;
    }
    EXPECT_EQ(notes, expected);
    // No line follows the last run, so its note can come only from the end of the writing and must
    // be the very last bytes.
    EXPECT_EQ(out.substr(out.size() - expected.back().size()), expected.back())
        << "the last at the end";
}

TEST(LossyWriter, AReaderThatKeepsUpLosesNothing) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const common::UniqueFd read_end(ends[0]);
    std::string out;
    std::thread reader([&] {
        char chunk[4096];
        for (ssize_t got; (got = read(read_end.get(), chunk, sizeof chunk)) > 0;) {
            out.append(chunk, static_cast<size_t>(got));
        }
    });
    {
        // The 100 lines make 290 bytes in all, far below the room of 1 MiB, so no line has cause
        // to be refused.
        common::LossyWriter writer(ends[1], 1 << 20, [](const common::DroppedLines &) {
            return std::string("dropped\n");
        });
        for (int i = 0; i < 100; ++i) {
            EXPECT_TRUE(writer.put(std::to_string(i) + "\n"));
            writer.flush();
        }
        EXPECT_TRUE(writer.finish(5000));
    }
    (void)close(ends[1]);
    reader.join();
    // The first six bytes show that the lines arrive from the very first one and in order.
    EXPECT_EQ(out.substr(0, 6), "0\n1\n2\n");
    EXPECT_EQ(out.find("dropped"), std::string::npos);
}

}  // namespace
