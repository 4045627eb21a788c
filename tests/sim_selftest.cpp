// The simulator's own tests: every other test stands on it, so its request
// parser, its user store and its faults are checked here directly, without
// the library.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cases.h"
#include "module_line.h"
#include "protocol/facts.h"
#include "sim/faults.h"
#include "sim/module_model.h"
#include "sim/virtual_module.h"

namespace {

using vmod::Bytes;

// ---- The request parser: a byte stream in, frames out ----

struct ExpectedFrame {
    // The whole frame, from the sync pair to the check byte. The test cuts the expected id and
    // data out of it, so it has to be at least 6 bytes long.
    Bytes raw;
    // False for a frame that is complete but has a wrong check byte: the parser still returns it
    // and leaves the refusal to the model.
    bool check_ok;
};

struct ParserCase : NamedCase {
    // Where one read ends and the next begins is part of the case, since the parser has to carry
    // an unfinished frame over.
    std::vector<Bytes> reads;  // fed one after another
    std::vector<ExpectedFrame> frames;
};

class Parser : public ::testing::TestWithParam<ParserCase> {};

// Feeds the reads to one parser, as a serial line would, and compares all the frames found with
// those expected, in order.
TEST_P(Parser, ReturnsTheFramesInTheStream) {
    vmod::FrameParser parser;
    std::vector<vmod::Frame> found;
    for (const Bytes &read : GetParam().reads) {
        parser.feed(read.data(), read.size());
        // One read may complete several frames, so next() is asked until it has none. An empty
        // result means that more bytes are needed.
        while (std::optional<vmod::Frame> frame = parser.next()) {
            found.push_back(*frame);
        }
    }
    // Stops the test on a different count, as the loop below indexes both lists with the same
    // number.
    ASSERT_EQ(found.size(), GetParam().frames.size());
    for (size_t i = 0; i < found.size(); ++i) {
        const ExpectedFrame &expected = GetParam().frames[i];
        EXPECT_EQ(found[i].raw, expected.raw) << "frame " << i;
        EXPECT_EQ(found[i].check_ok, expected.check_ok) << "frame " << i;
        // Byte 2 is the id, bytes 3 and 4 the length, and the data runs from byte 5 up to the
        // check byte. For kDelete that leaves 01 02.
        EXPECT_EQ(found[i].msg_id, expected.raw[2]);
        EXPECT_EQ(found[i].data, Bytes(expected.raw.begin() + 5, expected.raw.end() - 1));
    }
}

// The check byte is the XOR of the bytes between the sync pair and itself: 20^00^02^01^02 = 21 for
// kDelete. kDeleteBadCheck differs from it in that last byte alone.
const Bytes kStatus = {0xEF, 0xAA, 0x11, 0x00, 0x00, 0x11};
const Bytes kDelete = {0xEF, 0xAA, 0x20, 0x00, 0x02, 0x01, 0x02, 0x21};
const Bytes kDeleteBadCheck = {0xEF, 0xAA, 0x20, 0x00, 0x02, 0x01, 0x02, 0x22};

// Makes one read of each byte, so the 8 bytes of kDelete come in 8 reads and the first 7 must give
// no frame.
std::vector<Bytes> byte_by_byte(const Bytes &bytes) {
    std::vector<Bytes> reads;
    for (uint8_t byte : bytes) {
        reads.push_back({byte});
    }
    return reads;
}

// The limits are met from both sides: the length 03 FB is 1019 and refused, while 1018 data bytes
// make the largest frame, 1024 bytes in all. In FirstSyncByteTwice the second EF starts the frame,
// so a parser that skipped both bytes after the failed pair would lose it. In
// TrailingOtherByteIsDropped the request lacks its EF, and nothing may be found.
INSTANTIATE_TEST_SUITE_P(
    Streams, Parser,
    ::testing::Values(
        ParserCase{{"OneFrame"}, {kDelete}, {{kDelete, true}}},
        ParserCase{{"FrameWithoutData"}, {kStatus}, {{kStatus, true}}},
        ParserCase{{"TwoFramesInOneRead"},
                   {joined({kStatus, kDelete})},
                   {{kStatus, true}, {kDelete, true}}},
        ParserCase{{"GarbageBeforeAFrame"},
                   {joined({{0x00, 0x13, 0xAA, 0x37}, kStatus})},
                   {{kStatus, true}}},
        ParserCase{{"FrameByteByByte"}, byte_by_byte(kDelete), {{kDelete, true}}},
        // A read that ends on the first sync byte keeps it for the next read.
        ParserCase{{"SyncPairSplitAcrossReads"},
                   {{0x42, 0x43, 0xEF}, Bytes(kStatus.begin() + 1, kStatus.end())},
                   {{kStatus, true}}},
        // A lone trailing byte that is not the first sync byte is dropped.
        ParserCase{{"TrailingOtherByteIsDropped"},
                   {{0x42, 0x13}, Bytes(kStatus.begin() + 1, kStatus.end())},
                   {}},
        ParserCase{{"FirstSyncByteTwice"}, {joined({{0xEF}, kStatus})}, {{kStatus, true}}},
        // A header announcing more than 1018 data bytes is no frame: the
        // parser hunts on from its second byte.
        ParserCase{{"OversizeHeaderIsHuntedPast"},
                   {joined({{0xEF, 0xAA, 0x00, 0x03, 0xFB}, kStatus})},
                   {{kStatus, true}}},
        ParserCase{{"LargestFrame"},
                   {vmod::frame(protocol::kVersion, Bytes(1018, 0x31))},
                   {{vmod::frame(protocol::kVersion, Bytes(1018, 0x31)), true}}},
        ParserCase{{"BadCheckByteIsReported"},
                   {joined({kDeleteBadCheck, kStatus})},
                   {{kDeleteBadCheck, false}, {kStatus, true}}},
        ParserCase{{"IncompleteFrameWaits"}, {Bytes(kDelete.begin(), kDelete.end() - 1)}, {}}),
    CaseName());

// ---- The module model: answers and the user store ----

constexpr uint8_t kNoCommand = 0x7F;  // an id no command has

// Goes through frame() and the parser rather than filling in a Frame by hand, so raw, id, data and
// check_ok agree as they do for a request off the line. The result of next() is used unchecked:
// `data` must fit in one frame, at most 1018 bytes.
vmod::Frame request(uint8_t id, const Bytes &data) {
    vmod::FrameParser parser;
    const Bytes bytes = vmod::frame(id, data);
    parser.feed(bytes.data(), bytes.size());
    return *parser.next();
}

// Lays out the 35 data bytes of an enrolment: the attribute, 32 bytes of name padded with zeros,
// and two more zero bytes. The name is copied without a length check into those 32 bytes, so it
// must not be longer.
Bytes enrolment(uint8_t attr, const std::string &name) {
    Bytes data{attr};
    data.resize(33, 0);
    std::copy(name.begin(), name.end(), data.begin() + 1);
    data.push_back(0x00);
    data.push_back(0x00);
    return data;
}

// High byte first, as on the line: id 258 becomes 01 02.
Bytes user_id(uint16_t id) { return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}; }

// The id an enrolment answer carries; -1 for an error reply.
int enrolled_id(const Bytes &answer) {
    // Byte 5 of a reply is the command answered, byte 6 the error code, and the data starts at
    // byte 7. The code has to be looked at first, because an error reply carries no id and is just
    // 8 bytes long, so byte 8 would be past its end.
    if (answer[6] != vmod::kErrNone) {
        return -1;
    }
    return answer[7] << 8 | answer[8];
}

TEST(Model, EveryCommandRefusesARequestOfTheWrongLength) {
    vmod::ModuleModel model;
    for (const vmod::ModuleModel::Command &command : vmod::ModuleModel::commands()) {
        SCOPED_TRACE(command.facts().word);
        // One byte more than the command takes. All are zero, so it is the length and not the
        // content that is refused.
        const Bytes data(command.facts().request_size + 1, 0x00);
        EXPECT_EQ(model.answer(request(command.id, data)),
                  vmod::reply(command.id, vmod::kErrBadRequest));
    }
}

TEST(Model, CommandsHaveOneRowEach) {
    std::set<uint8_t> ids;
    std::set<std::string> names;
    for (const vmod::ModuleModel::Command &command : vmod::ModuleModel::commands()) {
        // insert() reports false for a value already in the set, which is how a second row with
        // the same id or word shows up.
        EXPECT_TRUE(ids.insert(command.id).second) << command.facts().word;
        EXPECT_TRUE(names.insert(command.facts().word).second) << command.facts().word;
        // Compares addresses: the lookup has to return the row of the table itself, not an equal
        // one.
        EXPECT_EQ(vmod::ModuleModel::command(command.id), &command);
    }
    EXPECT_EQ(vmod::ModuleModel::command(kNoCommand), nullptr);
    // The model answers every command of the protocol, and only those.
    EXPECT_EQ(ids.size(), std::size(protocol::kCommands));
    // The ids of the model are distinct and as many as the protocol's rows, so finding each
    // protocol command among them leaves no room for an extra one.
    for (const protocol::Command &command : protocol::kCommands) {
        EXPECT_NE(vmod::ModuleModel::command(command.id), nullptr) << command.word;
    }
    EXPECT_STREQ(vmod::ModuleModel::command_name(kNoCommand), "unknown");
}

TEST(Model, UnknownCommandAndBadCheckByteGetTheirErrorCodes) {
    vmod::ModuleModel model;
    EXPECT_EQ(model.answer(request(kNoCommand, {})),
              vmod::reply(kNoCommand, vmod::kErrUnknownCommand));
    vmod::Frame spoilt = request(protocol::kStatus, {});
    // request() builds good frames, so the flag is cleared by hand. The bytes in raw stay correct,
    // which shows that the model goes by the flag and does not compute the check again.
    spoilt.check_ok = false;
    EXPECT_EQ(model.answer(spoilt), vmod::reply(protocol::kStatus, vmod::kErrBadCheckByte));
}

// The steps build on one another: verification finds nobody while the store is empty, then the
// enrolment of ann gives the user that the later requests read, verify, list and delete. changed()
// is asked between them because it speaks of the latest request alone.
TEST(Model, AnswersEachCommand) {
    vmod::ModuleModel model("sim 9");
    EXPECT_EQ(model.answer(request(protocol::kStatus, {})),
              vmod::reply(protocol::kStatus, 0, {0x00}));
    EXPECT_EQ(model.answer(request(protocol::kReset, {})), vmod::reply(protocol::kReset, 0));
    // The version text fills a field of 32 bytes, padded with zeros.
    Bytes version(32, 0);
    std::copy_n("sim 9", 5, version.begin());
    EXPECT_EQ(model.answer(request(protocol::kVersion, {})),
              vmod::reply(protocol::kVersion, 0, version));
    EXPECT_EQ(model.answer(request(protocol::kVerify, {0x00, 0x01})),
              vmod::reply(protocol::kVerify, vmod::kErrNobodyToVerify));

    const Bytes ann = enrolment(3, "ann");
    EXPECT_EQ(enrolled_id(model.answer(request(protocol::kEnroll, ann))), 1);
    EXPECT_TRUE(model.changed());
    // A user's record is the id, the 32 name bytes and the attribute, 35 bytes in all. The
    // enrolment has the attribute in front and two more bytes at the end, so the name is cut out
    // of its bytes 1 to 32.
    const Bytes record = joined({user_id(1), Bytes(ann.begin() + 1, ann.begin() + 33), {3}});
    EXPECT_EQ(model.answer(request(protocol::kUser, user_id(1))),
              vmod::reply(protocol::kUser, 0, record));
    // Reading a user does not count as a change, and the answer before it, which did change the
    // store, no longer shows.
    EXPECT_FALSE(model.changed());
    EXPECT_EQ(model.answer(request(protocol::kVerify, {0x00, 0x01})),
              vmod::reply(protocol::kVerify, 0, record));
    EXPECT_EQ(model.answer(request(protocol::kUser, user_id(2))),
              vmod::reply(protocol::kUser, vmod::kErrNoSuchUser));
    // A count byte comes first, then two bytes for each id: 01, then 00 01. With no users the
    // count 00 stands alone.
    EXPECT_EQ(model.answer(request(protocol::kUserIds, {})),
              vmod::reply(protocol::kUserIds, 0, {0x01, 0x00, 0x01}));
    EXPECT_EQ(model.answer(request(protocol::kDelete, user_id(2))),
              vmod::reply(protocol::kDelete, vmod::kErrNoSuchUser));
    // A deletion that was refused has changed nothing.
    EXPECT_FALSE(model.changed());
    EXPECT_EQ(model.answer(request(protocol::kDeleteAll, {})),
              vmod::reply(protocol::kDeleteAll, 0));
    EXPECT_TRUE(model.changed());
    EXPECT_EQ(model.answer(request(protocol::kUserIds, {})),
              vmod::reply(protocol::kUserIds, 0, {0x00}));
}

// A new user takes the lowest free id: after 1, 2 and 3 with 2 deleted, the next one gets 2, and
// the one after it 4. The same name "u" three times is no obstacle, as users are told apart by id.
TEST(Store, NewIdsFillTheGaps) {
    vmod::ModuleModel model;
    for (int expected = 1; expected <= 3; ++expected) {
        EXPECT_EQ(enrolled_id(model.answer(request(protocol::kEnroll, enrolment(0, "u")))),
                  expected);
    }
    EXPECT_EQ(model.answer(request(protocol::kDelete, user_id(2))),
              vmod::reply(protocol::kDelete, 0));
    EXPECT_TRUE(model.changed());
    EXPECT_EQ(enrolled_id(model.answer(request(protocol::kEnroll, enrolment(0, "v")))), 2);
    EXPECT_EQ(enrolled_id(model.answer(request(protocol::kEnroll, enrolment(0, "w")))), 4);
}

TEST(Store, FullAt255Users) {
    vmod::ModuleModel model;
    for (int i = 1; i <= 255; ++i) {
        // Stops at the first wrong id, since the checks after the loop need a store of exactly 255
        // users.
        ASSERT_EQ(enrolled_id(model.answer(request(protocol::kEnroll, enrolment(0, "u")))), i);
    }
    EXPECT_EQ(model.answer(request(protocol::kEnroll, enrolment(0, "one too many"))),
              vmod::reply(protocol::kEnroll, vmod::kErrStoreFull));
    // The refused enrolment leaves the store as it was, so there is nothing to save.
    EXPECT_FALSE(model.changed());
    EXPECT_EQ(model.users().size(), 255u);
}

TEST(Store, SavedTextLoadsBackTheSameUsers) {
    vmod::ModuleModel saved;
    saved.answer(request(protocol::kEnroll, enrolment(0x00, "ann")));
    saved.answer(request(protocol::kEnroll, enrolment(0xFF, "")));
    // Built by hand because the name field here is 32 bytes of C3 with no zero to end it: the
    // store has to keep the field as bytes, not as text. With the attribute and the two last bytes
    // it has the 35 bytes of any enrolment.
    Bytes binary{0x07};
    binary.insert(binary.end(), 32, 0xC3);
    binary.insert(binary.end(), {0, 0});
    saved.answer(request(protocol::kEnroll, binary));
    // Leaves ids 2 and 3, so a loader that numbered the users afresh from 1 would be found out.
    saved.answer(request(protocol::kDelete, user_id(1)));

    vmod::ModuleModel loaded;
    std::string error;
    ASSERT_TRUE(loaded.parse(saved.serialise(), &error)) << error;
    // Compares the texts first, which covers the ids, attributes and data of both users at once.
    // The lines below then look at the one with the binary name.
    EXPECT_EQ(loaded.serialise(), saved.serialise());
    ASSERT_EQ(loaded.users().size(), 2u);
    EXPECT_EQ(loaded.users().at(3).attr, 0x07);
    EXPECT_EQ(loaded.users().at(3).data[31], 0xC3);
    // After a load, verification answers the user with the highest id.
    EXPECT_EQ(loaded.answer(request(protocol::kVerify, {0x00, 0x01}))[7], 0x00);
    // Bytes 7 and 8 of the answer hold the id, high byte first, here 00 03.
    EXPECT_EQ(loaded.answer(request(protocol::kVerify, {0x00, 0x01}))[8], 0x03);
}

struct StoreTextCase : NamedCase {
    std::string text;
    const char *error;
};

class StoreRefuses : public ::testing::TestWithParam<StoreTextCase> {};

// A text is taken whole or not at all: the user enrolled beforehand must still be there after the
// refusal, even where good lines came before the bad one.
TEST_P(StoreRefuses, TextThatIsNotAStoreAndKeepsTheUsers) {
    vmod::ModuleModel model;
    model.answer(request(protocol::kEnroll, enrolment(1, "kept")));
    std::string error;
    EXPECT_FALSE(model.parse(GetParam().text, &error));
    EXPECT_EQ(error, GetParam().error);
    EXPECT_EQ(model.users().size(), 1u);
}

// The 32 data bytes of a user as 64 hex digits, each pair "aa" being the byte AA.
const std::string kData(64, 'a');

// One line for each id from 1 to `count`, with attribute 0. Each line ends in a newline, so a text
// put after it starts on a line of its own.
std::string many_users(int count) {
    std::string text;
    for (int id = 1; id <= count; ++id) {
        text += std::to_string(id) + " 0 " + kData + "\n";
    }
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StoreRefuses,
    ::testing::Values(
        StoreTextCase{{"NotHex"}, "1 2 nothex\n", "line 1: expected 'ID ATTR HEX32'"},
        StoreTextCase{{"ShortData"},
                      "# users\n1 2 " + kData.substr(2) + "\n",
                      "line 2: expected 'ID ATTR HEX32'"},
        StoreTextCase{
            {"IdTooLarge"}, "65536 0 " + kData + "\n", "line 1: expected 'ID ATTR HEX32'"},
        StoreTextCase{
            {"AttributeTooLarge"}, "1 256 " + kData + "\n", "line 1: expected 'ID ATTR HEX32'"},
        StoreTextCase{{"MissingField"}, "\n1 " + kData + "\n", "line 2: expected 'ID ATTR HEX32'"},
        StoreTextCase{{"SignedHexDigits"},
                      "1 0 +f" + kData.substr(2) + "\n",
                      "line 1: expected 'ID ATTR HEX32'"},
        StoreTextCase{{"MoreThan255Users"}, many_users(256), "more than 255 users"},
        StoreTextCase{{"DuplicateId"},
                      "# users\n" + many_users(2) + "\n1 0 " + kData + "\n",
                      "line 5: user 1 again (first on line 2)"},
        StoreTextCase{{"LineLongerThanTheLongestUser"},
                      many_users(1) + " 65535 255 " + kData + "\n",
                      "line 2: longer than 74 bytes"},
        StoreTextCase{
            {"LongComment"}, "#" + std::string(74, 'x') + "\n", "line 1: longer than 74 bytes"},
        StoreTextCase{
            {"LineWithoutAnEnd"}, std::string(100000, '1'), "line 1: longer than 74 bytes"}),
    CaseName());

// The other side of the limits refused above. The longest user line is 5 + 1 + 3 + 1 + 64 = 74
// bytes, 75 with its newline. One comment of that length and 255 users make 256 * 75 = 19200
// bytes, which must equal kMaxStoreBytes. The loop goes down from 65535 to 65281, so the ids all
// have five digits, and it also shows that users need not be in rising order.
TEST(Store, TheLongestLinesAndTheLargestStoreLoad) {
    std::string text = "#" + std::string(vmod::ModuleModel::kMaxStoreLine - 1, '-') + "\n";
    for (int id = 65535; id > 65535 - 255; --id) {
        text += std::to_string(id) + " 255 " + kData + "\n";
    }
    EXPECT_EQ(text.size(), vmod::ModuleModel::kMaxStoreBytes);
    vmod::ModuleModel model;
    std::string error;
    EXPECT_TRUE(model.parse(text, &error)) << error;
    EXPECT_EQ(model.users().size(), 255u);
}

// A change that could not be saved is taken back.
struct UndoCase : NamedCase {
    // The request that makes the change, with its data below. It has to succeed on a store holding
    // users 1 and 3.
    uint8_t command;
    Bytes data;
};

class Undo : public ::testing::TestWithParam<UndoCase> {};

TEST_P(Undo, LeavesTheStoreAndVerificationAsBefore) {
    vmod::ModuleModel model;
    std::string error;
    ASSERT_TRUE(model.parse("1 0 " + kData + "\n3 0 " + kData + "\n", &error)) << error;
    // Verification answers the user with the highest id loaded, until an
    // enrolment: that one must still be the user after the undo.
    const Bytes verified = model.answer(request(protocol::kVerify, {0x00, 0x01}));
    const std::string before = model.serialise();

    model.answer(request(GetParam().command, GetParam().data));
    // Makes sure that the request did change the store, as otherwise the comparison after the undo
    // would prove nothing.
    ASSERT_TRUE(model.changed());
    ASSERT_NE(model.serialise(), before);
    model.undo_change();
    EXPECT_FALSE(model.changed());
    EXPECT_EQ(model.serialise(), before);
    // The text does not show whom verification answers with, so that is compared on its own: the
    // enrolment moves it to the new user, and the deletion takes away user 3, the one it answered
    // with.
    EXPECT_EQ(model.answer(request(protocol::kVerify, {0x00, 0x01})), verified);
}

// The enrolment fills the gap at id 2, the deletion removes the user verified, and DeleteAll has
// both users to bring back.
INSTANTIATE_TEST_SUITE_P(
    Changes, Undo,
    ::testing::Values(UndoCase{{"Enrolment"}, protocol::kEnroll, enrolment(2, "z")},
                      UndoCase{{"Deletion"}, protocol::kDelete, user_id(3)},
                      UndoCase{{"DeleteAll"}, protocol::kDeleteAll, {}}),
    CaseName());

// An undo reaches back over the latest request alone. The status request changed nothing, so the
// enrolment before it is final and its user stays.
TEST(Undo, AfterARequestThatChangedNothingIsANoOp) {
    vmod::ModuleModel model;
    model.answer(request(protocol::kEnroll, enrolment(0, "kept")));
    model.answer(request(protocol::kStatus, {}));
    model.undo_change();
    EXPECT_EQ(model.users().size(), 1u);
}

TEST(ErrorCodes, OneRowEachNoneZero) {
    std::set<uint8_t> codes;
    for (const protocol::ModuleError &row : vmod::error_codes()) {
        // Zero means success in a reply, so no error may use it.
        EXPECT_NE(row.value, vmod::kErrNone);
        EXPECT_TRUE(codes.insert(row.value).second) << row.meaning;
    }
}

// ---- Faults: how each spoils an answer ----

struct SpoilCase {
    // The name by which a scenario asks for the fault.
    const char *fault;
    // What goes out in place of the good answer; empty if nothing is sent.
    Bytes sent;
};

// The good answer is EF AA 00 00 03 11 00 00 12. The corrupted one has all bits of its check byte
// inverted, 12 to ED, and the truncated one keeps 4 of the 9 bytes. A notice or garbage comes in
// front, with the answer whole behind it.
TEST(Faults, EachSpoilsTheAnswerItsOwnWay) {
    const Bytes answer = vmod::reply(protocol::kStatus, 0, {0x00});
    const SpoilCase expected[] = {
        {"corrupt-checksum", {0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x00, 0xED}},
        {"drop", {}},
        {"notice-first", joined({vmod::notice(1, 0x0001, {0x00}), answer})},
        {"garbage", joined({{0x00, 0x5A, 0xC3}, answer})},
        {"truncate", {0xEF, 0xAA, 0x00, 0x00}},
    };
    std::set<std::string> checked;
    for (const SpoilCase &c : expected) {
        const vmod::Fault *fault = vmod::fault_named(c.fault);
        ASSERT_NE(fault, nullptr) << c.fault;
        EXPECT_EQ(fault->spoil(answer), c.sent) << c.fault;
        checked.insert(c.fault);
    }
    // The loop above shows that each case has its fault; this one shows that each fault has its
    // case, so a new fault fails here until a row is added.
    for (const vmod::Fault &fault : vmod::faults()) {
        EXPECT_EQ(checked.count(fault.name), 1u) << "fault without a case: " << fault.name;
    }
    EXPECT_EQ(vmod::fault_named("none"), nullptr);
}

}  // namespace
