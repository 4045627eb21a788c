/*
 * Checks which messages log_print lets through to standard error and that it writes the formatted
 * text as it is. Each threshold case sets a level limit, logs once and compares the captured text
 * with one line or with nothing. The threshold outlives a test, so the cases put back 2, which the
 * other tests here log against.
 */
#include <gtest/gtest.h>

#include "enrolink.h"
#include "fixture.h"

namespace {

struct LogCase : NamedCase {
    uint32_t threshold;
    int level;
    bool printed;
};

class LogThreshold : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogThreshold, PrintsOnlyUpToTheThreshold) {
    const LogCase &c = GetParam();
    StderrCapture capture;
    set_log_level(c.threshold);
    log_print(c.level, "level %d\n", c.level);
    set_log_level(2);
    // Threshold 2 with level 2 expects "level 2" and a newline; with level 4 it expects an empty
    // string.
    const std::string expected = c.printed ? "level " + std::to_string(c.level) + "\n" : "";
    EXPECT_EQ(capture.text(), expected);
}

INSTANTIATE_TEST_SUITE_P(Levels, LogThreshold,
                         ::testing::Values(LogCase{{"DefaultPrintsErrors"}, 2, 2, true},
                                           LogCase{{"DefaultHidesTraces"}, 2, 4, false},
                                           LogCase{{"OneSilencesErrors"}, 1, 2, false},
                                           LogCase{{"FourPrintsTraces"}, 4, 4, true},
                                           LogCase{{"ZeroPrintsLevelZero"}, 0, 0, true},
                                           // Compared unsigned: -1 is the largest level of all.
                                           LogCase{{"NegativeHiddenAtFour"}, 4, -1, false},
                                           LogCase{
                                               {"NegativeShownAtMaximum"}, 0xFFFFFFFFu, -1, true}),
                         CaseName());

TEST(Log, DefaultThresholdIsTwo) {
    // Nothing in this process has set a threshold yet.
    StderrCapture capture;
    log_print(2, "shown\n");
    log_print(3, "hidden\n");
    EXPECT_EQ(capture.text(), "shown\n");
}

TEST(Log, AddsNothingSoMessagesRunOn) {
    StderrCapture capture;
    // No newline ends this message, so the next one must follow directly: 0xefu comes out as 0xef
    // right after "Error".
    log_print(2, "module_recv Error");
    log_print(2, "0x%x\t", 0xefu);
    log_print(2, "%s|%d\n", "next", 7);
    EXPECT_EQ(capture.text(), "module_recv Error0xef\tnext|7\n");
}

}  // namespace
