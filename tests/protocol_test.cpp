// The protocol's facts (protocol/protocol.json, read by every tool and by
// Python) against the library's own rows and log. The library keeps its
// command rows and messages apart from every table on purpose; these tests
// read its rows and run its code, so that neither can drift from the facts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cases.h"
#include "command_calls.h"
#include "common/library_messages.h"
#include "common/line_rates.h"
#include "common/stderr_capture.h"
#include "enrolink.h"
#include "interface.h"
#include "linux_uart.h"
#include "log.h"
#include "module_api.h"
#include "protocol/facts.h"
#include "sim/virtual_module.h"
#include "support/uart_double.h"

namespace {

using vmod::Bytes;

TEST(LibraryRows, AreTheProtocolsCommands) {
    ASSERT_EQ(enrolink::command_rows().size(), std::size(protocol::kCommands));
    std::set<uint8_t> ids;
    for (const enrolink::command *row : enrolink::command_rows()) {
        SCOPED_TRACE(row->name);
        EXPECT_TRUE(ids.insert(row->id).second);
        const protocol::Command *facts = protocol::find_command(row->id);
        ASSERT_NE(facts, nullptr);
        EXPECT_STREQ(facts->function, row->name);
        EXPECT_EQ(facts->budget_ms, row->budget_ms);
        EXPECT_EQ(facts->min_data_read, row->min_data_read);
        EXPECT_EQ(facts->clear_first, row->clear_first);
        EXPECT_EQ(facts->accepts_notice, row->accepts_notice);
    }
}

// The rates the library takes are the protocol's, lowest first, each set to
// the termios speed the tools' table gives it.
TEST(LibraryRows, RatesAreTheProtocolsAtTheToolsSpeeds) {
    const std::span<const enrolink::speed_entry> rows = enrolink::speed_rows();
    ASSERT_EQ(rows.size(), std::size(protocol::kRates));
    const std::span<const common::TermiosRate> tools = common::termios_rates();
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].rate);
        EXPECT_EQ(static_cast<unsigned>(rows[i].rate), protocol::kRates[i]);
        const auto same_rate = [&](const common::TermiosRate &tool) {
            return tool.rate == static_cast<unsigned>(rows[i].rate);
        };
        const auto tool = std::find_if(tools.begin(), tools.end(), same_rate);
        ASSERT_NE(tool, tools.end()) << "a rate the tools' table does not name";
        EXPECT_EQ(rows[i].bits, tool->speed);
        EXPECT_EQ(rows[i].bits, common::termios_speed(protocol::kRates[i]));
    }
}

TEST(LibraryFrame, SizesAndLevelsAreTheProtocols) {
    EXPECT_EQ(enrolink::kSync1, protocol::kSync1);
    EXPECT_EQ(enrolink::kSync2, protocol::kSync2);
    EXPECT_EQ(enrolink::kHeaderSize, protocol::kHeaderSize);
    EXPECT_EQ(enrolink::kFrameOverhead, protocol::kFrameOverhead);
    EXPECT_EQ(enrolink::kReceiveBufferSize, protocol::kReceiveBuffer);
    EXPECT_EQ(enrolink::kMaxAnswerData, protocol::kMaxAnswerData);
    EXPECT_EQ(enrolink::kMaxRequestData, protocol::kMaxRequestData);
    EXPECT_EQ(enrolink::kMsgReply, protocol::kMsgReply);
    EXPECT_EQ(enrolink::kMsgNotice, protocol::kMsgNotice);
    EXPECT_EQ(enrolink::kVersionSize, protocol::kVersionSize);
    EXPECT_EQ(sizeof(module_user_info), protocol::kUserRecordSize);
    EXPECT_EQ(sizeof(module_enroll_data), protocol::kEnrollRecordSize);
    EXPECT_EQ(sizeof(module_user_info{}.user_data), protocol::kUserDataSize);
    EXPECT_EQ(enrolink::kLogError, protocol::kLogError);
    EXPECT_EQ(enrolink::kLogTrace, protocol::kLogTrace);
    EXPECT_EQ(enrolink::kPollStepMs, protocol::kPollStepMs);
    EXPECT_EQ(enrolink::kModuleRate, protocol::kLineRate);
    EXPECT_EQ(enrolink::kWriteMarginMs, protocol::kWriteMarginMs);
}

// The stage numbers a failed receive logs name the read stages of the table.
TEST(LibraryFrame, StageNumbersAreTheTablesStages) {
    const std::map<int, int> stages = {{enrolink::kStageSync, 1},
                                       {enrolink::kStageWrongSync, 1},
                                       {enrolink::kStageHeader, 2},
                                       {enrolink::kStageOversize, 2},
                                       {enrolink::kStageData, 3}};
    for (const auto &[number, stage] : stages) {
        std::vector<std::string> values;
        const common::LibraryMessage *row =
            common::find_library_message(std::to_string(number), &values);
        ASSERT_NE(row, nullptr) << number;
        EXPECT_EQ(row->stage, stage) << number;
    }
}

// ---- Every line the library's core logs is a row of the table ----

// Frames as the virtual module writes them.
using vmod::frame;
using vmod::reply;

Bytes zeros(size_t count) { return Bytes(count, 0); }

// Answers to any command, each meant to reach one message of the table
// through at least one command: the module silent, noise, a frame cut at
// each stage, a frame with a wrong check byte, a notice, a frame of neither
// kind, a user record of another user, replies too short and too long, a
// refusal, a non-zero state in a reply and in a notice.
std::vector<Bytes> answers_to(uint8_t id) {
    Bytes wrong_check = reply(id, 0, zeros(40));
    wrong_check.back() ^= 0xFF;
    Bytes cut = reply(id, 0, zeros(40));
    cut.resize(20);
    return {
        {},
        {0x00, 0x00},
        {protocol::kSync1, protocol::kSync2},
        {protocol::kSync1, protocol::kSync2, 0x00, 0x03, 0xFB},
        {protocol::kSync1, protocol::kSync2, 0x00, 0x00, 0x03},
        cut,
        wrong_check,
        frame(protocol::kMsgNotice, {0x01, 0x00, 0x00, 0x00, 0x05}),
        frame(protocol::kMsgNotice, {0x02, 0x00, 0x00, 0x00, 0x05}),
        frame(protocol::kMsgNotice, {0x01, 0x00, 0x03}),
        frame(2, {id, 0x00}),
        reply(id, 0),
        reply(id, 0, Bytes{0xFF, 0xFF, 0x00}),
        reply(id, 0, zeros(36)),
        reply(id, 0x05, zeros(40)),
        reply(id, 0, Bytes{0x01, 0x00}),
    };
}

TEST(LibraryLog, EveryLineIsATraceLineOrARowAndEveryRowOfTheCoreIsMet) {
    set_log_level(protocol::kLogTrace);
    std::set<std::string> met;
    // Each command through its function of the C interface where it has
    // one, and every command through the core's row alone (what the session
    // library's generic call runs).
    struct Call {
        std::string name;
        uint8_t id;
        std::function<int(CallerArea &)> run;
    };
    std::vector<Call> calls;
    for (const CommandCall &command : command_calls()) {
        calls.push_back({command.name, command.id, command.call});
    }
    for (const protocol::Command &command : protocol::kCommands) {
        ASSERT_NE(enrolink::find_row(command.id), nullptr)
            << "the core has no row of " << command.name;
        calls.push_back(
            {std::string(command.name) + " by its row", command.id, [&command](CallerArea &) {
                 const Bytes request(command.request_size, 0);
                 uint8_t reply[protocol::kMaxAnswerData];
                 uint32_t size = 0;
                 return enrolink::core::run_row(enrolink::core::the_default_session(),
                                                *enrolink::find_row(command.id), request.data(),
                                                static_cast<uint32_t>(request.size()), reply, &size,
                                                enrolink::core::kNoBudget);
             }});
    }
    for (const Call &command : calls) {
        for (const Bytes &answer : answers_to(command.id)) {
            common::StderrCapture capture;
            line_script(answer.data(), answer.size());
            CallerArea area;
            (void)command.run(area);
            for (const std::string &line : common::split_library_log(capture.finish())) {
                if (common::is_trace_line(line)) {
                    continue;
                }
                std::vector<std::string> values;
                const common::LibraryMessage *row = common::find_library_message(line, &values);
                if (row == nullptr) {
                    ADD_FAILURE() << command.name << " logged a line the table does not know: \""
                                  << line << "\"";
                    continue;
                }
                met.insert(row->text);
            }
        }
    }
    set_log_level(protocol::kLogError);
    // The serial layer's messages come from the real port (the stand-in
    // here logs nothing): the uart tests meet those; the session library's
    // own, its tests.
    for (const protocol::Message &message : protocol::kMessages) {
        if (message.kind != protocol::Kind::kPort && !message.session_only) {
            EXPECT_TRUE(met.contains(message.text))
                << "no answer made the library log \"" << message.text << "\"";
        }
    }
}

// ---- A command by its row alone ----

// The core runs a row with the shared sequence and gives the answer's data
// after the command id and the error code, as it came: the row's fields,
// whatever the named call of its command would check further.
struct RowCase : NamedCase {
    uint8_t id;
    Bytes request;
    Bytes answer;
    int result;
    Bytes reply;  // what the caller gets
};

const RowCase kRowCases[] = {
    {{"NoRequestAndAState"},
     protocol::kStatus,
     {},
     vmod::reply(protocol::kStatus, 0, {0x07}),
     0,
     {0x07}},
    {{"ARequestAndAList"},
     protocol::kUserIds,
     {},
     vmod::reply(protocol::kUserIds, 0, {0x01, 0x00, 0x09}),
     0,
     {0x01, 0x00, 0x09}},
    {{"ARequestSentAsGiven"},
     protocol::kDelete,
     {0x12, 0x34},
     vmod::reply(protocol::kDelete, 0),
     0,
     {}},
    {{"ARefusal"}, protocol::kDelete, {0x00, 0x01}, vmod::reply(protocol::kDelete, 0x05), -1, {}},
    {{"ShorterThanTheRowReads"},
     protocol::kVersion,
     {},
     vmod::reply(protocol::kVersion, 0, {1}),
     -1,
     {}},
    {{"Silence"}, protocol::kReset, {}, {}, -1, {}},
};

class Rows : public ::testing::TestWithParam<RowCase> {};

TEST_P(Rows, RunByTheCoreGiveTheAnswersData) {
    const RowCase &c = GetParam();
    line_script(c.answer.data(), c.answer.size());
    uint8_t reply[protocol::kMaxAnswerData] = {};
    uint32_t size = 99;
    common::StderrCapture capture;
    EXPECT_EQ(enrolink::core::run_row(enrolink::core::the_default_session(),
                                      *enrolink::find_row(c.id), c.request.data(),
                                      static_cast<uint32_t>(c.request.size()), reply, &size, 1),
              c.result);
    (void)capture.finish();
    EXPECT_EQ(Bytes(reply, reply + size), c.reply);
    size_t written = 0;
    const uint8_t *bytes = line_written(&written);
    EXPECT_EQ(Bytes(bytes, bytes + written), vmod::frame(c.id, c.request));
}

INSTANTIATE_TEST_SUITE_P(Core, Rows, ::testing::ValuesIn(kRowCases), CaseName());

}  // namespace
