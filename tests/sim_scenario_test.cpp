// The scenario statements: what each one makes of the requests it takes,
// and how every bad one is refused, naming its line.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/facts.h"
#include "sim/scenario.h"

namespace {

using vmod::Behaviour;
using vmod::Scenario;

// Parses the whole text before applying anything, so a bad statement throws out of here with no
// scenario returned. The rules go in without a client, under the default bounds.
Scenario scenario_of(const std::string &text) {
    Scenario scenario;
    for (const vmod::Statement &statement : vmod::parse_scenario(text)) {
        scenario.apply(statement);
    }
    return scenario;
}

// The error code each of `count` requests of `command` is answered with
// (-1: none set).
std::vector<int> errors(Scenario &scenario, uint8_t command, int count) {
    std::vector<int> codes;
    for (int i = 0; i < count; ++i) {
        // next() counts one request of the command, so the scenario changes with each turn, and a
        // second call of errors() for the same command goes on from where the first stopped.
        const Behaviour b = scenario.next(command);
        codes.push_back(b.error ? *b.error : -1);
    }
    return codes;
}

// Asks the commands one after another on one scenario, which shows that they are counted apart:
// were the count shared, the first info request would be the fifth, and `info 2-3` would never
// match.
TEST(ScenarioRules, WhenCountsTheRequestsOfItsCommandOnly) {
    Scenario scenario = scenario_of(
        "verify 2 error no-such-user\n"
        "info 2-3 error 1\n"
        "users 3- error 0x04\n"
        "delete every 2 error store-full\n");
    // A single number picks that request alone, `2-3` includes both ends, `3-` has no end, and
    // `every 2` picks the 2nd and the 4th. The store-full of the delete rule comes out as code 4.
    EXPECT_EQ(errors(scenario, protocol::kVerify, 4), (std::vector<int>{-1, 5, -1, -1}));
    EXPECT_EQ(errors(scenario, protocol::kUser, 4), (std::vector<int>{-1, 1, 1, -1}));
    EXPECT_EQ(errors(scenario, protocol::kUserIds, 5), (std::vector<int>{-1, -1, 4, 4, 4}));
    EXPECT_EQ(errors(scenario, protocol::kDelete, 5), (std::vector<int>{-1, 4, -1, 4, -1}));
    // No rule names status, so no error is set, although 18 requests of other commands came
    // before.
    EXPECT_EQ(errors(scenario, protocol::kStatus, 2), (std::vector<int>{-1, -1}));
}

TEST(ScenarioRules, ALaterRuleWinsSettingBySetting) {
    Scenario scenario = scenario_of(
        "any delay 100 fault garbage\n"
        "verify 1-2 error nobody-to-verify   # refused twice\n"
        "verify 3 delay 2000 user 3\n");
    // The first verify request matches two rules: the error comes from `verify 1-2`, while the
    // delay and the fault stay those of `any`, as the later rule says nothing of them.
    const Behaviour first = scenario.next(protocol::kVerify);
    EXPECT_EQ(first.error, 6);
    EXPECT_EQ(first.delay_ms, 100);
    // The fault is a pointer, null when no rule sets one. The ASSERT ends the test here rather
    // than letting the next line read through null.
    ASSERT_NE(first.fault, nullptr);
    EXPECT_STREQ(first.fault->name, "garbage");
    // Taken just to move the count on to the third request.
    scenario.next(protocol::kVerify);
    // By the third request `verify 1-2` is over, so no error is left, and the delay of 2000
    // replaces the 100 of `any`.
    const Behaviour third = scenario.next(protocol::kVerify);
    EXPECT_FALSE(third.error);
    EXPECT_EQ(third.user, 3);
    EXPECT_EQ(third.delay_ms, 2000);
    EXPECT_EQ(scenario.next(protocol::kStatus).delay_ms, 100);
}

// Without the clear, the first request would be answered busy. The rule after it still holds, and
// its `starting` comes out as 2.
TEST(ScenarioRules, ClearForgetsEveryRuleBeforeIt) {
    Scenario scenario = scenario_of("status state busy\nclear\nstatus 2 state starting\n");
    EXPECT_FALSE(scenario.next(protocol::kStatus).state);
    EXPECT_EQ(scenario.next(protocol::kStatus).state, 2);
}

// A state may be given by number or by name: `1` and `busy` yield the same value. The hang-up is
// tied to the first users request, so the second has none.
TEST(ScenarioRules, StatesAndHangUps) {
    Scenario scenario = scenario_of("status 1-3 state 1\nenroll state busy\nusers 1 hangup 250\n");
    EXPECT_EQ(scenario.next(protocol::kStatus).state, 1);
    EXPECT_EQ(scenario.next(protocol::kEnroll).state, 1);
    EXPECT_EQ(scenario.next(protocol::kUserIds).hangup_ms, 250);
    EXPECT_FALSE(scenario.next(protocol::kUserIds).hangup_ms);
}

// The text is a std::string because one case holds a NUL byte, and the message is the whole of
// what(), line number included.
struct Refusal {
    std::string text;
    const char *message;
};

TEST(ScenarioFile, EveryBadStatementIsRefusedNamingItsLine) {
    const Refusal cases[] = {
        {"verfy error 5",
         "line 1: unknown command 'verfy' (one of reset, status, verify, enroll, delete, "
         "delete-all, info, users, version, any)"},
        {"# fine\n\nverify 0 error 5",
         "line 3: a request number must be a number from 1 to "
         "1073741823, not '0'"},
        {"verify 3-2 error 5",
         "line 1: the last request of 3-2 must be a number from 3 to 1073741823, not "
         "'2'"},
        {"verify",
         "line 1: no action after 'verify' (delay, error, state, user, fault, hangup or "
         "answer)"},
        {"verify 2",
         "line 1: no action after '2' (delay, error, state, user, fault, hangup or "
         "answer)"},
        {"verify error", "line 1: 'error' needs a value"},
        {"verify error 0", "line 1: error code must be a number from 1 to 255, not '0'"},
        {"verify error 0x42",
         "line 1: unknown error code '0x42' (one of bad-request (1), unknown-command (2), "
         "bad-check-byte (3), store-full (4), no-such-user (5), nobody-to-verify (6), not-saved "
         "(7))"},
        {"status state 9",
         "line 1: unknown state '9' (one of ready (0), busy (1), starting (2), failed (3))"},
        {"verify state busy", "line 1: state is for status and enroll only"},
        {"status user 3", "line 1: user is for verify only"},
        {"verify user 65536", "line 1: user must be a number from 0 to 65535, not '65536'"},
        {"verify user 3 error 5",
         "line 1: error and user cannot go together: an error reply carries neither"},
        {"verify delay 5 delay 6", "line 1: 'delay' given twice"},
        {"verify delay 600001", "line 1: delay must be a number from 0 to 600000, not '600001'"},
        {"any fault melt",
         "line 1: unknown fault 'melt' (one of corrupt-checksum, drop, notice-first, garbage, "
         "truncate)"},
        {"any shout loud",
         "line 1: unknown action 'shout' (delay, error, state, user, fault, hangup or answer)"},
        {"users hangup 10 delay 5", "line 1: hangup answers nothing: it goes with no other action"},
        {"hangup 100",
         "line 1: hangup on its own acts at once: give it on the control socket, or after a "
         "command (\"verify 2 hangup 1000\")"},
        {"clear all", "line 1: clear takes nothing after it"},
        {std::string("status\0 state 1", 15), "line 1: a NUL byte: not a text file"},
        {"status every state 1",
         "line 1: every must be a number from 1 to 1073741823, "
         "not 'state'"},
    };
    // ADD_FAILURE does not end the test, so a statement wrongly taken is reported, with its
    // expected message from the trace, and the remaining cases still run.
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.message);
        try {
            vmod::parse_scenario(c.text);
            ADD_FAILURE() << "taken";
        } catch (const vmod::ScenarioError &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Two good lines come before the bad one, yet the caller gets an exception and no list, so it
// cannot apply half a file.
TEST(ScenarioFile, ABadLineLaterStopsTheWholeFile) {
    EXPECT_THROW(vmod::parse_scenario("status state busy\nverify error 5\nversion nonsense\n"),
                 vmod::ScenarioError);
}

std::string repeated(const std::string &line, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += line;
    }
    return text;
}

// The text without a line number, as apply() throws it; parse_scenario() puts `line N: ` in front.
// The 10000 here and the line numbers in the cases below must change along with kMostRules.
constexpr char kFull[] =
    "10000 rules in force already, the most there can be (--most-rules; clear forgets them)";

TEST(ScenarioFile, NoMoreRulesInForceThanTheMost) {
    const std::string most = repeated("any answer\n", vmod::kMostRules);
    struct Case {
        std::string text;
        size_t rules_before;
        std::string refusal;  // empty: taken
    };
    const Case cases[] = {
        {most, 0, ""},
        {most + "status state busy\n", 0, std::string("line 10001: ") + kFull},
        {most, 1, std::string("line 10000: ") + kFull},
        {most + "clear\n" + most, 0, ""},
        {most + "# a comment\n\nclear\n" + most, 0, ""},
        {most + "clear\n" + most + "any answer\n", 0, std::string("line 20002: ") + kFull},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refusal);
        try {
            (void)vmod::parse_scenario(c.text, c.rules_before);
            // Reached when nothing was thrown, so it fails for a case that names a refusal. In the
            // other direction, a throw in a case meant to be taken fails below, where the message
            // is compared with an empty string.
            EXPECT_EQ(c.refusal, "") << "taken";
        } catch (const vmod::ScenarioError &e) {
            EXPECT_EQ(e.what(), c.refusal);
        }
    }
}

TEST(ScenarioRules, ARulePastTheMostChangesNothing) {
    // One rule short of the most, so that the `state busy` below takes the last place and the rule
    // after it is refused.
    Scenario scenario = scenario_of(repeated("any answer\n", vmod::kMostRules - 1));
    const std::vector<vmod::Statement> one = vmod::parse_scenario("status state busy\n");
    scenario.apply(one[0]);
    try {
        scenario.apply(*vmod::parse_statement("status 1 error 5"));
        ADD_FAILURE() << "taken";
    } catch (const vmod::ScenarioError &e) {
        EXPECT_STREQ(e.what(), kFull);
    }
    // The refused rule would have matched this very request, the first status one. That no error
    // is set shows that nothing of it was kept, while the rule taken before it still works.
    const Behaviour b = scenario.next(protocol::kStatus);
    EXPECT_EQ(b.state, 1);
    EXPECT_FALSE(b.error);
    // The clear makes room again. One status request has been answered already, yet the new
    // `status 1` matches the next one: request 1 is counted afresh here.
    scenario.apply(*vmod::parse_statement("clear"));
    scenario.apply(*vmod::parse_statement("status 1 error 5"));
    EXPECT_EQ(scenario.next(protocol::kStatus).error, 5);
}

// The words of a refusal, or "ok".
std::string applied(Scenario *scenario, const std::string &statement,
                    std::optional<uint64_t> client) {
    // Parsing and applying share one try, so a malformed statement and a rule over a bound both
    // come back as their message.
    try {
        const std::optional<vmod::Statement> parsed = vmod::parse_statement(statement);
        if (parsed) {  // a comment alone is no statement: nothing to apply
            scenario->apply(*parsed, client);
        }
        return "ok";
    } catch (const vmod::ScenarioError &e) {
        return e.what();
    }
}

TEST(ScenarioRules, EachClientHasItsShareAndTheWholeIsBoundToo) {
    // At most 3 rules in force of one client and 5 in all; the options' and
    // the file's (no client) count in all only.
    const std::string client_full =
        "3 rules of this connection in force already, the most one connection may have "
        "(--client-rules; clear forgets them)";
    const std::string all_full =
        "5 rules in force already, the most there can be (--most-rules; clear forgets them)";
    struct Case {
        std::optional<uint64_t> client;
        const char *statement;
        std::string answer;
    };
    // The cases run in order on one scenario. After four of them 4 rules are in force, 3 of them
    // from client 1, so its next is refused by its own share although one place is left in all.
    // Client 2 takes that fifth place, and from then on the bound on the whole refuses clients 2
    // and 3 alike.
    const Case cases[] = {
        {std::nullopt, "status 1 state busy", "ok"},
        {1, "any answer", "ok"},
        {1, "any answer", "ok"},
        {1, "any answer", "ok"},
        {1, "verify error 5", client_full},
        {1, "# a comment is no rule", "ok"},
        {2, "any answer", "ok"},
        {3, "verify error 5", all_full},  // its share is left, the whole is not
        {2, "any answer", all_full},
        {1, "clear", "ok"},  // every client's rules go, and so every count
        {1, "any answer", "ok"},
        {1, "any answer", "ok"},
        {1, "any answer", "ok"},
        {1, "any answer", client_full},
        {2, "status 1 error 1", "ok"},
    };
    // The bound on the whole comes first, then the share of one client: 5 and 3, small enough for
    // the cases above to reach both.
    Scenario scenario(vmod::RuleBounds{5, 3});
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.statement) + " from " +
                     (c.client ? std::to_string(*c.client) : "the options"));
        EXPECT_EQ(applied(&scenario, c.statement, c.client), c.answer);
    }
    // The refused rules changed nothing: the last one taken is in force.
    EXPECT_EQ(scenario.next(protocol::kStatus).error, 1);
    EXPECT_FALSE(scenario.next(protocol::kVerify).error);
}

// parse_statement() takes a hang-up on its own, which parse_scenario() refuses in a file. Spaces
// in front and a comment behind are ignored.
TEST(ScenarioStatement, HangUpAndCommentsOnTheirOwn) {
    const std::optional<vmod::Statement> hang_up = vmod::parse_statement("  hangup 1500 # unplug");
    ASSERT_TRUE(hang_up);
    EXPECT_EQ(hang_up->kind, vmod::Statement::Kind::kHangUp);
    EXPECT_EQ(hang_up->hangup_ms, 1500);
    // Nothing to do is an empty optional, not an error, so callers must test the result before
    // using it.
    EXPECT_FALSE(vmod::parse_statement("   # only a comment"));
    EXPECT_FALSE(vmod::parse_statement(""));
    EXPECT_THROW(vmod::parse_statement("hangup"), vmod::ScenarioError);
}

}  // namespace
