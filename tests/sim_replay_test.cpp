// A capture read for replay: which module bytes answer which request, and
// after what pause.
#include <gtest/gtest.h>

#include <string>

#include "sim/replay.h"

namespace {

// Each frame is the sync pair ef aa, an id, a two-byte length with the high byte first, the data
// and a check byte. The check byte is the XOR of what lies between the sync pair and itself:
// 00^00^03^11^00^00 gives the reply's 12.
constexpr char kStatus[] = "ef aa 11 00 00 11";
constexpr char kReply[] = "ef aa 00 00 03 11 00 00 12";

// Builds one capture line, ending in its newline, so that records can be joined into a text. The
// time stays a string, which keeps its six decimals exactly as written.
std::string record(const char *time, char direction, const char *bytes) {
    return std::string(time) + " " + direction + " " + bytes + "\n";
}

TEST(ReadCapture, EachRequestTakesTheModuleBytesAfterItWithTheirPauses) {
    const std::string text = std::string("# enrolink capture v1\n") +
                             record("100.000000", '<', "00 5a") +  // before any request
                             record("100.500000", '>', kStatus) +
                             record("100.502000", '<', "ef aa 00 00 03") +  // in two reads
                             record("100.512000", '<', "11 00 00 12") + "# a comment\n\n" +
                             record("101.000000", '>', "ef aa 11 00 00 11 ef aa 30 00 00 30") +
                             record("101.250000", '<', kReply);
    // A pause runs from the record before, not from the request: the reply's first part comes
    // 100.502 - 100.500 = 2 ms after the request, its second 100.512 - 100.502 = 10 ms after the
    // first part.
    const vmod::CaptureSteps read = vmod::read_capture(text, 1.0);
    EXPECT_EQ(read.bytes_before, 2u);
    // Of two requests in one read, the answer belongs to the last, so the status keeps an empty
    // script and the version request takes the reply.
    ASSERT_EQ(read.steps.size(), 3u);  // two requests in one read are two steps
    ASSERT_EQ(read.steps[0].answer.size(), 2u);
    EXPECT_EQ(read.steps[0].answer[0].pause_ms, 2);
    EXPECT_EQ(read.steps[0].answer[0].bytes, (vmod::Bytes{0xef, 0xaa, 0x00, 0x00, 0x03}));
    EXPECT_EQ(read.steps[0].answer[1].pause_ms, 10);
    EXPECT_TRUE(read.steps[1].answer.empty());  // the status that got no answer
    EXPECT_EQ(read.steps[2].request, (vmod::Bytes{0xef, 0xaa, 0x30, 0x00, 0x00, 0x30}));
    ASSERT_EQ(read.steps[2].answer.size(), 1u);
    EXPECT_EQ(read.steps[2].answer[0].pause_ms, 250);
    // The second argument is a speed that divides the pauses: 250 ms become 62.5 at 4.0 and 500 at
    // 0.5.
    EXPECT_EQ(vmod::read_capture(text, 4.0).steps[2].answer[0].pause_ms, 63);  // 62.5, rounded
    EXPECT_EQ(vmod::read_capture(text, 0.5).steps[2].answer[0].pause_ms, 500);
}

TEST(ReadCapture, WhatCannotBePlayedNamesItsLine) {
    const struct {
        std::string text;
        const char *why;
    } cases[] = {
        {"ef aa 11\n", "line 1: not a capture (its first line is \"# enrolink capture v1\")"},
        {"# enrolink capture v1\n" + record("1.000000", '>', kStatus) + "1.0 > ef\n",
         "line 3: not a record (TIME > HEX or TIME < HEX)"},
        {"# enrolink capture v1\n" + record("1.000000", '<', kReply),
         "no request of the host in the capture: nothing to replay"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        try {
            vmod::read_capture(c.text, 1.0);
            ADD_FAILURE() << "read";
        } catch (const vmod::ReplayError &e) {
            // The whole message is compared, so its line number, counted from 1, is checked with
            // it.
            EXPECT_STREQ(e.what(), c.why);
        }
    }
}

TEST(Replayer, AnswersTheCapturedRequestAndReportsAnyOther) {
    const vmod::Bytes status{0xef, 0xaa, 0x11, 0x00, 0x00, 0x11};
    const vmod::Bytes version{0xef, 0xaa, 0x30, 0x00, 0x00, 0x30};
    const vmod::Script answer{{5, {0x01}}};
    for (const auto how :
         {vmod::Replayer::OnMismatch::kRefuse, vmod::Replayer::OnMismatch::kAnswer}) {
        // Declared before the replayer, whose callback holds a reference to it.
        std::vector<std::string> reports;
        vmod::Replayer replayer({{status, answer}, {status, answer}}, how,
                                [&](const std::string &line) { reports.push_back(line); });
        vmod::Frame other;
        // Of each frame just raw is filled in, so the match and the wording of the report have to
        // come from those bytes.
        other.raw = version;
        vmod::Frame captured;
        captured.raw = status;
        const bool answers = how == vmod::Replayer::OnMismatch::kAnswer;
        // On a mismatch kRefuse sends nothing and stays at the same step, while kAnswer plays that
        // step's answer and moves on. Both report it once.
        EXPECT_EQ(replayer.handle(other).size(), answers ? 1u : 0u);
        EXPECT_EQ(replayer.played(), answers ? 1u : 0u);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("expected status (0x11) ef aa 11 00 00 11, came version (0x30) "
                                  "ef aa 30 00 00 30"),
                  std::string::npos);
        // Plays what is left: two steps after a refusal, one after a mismatch that was answered.
        // The next request is then past the end in both modes and gets an empty script.
        while (replayer.played() < replayer.steps()) {
            EXPECT_EQ(replayer.handle(captured)[0].pause_ms, 5);
        }
        EXPECT_TRUE(replayer.handle(captured).empty());
        EXPECT_NE(reports.back().find("came after the end of the capture (2 requests)"),
                  std::string::npos);
    }
}

}  // namespace
