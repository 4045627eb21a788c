// The tool's commands made from the protocol's rows: operands laid out as a
// request's data, and a reply's data told in words and as JSON (the members
// decode --json gives the same fields), for rows of each field type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cases.h"
#include "cli/protocol_rows.h"
#include "common/usage.h"
#include "protocol/facts.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes with_zeros(std::string text, size_t width) {
    text.resize(width, '\0');
    return {text.begin(), text.end()};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

struct RequestCase : NamedCase {
    protocol::CommandId command;
    std::vector<std::string> operands;
    const char *usage;              // the operand names
    Bytes request;                  // laid out
    const char *refusal = nullptr;  // or the usage failure's words
};

const RequestCase kRequestCases[] = {
    {{"NoFields"}, protocol::kStatus, {}, "", {}},
    {{"UserId"}, protocol::kUser, {"7"}, "ID", {0x00, 0x07}},
    {{"HexUserId"}, protocol::kDelete, {"0x1234"}, "ID", {0x12, 0x34}},
    {{"NumbersAndText"},
     protocol::kEnroll,
     {"1", "alice", "2", "0xff"},
     "ATTR USER_DATA PARAM1 PARAM2",
     concat({{1}, with_zeros("alice", 32), {2, 0xFF}})},
    {{"UserIdTooHigh"},
     protocol::kUser,
     {"65536"},
     "ID",
     {},
     "ID must be a number from 0 to 65535, not '65536'"},
    {{"ByteTooHigh"},
     protocol::kEnroll,
     {"256", "a", "0", "0"},
     "ATTR USER_DATA PARAM1 PARAM2",
     {},
     "ATTR must be a number from 0 to 255, not '256'"},
    {{"TextTooLong"},
     protocol::kEnroll,
     {"0", std::string(33, 'x'), "0", "0"},
     "ATTR USER_DATA PARAM1 PARAM2",
     {},
     "USER_DATA holds at most 32 bytes, 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' has 33"},
};

class Operands : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Operands, AreTheRequestsFieldsInTheirLayout) {
    const RequestCase &c = GetParam();
    const protocol::Command &row = *protocol::find_command(c.command);
    EXPECT_EQ(cli::operand_names(row), c.usage);
    if (c.refusal == nullptr) {
        EXPECT_EQ(cli::request_from_operands(row, c.operands), c.request);
        return;
    }
    try {
        (void)cli::request_from_operands(row, c.operands);
        ADD_FAILURE() << "taken";
    } catch (const common::UsageError &e) {
        EXPECT_EQ(e.why, c.refusal);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Operands, ::testing::ValuesIn(kRequestCases), CaseName());

struct ReplyCase : NamedCase {
    protocol::CommandId command;
    Bytes request;
    Bytes reply;
    const char *words;
    const char *json;
};

const ReplyCase kReplyCases[] = {
    {{"Code"}, protocol::kStatus, {}, {0x00}, "state 0x00", R"({"ok":true,"state":0})"},
    {{"UserRecord"},
     protocol::kUser,
     {0x00, 0x07},
     concat({{0x00, 0x07}, with_zeros("alice", 32), {0x01}}),
     R"(user 7, user data "alice", attr 1)",
     R"({"ok":true,"user_id":7,"user_data":"alice",)"
     R"("user_data_hex":"616c696365000000000000000000000000000000000000000000000000000000",)"
     R"("attr":1})"},
    {{"IdList"},
     protocol::kUserIds,
     {},
     {0x02, 0x00, 0x01, 0x00, 0x07},
     "2 users: 1, 7",
     R"({"ok":true,"count":2,"ids":[1,7]})"},
    {{"Bytes"},
     protocol::kVersion,
     {},
     with_zeros("fw 2.1", 32),
     R"(version "fw 2.1")",
     R"({"ok":true,"version":"fw 2.1",)"
     R"("version_hex":"667720322e310000000000000000000000000000000000000000000000000000"})"},
    {{"NoFieldsSaysWhatWasDone"},
     protocol::kDeleteAll,
     {},
     {},
     "deleted all users",
     R"({"ok":true})"},
    {{"NoFieldsNamesTheUser"},
     protocol::kDelete,
     {0x00, 0x07},
     {},
     "deleted user 7",
     R"({"ok":true})"},
};

class Replies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, AreToldByTheirFields) {
    const ReplyCase &c = GetParam();
    common::JsonObject json;
    json.boolean("ok", true);
    EXPECT_EQ(cli::reply_words(*protocol::find_command(c.command), c.request, c.reply, &json),
              c.words);
    EXPECT_EQ(json.str(), c.json);
}

INSTANTIATE_TEST_SUITE_P(Rows, Replies, ::testing::ValuesIn(kReplyCases), CaseName());

}  // namespace
