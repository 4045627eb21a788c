// The tools' frame decoder, trace reader, capture format and line monitor:
// byte streams and traces in, the exact lines people read out, and JSON
// objects that parse with the documented members.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cases.h"
#include "common/library_messages.h"
#include "diagnostics/capture.h"
#include "diagnostics/frame_decoder.h"
#include "diagnostics/line_events.h"
#include "diagnostics/line_monitor.h"
#include "diagnostics/trace_reader.h"
#include "sim/module_model.h"
#include "sim/virtual_module.h"
#include "support/json_value.h"

namespace {

using diagnostics::Direction;
using vmod::Bytes;

// Builds one byte string from several by appending the parts in the order given; an empty part
// adds nothing. The cases use it to lay a record out field by field, or to put stray bytes next to
// a whole frame in a single read.
Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Zero-pads a text to the fixed width that a frame's text field has: "alice" at width 32 becomes 5
// letters and 27 zeros. A text longer than the width would be cut by the resize, without an error.
Bytes text_field(const std::string &text, size_t width) {
    Bytes out(text.begin(), text.end());
    out.resize(width, 0);
    return out;
}

// id 7, "alice", attr 3: a user record as verify and info replies carry it.
Bytes user_record() { return joined({{0x00, 0x07}, text_field("alice", 32), {0x03}}); }

// id 7 with these data bytes (zeros after them), attr 3.
Bytes user_record(const std::string &data) {
    // Two id bytes, 32 data bytes and one attr byte make 35. The data travels as a std::string
    // with its own length, so a text with a zero inside, such as the five bytes of "bob\0x",
    // arrives whole.
    return joined({{0x00, 0x07}, text_field(data, 32), {0x03}});
}

// Turns events into the texts people read, one string for one event in the same order, so that a
// test can compare a whole run with a plain list of strings.
std::vector<std::string> lines_of(const std::vector<diagnostics::LineEvent> &events) {
    std::vector<std::string> lines;
    lines.reserve(events.size());
    for (const diagnostics::LineEvent &event : events) {
        lines.push_back(diagnostics::event_text(event));
    }
    return lines;
}

// ---- Frames: a byte stream in, one line per piece out ----

struct FrameCase : NamedCase {
    // Who is taken to have sent the bytes. It holds for the whole case and changes the words: the
    // same status reply reads as "<module reply to status" from the module and as a request for
    // unknown command 0x00 from the host.
    Direction direction;
    std::vector<Bytes> reads;  // fed one after another
    // One expected line for one piece, in stream order. The comparison covers the whole list, so a
    // piece too many or too few fails the case as well as a wrong word.
    std::vector<std::string> lines;
};

// Carries no state of its own. The finder is made inside the test body, so half a frame left by
// one case can't reach the next.
class Frames : public ::testing::TestWithParam<FrameCase> {};

// Checks two things for a case: the lines its pieces are told in, and that the bytes of those
// pieces, put end to end, give the input back. The second check catches a byte that was dropped or
// told twice even where the lines happen to look right.
TEST_P(Frames, DecodeToTheirLines) {
    const FrameCase &c = GetParam();
    // One finder takes all the reads of a case, because a frame may begin in one read and end in a
    // later one; a new finder for a read would lose the first half.
    diagnostics::FrameFinder finder;
    std::vector<diagnostics::Piece> pieces;
    // A read can yield no piece at all, as in the byte-by-byte case, where the frame is complete
    // with its ninth read. It can also yield several, as when a request and a reply arrive
    // together.
    for (const Bytes &read : c.reads) {
        for (diagnostics::Piece &piece : finder.feed(read)) {
            pieces.push_back(std::move(piece));
        }
    }
    // Without this call the bytes still held back at the end would be missing: a frame cut short,
    // or a lone 0xEF that might have been the first half of a sync pair.
    for (diagnostics::Piece &piece : finder.finish()) {
        pieces.push_back(std::move(piece));
    }
    std::vector<diagnostics::LineEvent> events;
    // Collects the raw bytes next to the words, since a line may shorten what it shows: the
    // largest frame's line breaks off with "..." while its piece still has all the bytes.
    Bytes given_out;
    for (const diagnostics::Piece &piece : pieces) {
        events.push_back(diagnostics::piece_event(piece, c.direction));
        given_out.insert(given_out.end(), piece.bytes.begin(), piece.bytes.end());
    }
    EXPECT_EQ(lines_of(events), c.lines);
    // Every byte comes out once, in order.
    EXPECT_EQ(given_out, std::accumulate(c.reads.begin(), c.reads.end(), Bytes{},
                                         [](Bytes all, const Bytes &read) {
                                             // Joins the reads into one string to compare with.
                                             // The split into reads leaves no mark here, so the
                                             // same stream cut in different places has the same
                                             // expected bytes.
                                             all.insert(all.end(), read.begin(), read.end());
                                             return all;
                                         }));
}

constexpr Direction kHost = Direction::kHost;
constexpr Direction kModule = Direction::kModule;
constexpr Direction kUnknown = Direction::kUnknown;

// Sync pair ef aa, msgId 00, size 00 03 with the high byte first, three data bytes 11 00 00 and
// the check byte. The check byte is the XOR of what lies between the sync pair and itself: 03 ^ 11
// = 12, the zeros changing nothing.
const Bytes kStatusReply = {0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x00, 0x12};

// A host's msgId is the command id. User ids are two bytes, high byte first: 01 02 is 1 * 256 + 2
// = 258. Data that doesn't fit the command still gives a line with the raw bytes: a delete with
// the one byte 01 "ends before the user", and a status request, which takes no data, shows its
// extra 7f. In both, the check byte is right, so a wrong length and a wrong check byte are told
// apart.
INSTANTIATE_TEST_SUITE_P(
    Requests, Frames,
    ::testing::Values(
        FrameCase{{"Reset"},
                  kHost,
                  {{0xEF, 0xAA, 0x10, 0x00, 0x00, 0x10}},
                  {"host>   reset request; check byte ok"}},
        FrameCase{{"Status"},
                  kHost,
                  {{0xEF, 0xAA, 0x11, 0x00, 0x00, 0x11}},
                  {"host>   status request; check byte ok"}},
        FrameCase{{"Verify"},
                  kHost,
                  {{0xEF, 0xAA, 0x12, 0x00, 0x02, 0x00, 0x01, 0x11}},
                  {"host>   verify request: data hex 0001; check byte ok"}},
        FrameCase{
            {"Enrol"},
            kHost,
            {vmod::frame(protocol::kEnroll, joined({{0x01}, text_field("bob", 32), {0x02, 0x03}}))},
            {"host>   enroll request: attr 1, user data \"bob\", param1 0x02, param2 0x03; "
             "check byte ok"}},
        FrameCase{{"DeleteUser"},
                  kHost,
                  {{0xEF, 0xAA, 0x20, 0x00, 0x02, 0x01, 0x02, 0x21}},
                  {"host>   delete request: user 258; check byte ok"}},
        FrameCase{{"DeleteAll"},
                  kHost,
                  {{0xEF, 0xAA, 0x21, 0x00, 0x00, 0x21}},
                  {"host>   delete-all request; check byte ok"}},
        FrameCase{{"UserInfo"},
                  kHost,
                  {{0xEF, 0xAA, 0x22, 0x00, 0x02, 0x00, 0x07, 0x27}},
                  {"host>   info request: user 7; check byte ok"}},
        FrameCase{{"UserList"},
                  kHost,
                  {{0xEF, 0xAA, 0x24, 0x00, 0x00, 0x24}},
                  {"host>   users request; check byte ok"}},
        FrameCase{{"Version"},
                  kHost,
                  {{0xEF, 0xAA, 0x30, 0x00, 0x00, 0x30}},
                  {"host>   version request; check byte ok"}},
        FrameCase{{"UnknownCommand"},
                  kHost,
                  {{0xEF, 0xAA, 0x55, 0x00, 0x01, 0x09, 0x5D}},
                  {"host>   request for unknown command 0x55: 1 data byte: 09; check byte ok"}},
        FrameCase{{"RequestTooShort"},
                  kHost,
                  {{0xEF, 0xAA, 0x20, 0x00, 0x01, 0x01, 0x20}},
                  {"host>   delete request: ends before the user, 1 data byte: 01; check byte ok"}},
        FrameCase{{"RequestWithDataItTakesNot"},
                  kHost,
                  {{0xEF, 0xAA, 0x11, 0x00, 0x01, 0x7F, 0x6F}},
                  {"host>   status request: 1 data byte: 7f; check byte ok"}}),
    CaseName());

// A reply has msgId 0x00, and its data starts with the command id and the error code. In 02 22 05
// the size is 2, the command 0x22 and the code 5. With a code other than zero no further fields
// are expected, so "Refused" is complete, while "ShortOfItsState" has code 0 and is told to end
// before the state. The short user list announces 3 ids but has 00 01 00: one whole id, then one
// odd byte.
INSTANTIATE_TEST_SUITE_P(
    Replies, Frames,
    ::testing::Values(
        FrameCase{{"Reset"},
                  kModule,
                  {{0xEF, 0xAA, 0x00, 0x00, 0x02, 0x10, 0x00, 0x12}},
                  {"<module reply to reset: error code 0x00; check byte ok"}},
        FrameCase{{"Status"},
                  kModule,
                  {kStatusReply},
                  {"<module reply to status: error code 0x00, state 0x00; check byte ok"}},
        FrameCase{{"StatusNotReady"},
                  kModule,
                  {{0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x01, 0x13}},
                  {"<module reply to status: error code 0x00, state 0x01; check byte ok"}},
        FrameCase{{"Verify"},
                  kModule,
                  {vmod::reply(protocol::kVerify, 0, user_record())},
                  {"<module reply to verify: error code 0x00, user 7, user data \"alice\", attr 3; "
                   "check byte ok"}},
        FrameCase{{"Enrol"},
                  kModule,
                  {{0xEF, 0xAA, 0x00, 0x00, 0x04, 0x1D, 0x00, 0x00, 0x07, 0x1E}},
                  {"<module reply to enroll: error code 0x00, user 7; check byte ok"}},
        FrameCase{{"DeleteUser"},
                  kModule,
                  {{0xEF, 0xAA, 0x00, 0x00, 0x02, 0x20, 0x00, 0x22}},
                  {"<module reply to delete: error code 0x00; check byte ok"}},
        FrameCase{{"DeleteAll"},
                  kModule,
                  {{0xEF, 0xAA, 0x00, 0x00, 0x02, 0x21, 0x00, 0x23}},
                  {"<module reply to delete-all: error code 0x00; check byte ok"}},
        FrameCase{{"UserInfo"},
                  kModule,
                  {vmod::reply(protocol::kUser, 0, user_record())},
                  {"<module reply to info: error code 0x00, user 7, user data \"alice\", attr 3; "
                   "check byte ok"}},
        FrameCase{
            {"UserInfoBinaryData"},
            kModule,
            {vmod::reply(protocol::kUser, 0, joined({{0x00, 0x07}, Bytes(32, 0xFF), {0x00}}))},
            {"<module reply to info: error code 0x00, user 7, user data hex " +
             std::string(64, 'f') + ", attr 0; check byte ok"}},
        FrameCase{{"UserList"},
                  kModule,
                  {{0xEF, 0xAA, 0x00, 0x00, 0x07, 0x24, 0x00, 0x02, 0x00, 0x01, 0x00, 0x07, 0x27}},
                  {"<module reply to users: error code 0x00, 2 users: 1, 7; check byte ok"}},
        FrameCase{{"NoUsers"},
                  kModule,
                  {vmod::reply(protocol::kUserIds, 0, {0x00})},
                  {"<module reply to users: error code 0x00, no users; check byte ok"}},
        FrameCase{{"UserListShorterThanItsCount"},
                  kModule,
                  {vmod::reply(protocol::kUserIds, 0, {0x03, 0x00, 0x01, 0x00})},
                  {"<module reply to users: error code 0x00, 3 users: 1, ends after 1 of the "
                   "ids, then 1 more byte: 00; check byte ok"}},
        FrameCase{{"Version"},
                  kModule,
                  {vmod::reply(protocol::kVersion, 0, text_field("fw 2.1", 32))},
                  {"<module reply to version: error code 0x00, version \"fw 2.1\"; check byte ok"}},
        FrameCase{{"Refused"},
                  kModule,
                  {{0xEF, 0xAA, 0x00, 0x00, 0x02, 0x22, 0x05, 0x25}},
                  {"<module reply to info: error code 0x05; check byte ok"}},
        FrameCase{{"RefusedWithMore"},
                  kModule,
                  {vmod::reply(protocol::kReset, 0x02, {0xAB})},
                  {"<module reply to reset: error code 0x02, then 1 more byte: ab; check byte ok"}},
        FrameCase{{"ShortOfItsState"},
                  kModule,
                  {{0xEF, 0xAA, 0x00, 0x00, 0x02, 0x11, 0x00, 0x13}},
                  {"<module reply to status: error code 0x00, ends before the state; "
                   "check byte ok"}},
        FrameCase{{"LongerThanItsLayout"},
                  kModule,
                  {vmod::reply(protocol::kEnroll, 0, {0x00, 0x07, 0x01})},
                  {"<module reply to enroll: error code 0x00, user 7, then 1 more byte: 01; "
                   "check byte ok"}},
        FrameCase{{"WithoutData"},
                  kModule,
                  {{0xEF, 0xAA, 0x00, 0x00, 0x00, 0x00}},
                  {"<module reply: ends before the command id; check byte ok"}},
        FrameCase{{"ToAnUnknownCommand"},
                  kModule,
                  {vmod::reply(0x55, 0x02)},
                  {"<module reply to unknown command 0x55: error code 0x02; check byte ok"}},
        FrameCase{{"Notice"},
                  kModule,
                  {{0xEF, 0xAA, 0x01, 0x00, 0x03, 0x01, 0x00, 0x01, 0x02}},
                  {"<module notice: nid 0x01, state 0x0001; check byte ok"}},
        FrameCase{{"NoticeWithAFourthByte"},
                  kModule,
                  {{0xEF, 0xAA, 0x01, 0x00, 0x04, 0x02, 0x00, 0x00, 0x05, 0x02}},
                  {"<module notice: nid 0x02, state 0x0000, then 1 more byte: 05; check byte ok"}},
        FrameCase{{"NeitherReplyNorNotice"},
                  kModule,
                  {{0xEF, 0xAA, 0x02, 0x00, 0x02, 0x1D, 0x00, 0x1D}},
                  {"<module frame with msgId 0x02, neither reply nor notice: 2 data bytes: 1d 00; "
                   "check byte ok"}}),
    CaseName());

// A user's data is shown as the tool's own commands show it: as text when it
// is UTF-8 up to its first zero byte and zeros after it, control characters
// (and backslashes) escaped; as hex otherwise. The version keeps its own
// rule, printable ASCII, as the tool's version command has it.
INSTANTIATE_TEST_SUITE_P(
    UserData, Frames,
    ::testing::Values(
        FrameCase{{"Utf8"},
                  kModule,
                  {vmod::reply(protocol::kUser, 0, user_record("Jos\xc3\xa9 M\xc3\xbcller"))},
                  {"<module reply to info: error code 0x00, user 7, user data \"Jos\xc3\xa9 "
                   "M\xc3\xbcller\", attr 3; check byte ok"}},
        FrameCase{{"Utf8InAnEnrolment"},
                  kHost,
                  {vmod::frame(
                      protocol::kEnroll,
                      joined({{0x01}, text_field("\xe5\xbc\xa0\xe4\xbc\x9f", 32), {0x00, 0x00}}))},
                  {"host>   enroll request: attr 1, user data \"\xe5\xbc\xa0\xe4\xbc\x9f\", param1 "
                   "0x00, param2 0x00; check byte ok"}},
        FrameCase{{"Utf8InAVerification"},
                  kModule,
                  {vmod::reply(protocol::kVerify, 0, user_record("\xf0\x9f\x94\x91 door"))},
                  {"<module reply to verify: error code 0x00, user 7, user data \"\xf0\x9f\x94\x91 "
                   "door\", attr 3; check byte ok"}},
        FrameCase{{"ControlCharactersEscaped"},
                  kModule,
                  {vmod::reply(protocol::kUser, 0,
                               user_record("tab\there\x1b[2J\xc2\x9b\xe2\x80\xae\\"))},
                  {"<module reply to info: error code 0x00, user 7, user data "
                   "\"tab\\there\\x1b[2J\\xc2\\x9b\\xe2\\x80\\xae\\\\\", attr 3; check byte ok"}},
        FrameCase{{"InvalidUtf8"},
                  kModule,
                  {vmod::reply(protocol::kUser, 0, user_record("caf\xe9"))},
                  {"<module reply to info: error code 0x00, user 7, user data hex 636166e9" +
                   std::string(56, '0') + ", attr 3; check byte ok"}},
        FrameCase{{"Utf8CutShort"},
                  kModule,
                  {vmod::reply(protocol::kUser, 0, user_record("Jos\xc3"))},
                  {"<module reply to info: error code 0x00, user 7, user data hex 4a6f73c3" +
                   std::string(56, '0') + ", attr 3; check byte ok"}},
        FrameCase{{"BytesAfterTheZero"},
                  kModule,
                  {vmod::reply(protocol::kUser, 0, user_record(std::string("bob\0x", 5)))},
                  {"<module reply to info: error code 0x00, user 7, user data hex 626f620078" +
                   std::string(54, '0') + ", attr 3; check byte ok"}},
        FrameCase{{"NoDataAtAll"},
                  kModule,
                  {vmod::reply(protocol::kUser, 0, user_record(""))},
                  {"<module reply to info: error code 0x00, user 7, user data \"\", attr 3; check "
                   "byte ok"}},
        FrameCase{{"VersionStaysAscii"},
                  kModule,
                  {vmod::reply(protocol::kVersion, 0, text_field("fw \xc3\xa9", 32))},
                  {"<module reply to version: error code 0x00, version hex 667720c3a9" +
                   std::string(54, '0') + "; check byte ok"}}),
    CaseName());

// A bad check byte doesn't stop the decoding. Size 03 fb is 1019, one over the limit, so just the
// five header bytes go out as oversize and the search resumes at 0x11. In
// "IncompleteThenAWholeFrame" the first header would take the next 0xEF as its low size byte and
// announce 239 data bytes; at the end of the stream the search finds the second sync pair inside
// and still tells the whole reply.
INSTANTIATE_TEST_SUITE_P(
    Streams, Frames,
    ::testing::Values(
        FrameCase{{"BadCheckByte"},
                  kModule,
                  {{0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x00, 0xED}},
                  {"<module reply to status: error code 0x00, state 0x00; check byte 0xed should "
                   "be 0x12"}},
        FrameCase{{"SkippedBytesBeforeAFrame"},
                  kModule,
                  {joined({{0x00, 0x5A, 0xC3}, kStatusReply})},
                  {"<module 3 bytes skipped: 00 5a c3",
                   "<module reply to status: error code 0x00, state 0x00; check byte ok"}},
        FrameCase{{"SyncPairSplitAcrossReads"},
                  kModule,
                  {{0x42, 0xEF}, {0xAA, 0x00, 0x00, 0x03}, {0x11, 0x00, 0x00, 0x12}},
                  {"<module 1 byte skipped: 42",
                   "<module reply to status: error code 0x00, state 0x00; check byte ok"}},
        FrameCase{{"ByteByByte"},
                  kModule,
                  {{0xEF}, {0xAA}, {0x00}, {0x00}, {0x03}, {0x11}, {0x00}, {0x00}, {0x12}},
                  {"<module reply to status: error code 0x00, state 0x00; check byte ok"}},
        FrameCase{{"FirstSyncByteTwice"},
                  kModule,
                  {joined({{0xEF}, kStatusReply})},
                  {"<module 1 byte skipped: ef",
                   "<module reply to status: error code 0x00, state 0x00; check byte ok"}},
        FrameCase{
            {"Incomplete"},
            kModule,
            {{0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11}},
            {"<module incomplete frame: 6 of 9 bytes (msgId 0x00, size 3): ef aa 00 00 03 11"}},
        FrameCase{{"HeaderCutShort"},
                  kModule,
                  {{0xEF, 0xAA, 0x00, 0x00}},
                  {"<module incomplete frame: 4 bytes, the header cut short: ef aa 00 00"}},
        FrameCase{{"IncompleteThenAWholeFrame"},
                  kModule,
                  {joined({{0xEF, 0xAA, 0x00, 0x00}, kStatusReply})},
                  {"<module incomplete frame: 4 bytes, the header cut short: ef aa 00 00",
                   "<module reply to status: error code 0x00, state 0x00; check byte ok"}},
        FrameCase{{"Oversize"},
                  kModule,
                  {joined({{0xEF, 0xAA, 0x00, 0x03, 0xFB, 0x11}, kStatusReply})},
                  {"<module oversize frame: msgId 0x00 announces 1019 data bytes, more than 1018: "
                   "ef aa 00 03 fb",
                   "<module 1 byte skipped: 11",
                   "<module reply to status: error code 0x00, state 0x00; check byte ok"}},
        FrameCase{
            {"LargestFrame"},
            kModule,
            {vmod::frame(0, joined({{0x30, 0x00}, Bytes(1016, 0)}))},
            {"<module reply to version: error code 0x00, version \"\", then 984 more bytes: " +
             [] {
                 // The 1018 data bytes are the command id, the error code and 1016 zeros. The
                 // version takes 32 of these, which leaves 984 over, and the line shows the first
                 // 32 of them before it breaks off.
                 std::string zeros;
                 for (int i = 0; i < 32; ++i) {
                     // The separator goes in front of every item but the first, so the run has no
                     // space at its start.
                     zeros += i == 0 ? "00" : " 00";
                 }
                 // The dots stand for the 952 bytes that are counted in "984 more" but not written
                 // out.
                 return zeros + " ...";
             }() +
             "; check byte ok"}},
        FrameCase{{"LoneFirstSyncByteAtTheEnd"},
                  kModule,
                  {joined({kStatusReply, {0xEF}})},
                  {"<module reply to status: error code 0x00, state 0x00; check byte ok",
                   "<module 1 byte skipped: ef"}},
        FrameCase{
            {"NoFrameAtAll"}, kModule, {{0x01, 0x02, 0x03}}, {"<module 3 bytes skipped: 01 02 03"}},
        FrameCase{{"RequestAndReplyWithoutDirection"},
                  kUnknown,
                  {joined({{0xEF, 0xAA, 0x11, 0x00, 0x00, 0x11}, kStatusReply})},
                  {"status request; check byte ok",
                   "reply to status: error code 0x00, state 0x00; check byte ok"}},
        FrameCase{{"UnknownMsgIdWithoutDirection"},
                  kUnknown,
                  {{0xEF, 0xAA, 0x07, 0x00, 0x00, 0x07}},
                  {"frame with msgId 0x07, not a known command; check byte ok"}}),
    CaseName());

// A stream without a single sync byte must not pile up inside the finder. The test leaves out
// finish() on purpose of the check: what is counted here came out of feed() alone.
TEST(Frames, NoiseComesOutInBoundedRuns) {
    diagnostics::FrameFinder finder;
    // 0x42 is neither of the sync bytes, so no part of this noise can start a frame. The length is
    // a multiple of the 1000-byte step below, so the last read ends exactly at the end of the
    // buffer.
    const Bytes noise(10000, 0x42);
    size_t skipped = 0;
    for (size_t at = 0; at < noise.size(); at += 1000) {
        for (const diagnostics::Piece &piece : finder.feed({noise.data() + at, 1000})) {
            // Noise has to come out as skipped bytes; a piece of another kind would mean that the
            // finder saw a header where there is none.
            EXPECT_EQ(piece.kind, diagnostics::Piece::Kind::kSkipped);
            // Ten reads of 1000 bytes go in and at least 8000 bytes must be back out, so the
            // finder may hold up to 2000 at the end. The bound leaves the size of a run open.
            skipped += piece.bytes.size();
        }
    }
    // Given out while the stream goes on, not held until its end.
    EXPECT_GE(skipped, 8000u);
}

// Checks on random input what the table above checks on chosen streams: the pieces, put end to
// end, are the stream, wherever the reads are cut.
TEST(Frames, EveryByteOfARandomStreamComesOutOnce) {
    // The seed is fixed and the standard defines this generator's sequence, so a failing round
    // comes back with the same bytes on the next run.
    std::mt19937 random(14);
    for (int round = 0; round < 200; ++round) {
        // Mostly sync bytes and small sizes, so that frames of every kind occur.
        Bytes stream(random() % 300);
        // Picks 0, 1 and 2 out of eight force 0xEF, 0xAA and 0x00, which makes sync pairs and
        // sizes with a zero high byte far more frequent than in uniform noise. The other five
        // picks draw a whole random byte.
        for (uint8_t &byte : stream) {
            const unsigned pick = random() % 8;
            byte = pick == 0   ? 0xEF
                   : pick == 1 ? 0xAA
                   : pick == 2 ? 0x00
                               : static_cast<uint8_t>(random());
        }
        diagnostics::FrameFinder finder;
        Bytes given_out;
        // The ASSERT inside needs a function that returns void, and on failure it leaves this
        // lambda, not the test. The round then goes on, and the comparison of the whole stream
        // still runs.
        auto keep = [&](const std::vector<diagnostics::Piece> &pieces) {
            for (const diagnostics::Piece &piece : pieces) {
                // An empty piece would leave the byte comparison unharmed, so it needs a check of
                // its own: it would put a line on the screen that stands for nothing.
                ASSERT_FALSE(piece.bytes.empty());
                given_out.insert(given_out.end(), piece.bytes.begin(), piece.bytes.end());
            }
        };
        // Reads are 1 to 20 bytes long, the last one cut to what is left, so the cuts fall inside
        // sync pairs, headers and data. An empty stream makes no read and goes straight to
        // finish().
        for (size_t at = 0; at < stream.size();) {
            const size_t count = std::min<size_t>(1 + random() % 20, stream.size() - at);
            keep(finder.feed({stream.data() + at, count}));
            at += count;
        }
        keep(finder.finish());
        // The message names the round, because the bytes alone don't tell which of the 200 streams
        // failed.
        EXPECT_EQ(given_out, stream) << "round " << round;
        // After finish() the finder must not be holding on to a frame that was begun; a caller
        // that asks waiting() would otherwise expect more bytes from an ended stream.
        EXPECT_FALSE(finder.waiting());
    }
}

// Every command the module answers decodes by the protocol's row of the same
// id, and a request of the size the module takes fills its layout exactly.
TEST(Frames, EveryCommandHasItsLayout) {
    // The loop below looks from the module's commands to the layouts. The equal counts cover the
    // other way round: a layout for a command that the module doesn't have would go unseen in the
    // loop.
    ASSERT_EQ(diagnostics::command_layouts().size(), vmod::ModuleModel::commands().size());
    for (const vmod::ModuleModel::Command &command : vmod::ModuleModel::commands()) {
        const diagnostics::CommandLayout *layout = diagnostics::layout_for_id(command.id);
        // Compares addresses, not contents: the decoder and the module model have to share one row
        // for a command. An equal copy would fail here, since two tables could drift apart later.
        ASSERT_EQ(layout, &command.facts()) << command.facts().word;
        // The same row has to be found by the function's name as it stands in a trace and by the
        // id as it stands in a frame, or the two ways in would describe different commands.
        EXPECT_EQ(diagnostics::layout_for_function(layout->function), layout);
        // Zeros will do, because the size alone decides whether the fields run out early or leave
        // bytes over.
        const Bytes request(layout->request_size, 0);
        const diagnostics::DecodedFrame frame = diagnostics::decode_frame(
            {diagnostics::Piece::Kind::kFrame, vmod::frame(command.id, request)}, kHost);
        // "missing" would mean that the layout wants more bytes than the request size gives,
        // "extra_hex" that it uses fewer. A command that takes no data may have no fields, and
        // then nothing is checked in this loop.
        for (const diagnostics::DecodedFrame::Field &field : frame.fields) {
            EXPECT_NE(field.key, "missing") << layout->word;
            EXPECT_NE(field.key, "extra_hex") << layout->word;
        }
    }
}

// A frame's words are kept for the next frame of the same bytes: they must
// follow what else the words depend on, the direction and the request it
// would answer, and any byte that differs. Told one after another, as a line
// tells them.
TEST(Frames, KeptWordsFollowTheRequestAndTheDirection) {
    // A refusal of the info command: command id 0x22, error code 5, check byte 02 ^ 22 ^ 05 = 25.
    // It's an answer to a pending info request, but not to a pending status request.
    const Bytes refused = {0xEF, 0xAA, 0x00, 0x00, 0x02, 0x22, 0x05, 0x25};
    // The order of the rows is part of the test. The second repeats the first, so kept words may
    // serve it; the later ones change the pending command, the direction or the bytes, and some
    // return to an earlier mix. Words reused by the bytes alone would carry "not an answer to
    // info" on into the fourth row.
    const struct {
        Direction direction;
        int pending;  // the command id asked for; -1 for none
        Bytes bytes;
        const char *line;
    } cases[] = {
        {kModule, protocol::kStatus, kStatusReply,
         "<module reply to status: error code 0x00, state 0x00; check byte ok"},
        {kModule, protocol::kStatus, kStatusReply,
         "<module reply to status: error code 0x00, state 0x00; check byte ok"},
        {kModule, protocol::kUser, kStatusReply,
         "<module reply to status: error code 0x00, state 0x00; check byte ok; not an answer to "
         "info"},
        {kModule, -1, kStatusReply,
         "<module reply to status: error code 0x00, state 0x00; check byte ok"},
        {kUnknown, protocol::kStatus, kStatusReply,
         "reply to status: error code 0x00, state 0x00; check byte ok"},
        {kHost, protocol::kStatus, kStatusReply,
         "host>   request for unknown command 0x00: 3 data bytes: 11 00 00; check byte ok"},
        {kModule,
         protocol::kStatus,
         {0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x01, 0x13},
         "<module reply to status: error code 0x00, state 0x01; check byte ok"},
        {kModule, protocol::kUser, refused,
         "<module reply to info: error code 0x05; check byte ok"},
        {kModule, protocol::kStatus, refused,
         "<module reply to info: error code 0x05; check byte ok; not an answer to status"},
        {kModule, protocol::kStatus, kStatusReply,
         "<module reply to status: error code 0x00, state 0x00; check byte ok"},
        // The same msgId, length and check byte, other data.
        {kModule,
         protocol::kStatus,
         {0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x01, 0x01, 0x12},
         "<module reply to status: error code 0x01, then 1 more byte: 01; check byte ok"},
    };
    // Runs through one test body and not as separate parameters, so that words kept from one row
    // are still there when the next is told.
    for (const auto &c : cases) {
        diagnostics::LineEvent event =
            diagnostics::piece_event({diagnostics::Piece::Kind::kFrame, c.bytes}, c.direction);
        // The pending request is set on the event by hand here. An int holds the command, so that
        // -1 can mean none; it's tested before the cast, which would otherwise turn it into id
        // 0xFF.
        event.command =
            c.pending < 0 ? nullptr : diagnostics::layout_for_id(static_cast<uint8_t>(c.pending));
        EXPECT_EQ(diagnostics::event_text(event), c.line);
    }
}

// ---- Traces: the library's own log at level 4, as any host prints it ----

struct TraceCase : NamedCase {
    // A plain C string, so a trace in these cases ends at its first zero byte. The other control
    // characters can stand in it.
    const char *trace;
    // One string for one event, with the two leading spaces that frames and library messages get
    // once a command has been read. A host's own text after a command stays at the margin.
    std::vector<std::string> lines;
};

// Needs no state: a case hands its whole text to read_trace in one call.
class Traces : public ::testing::TestWithParam<TraceCase> {};

TEST_P(Traces, ReadToTheirLines) {
    // Both sides are full lists, so a line that ought to vanish, such as an empty line or a block
    // marker, fails the case if it shows up as an event.
    EXPECT_EQ(lines_of(diagnostics::read_trace(GetParam().trace)), GetParam().lines);
}

// A frame in a trace is a run of "0x..\t" items between marker lines, and the bytes gather across
// lines: in "TextInsideAFrame" ef aa stand before the host's text and 10 0 0 10 after it, and they
// still make one reset request. The text comes out first, as the frame isn't complete yet. A new
// command or the end of the trace closes an open frame. "module_recv Error" has no line end of its
// own, so the host's "done: 1" on the same line has to be split off.
INSTANTIATE_TEST_SUITE_P(
    Texts, Traces,
    ::testing::Values(
        TraceCase{{"OtherLinesAsTheyAre"},
                  "starting up\n\ncmd = module_reset\nhost says hello\n",
                  {"starting up", "reset (module_reset)", "host says hello"}},
        TraceCase{{"ReceiveFailureRunsOn"},
                  "\ncmd = module_getUserInfo\n56\nmodule_recv Errordone: 1\n",
                  {"info (module_getUserInfo)",
                   "  library 56: no sync bytes within the budget: nothing came back before the "
                   "command's budget ran out",
                   "  library module_recv Error: the command gave up on the answer; the line "
                   "before it says why",
                   "done: 1"}},
        TraceCase{{"WindowsLineEnds"},
                  "\r\ncmd = module_reset\r\n\r\n-------------send start ------------\r\n"
                  "0xef\t0xaa\t0x10\t0x0\t0x0\t0x10\t\r\n-------------send end -------------\r\n",
                  {"reset (module_reset)", "  host>   reset request; check byte ok"}},
        TraceCase{{"TerminalEscapesAreShownEscaped"},
                  "\x1b[2Jcleared\n\ncmd = \x1b]0;title\x07\n",
                  {"\\x1b[2Jcleared", "\\x1b]0;title\\x07 (not a command of the library)"}},
        TraceCase{{"UnknownFunction"},
                  "\ncmd = module_selfDestruct\n",
                  {"module_selfDestruct (not a command of the library)"}},
        TraceCase{{"FrameWithoutItsEndLine"},
                  "\ncmd = module_getStatus\n\n-------------send start ------------\n"
                  "0xef\t0xaa\t0x11\t0x0\t",
                  {"status (module_getStatus)",
                   "  host>   incomplete frame: 4 bytes, the header cut short: ef aa 11 00"}},
        TraceCase{{"NextCommandEndsAFrame"},
                  "\n-------------recv start-------------\n0xef\t0xaa\t\ncmd = module_reset\n",
                  {"<module incomplete frame: 2 bytes, the header cut short: ef aa",
                   "reset (module_reset)"}},
        TraceCase{{"TextInsideAFrame"},
                  "\n-------------send start ------------\n0xef\t0xaa\tthread 2 woke\n"
                  "0x10\t0x0\t0x0\t0x10\t\n-------------send end -------------\n",
                  {"thread 2 woke", "host>   reset request; check byte ok"}},
        TraceCase{{"ByteItemsOutsideAFrame"}, "0xef\t0xaa\t\n", {"0xef\\t0xaa\\t"}},
        TraceCase{{"ItemsThatAreNoBytes"},
                  "\n-------------recv start-------------\n0x\t0x123\t0xg\t\n"
                  "-------------recv end -------------\n",
                  {"0x\\t0x123\\t0xg\\t"}},
        TraceCase{
            {"ReplyToAnotherCommand"},
            "\ncmd = module_getUserInfo\n\n-------------recv start-------------\n"
            "0xef\t0xaa\t0x0\t0x0\t0x3\t0x11\t0x0\t0x0\t0x12\t\n"
            "-------------recv end -------------\nmsgId Error\n",
            {"info (module_getUserInfo)",
             "  <module reply to status: error code 0x00, state 0x00; check byte ok; not an "
             "answer to info",
             "  library msgId Error: a whole frame, but not a reply to this command: a "
             "notice, or a reply to another command (often a late answer to an earlier one)"}}),
    CaseName());

// A block's frames come out as the line with their last byte is read, not
// when the block closes: a block that never ends (a host that died, a file
// made to hurt) is read frame by frame in flat memory.
TEST(Traces, FramesComeOutAsTheirLastByteIsRead) {
    // One reader goes through the whole test, as the open block and the bytes of a half-read frame
    // live in it between the calls.
    diagnostics::TraceReader reader;
    // Nine tab-ended items that make up one status reply. Hex values may have one digit, as in
    // "0x0".
    const std::string reply = "0xef\t0xaa\t0x0\t0x0\t0x3\t0x11\t0x0\t0x0\t0x12\t";
    // The marker opens the block and is no event itself. It's given once, and the thousand frames
    // below all belong to this one block.
    EXPECT_TRUE(reader.read_line("-------------recv start-------------").empty());
    for (int frame = 0; frame < 1000; ++frame) {
        // ASSERT and not EXPECT, so that a reader which holds frames back fails once and not a
        // thousand times.
        ASSERT_EQ(lines_of(reader.read_line(reply)),
                  std::vector<std::string>{
                      "<module reply to status: error code 0x00, state 0x00; check byte ok"});
    }
    // Half a frame waits for its other half.
    EXPECT_TRUE(reader.read_line(reply.substr(0, 18)).empty());  // ef aa 00 00
    // The cut at 18 falls between two items: "0xef\t" and "0xaa\t" take 5 characters each, and two
    // times "0x0\t" takes 4 each. The rest completes the frame and gives exactly one line.
    EXPECT_EQ(lines_of(reader.read_line(reply.substr(18))).size(), 1U);
    // By now every frame has been given out, so closing the block has nothing to add. A line here
    // would mean that a frame is told twice.
    EXPECT_TRUE(reader.read_line("-------------recv end -------------").empty());
    EXPECT_TRUE(reader.finish().empty());
}

// ---- JSON: one object per event, every member always there ----

struct ShapeCase : NamedCase {
    // A function and not a finished event: the event is built in the running test, so an exception
    // while building it fails that one case.
    std::function<diagnostics::LineEvent()> event;
    // The members in the order in which they are written. The comparison is between lists, so a
    // member that moves fails the test just as one that is missing.
    std::vector<std::string> keys;
};

// Whole and incomplete frames share this list: a frame cut off before its check byte still has the
// "check_byte" member, so a program can read the same members for both.
const std::vector<std::string> kFrameKeys = {"type",       "direction",      "frame",   "bytes",
                                             "length",     "msg_id",         "size",    "check_ok",
                                             "check_byte", "expected_check", "kind",    "command",
                                             "command_id", "fields",         "pending", "summary"};
// The five members that a timed event has on top of its own. They stand together, directly behind
// "type".
const std::vector<std::string> kTimedKeys = {"time", "time_us", "since_previous_ms", "latency_ms",
                                             "late"};

// Puts the timing members behind the first key: type, command, budget_ms, stream_ended becomes
// type, time, ..., late, command, budget_ms, stream_ended. The list must have at least one key,
// since the first is taken without a look at the size.
std::vector<std::string> with_timing(const std::vector<std::string> &keys) {
    std::vector<std::string> out = {keys[0]};
    out.insert(out.end(), kTimedKeys.begin(), kTimedKeys.end());
    out.insert(out.end(), keys.begin() + 1, keys.end());
    return out;
}

// Reads a short trace and returns its first event. With at(), a trace that gives no event throws
// and fails the test, where an index would read past the end.
diagnostics::LineEvent first_event(const std::string &trace) {
    return diagnostics::read_trace(trace).at(0);
}

// Gives the event for the first piece of a byte string sent by the module. Further pieces are
// dropped, so the bytes should begin with what the test is about.
diagnostics::LineEvent module_piece(const Bytes &bytes) {
    diagnostics::FrameFinder finder;
    std::vector<diagnostics::Piece> pieces = finder.feed(bytes);
    // Needed for the cut-short case: ef aa 00 on its own leaves feed() with nothing to give out,
    // and the incomplete frame appears at the end of the stream.
    for (diagnostics::Piece &piece : finder.finish()) {
        pieces.push_back(piece);
    }
    return diagnostics::piece_event(pieces.at(0), kModule);
}

diagnostics::LineEvent timed_answer() {
    diagnostics::LineMonitor monitor;
    (void)monitor.bytes(1000, kHost, Bytes{0xEF, 0xAA, 0x11, 0x00, 0x00, 0x11});
    // The reply is complete in this one read, so its event is among those returned here and no
    // finish() is needed.
    return monitor.bytes(2500, kModule, kStatusReply).at(0);
}

class Shapes : public ::testing::TestWithParam<ShapeCase> {};

// Parses the JSON with the strict reader before looking at the members, so a text that merely
// looks right, with a comma too many or a raw control character, fails too.
TEST_P(Shapes, ParseWithTheDocumentedMembers) {
    const std::string json = diagnostics::event_json(GetParam().event());
    const std::optional<JsonValue> value = parse_json(json);
    // Stops here if the text didn't parse, because the next line reads through the optional.
    ASSERT_TRUE(value) << json;
    EXPECT_EQ(value->keys(), GetParam().keys) << json;
}

// A frame's shape appears twice, untimed with 16 members and timed with 21. The timing members
// depend on whether the event has a time, not on the type of the event.
INSTANTIATE_TEST_SUITE_P(
    Events, Shapes,
    ::testing::Values(
        ShapeCase{{"WholeFrame"}, [] { return module_piece(kStatusReply); }, kFrameKeys},
        ShapeCase{{"IncompleteFrame"},
                  [] {
                      return module_piece({0xEF, 0xAA, 0x00});
                  },
                  kFrameKeys},
        ShapeCase{{"Skipped"},
                  [] {
                      return module_piece({0x01, 0x02});
                  },
                  {"type", "direction", "count", "bytes"}},
        ShapeCase{{"Command"},
                  [] { return first_event("cmd = module_reset"); },
                  {"type", "command", "function"}},
        ShapeCase{{"Message"},
                  [] { return first_event("error code = 0x5"); },
                  {"type", "text", "kind", "role", "stage", "values", "meaning", "advice"}},
        ShapeCase{{"Text"}, [] { return first_event("hello"); }, {"type", "text"}},
        ShapeCase{{"TimedFrame"}, timed_answer, with_timing(kFrameKeys)},
        ShapeCase{{"Unanswered"},
                  [] {
                      diagnostics::LineMonitor monitor;
                      (void)monitor.bytes(0, kHost, Bytes{0xEF, 0xAA, 0x10, 0x00, 0x00, 0x10});
                      // The stream ends 5000 us after the reset request, with no reply seen. The
                      // first event that comes out is then the unanswered request.
                      return monitor.finish(5000).at(0);
                  },
                  with_timing({"type", "command", "budget_ms", "stream_ended"})}),
    CaseName());

// The shape cases look at names alone; this one looks at values and their types, so that numbers
// come as numbers, yes or no as a boolean, and bytes as one hex string without spaces.
TEST(Shapes, ValuesAreThereForPrograms) {
    const std::optional<JsonValue> answer = parse_json(diagnostics::event_json(timed_answer()));
    ASSERT_TRUE(answer);
    // The reply came 2500 us after the epoch. The text has all six decimals and ends in Z for UTC,
    // so it doesn't change with the machine's time zone.
    EXPECT_EQ(answer->get("time")->text, "1970-01-01T00:00:00.002500Z");
    // 1500 us as milliseconds. 1.5 has an exact binary form, so comparing doubles for equality is
    // sound here.
    EXPECT_EQ(answer->get("latency_ms")->number, 1.5);
    EXPECT_EQ(answer->get("direction")->text, "module");
    EXPECT_EQ(answer->get("kind")->text, "reply");
    EXPECT_EQ(answer->get("command")->text, "status");
    EXPECT_EQ(answer->get("command_id")->number, 0x11);
    EXPECT_EQ(answer->get("bytes")->text, "efaa00000311000012");
    EXPECT_TRUE(answer->get("check_ok")->boolean);
    const JsonValue *fields = answer->get("fields");
    // get() hands back a pointer, which is checked before the fields are read through it.
    ASSERT_NE(fields, nullptr);
    // The two fields of a status reply in the order of their bytes. The command id isn't among
    // them, as it's a member of the event itself.
    EXPECT_EQ(fields->keys(), (std::vector<std::string>{"error_code", "state"}));

    const std::optional<JsonValue> info = parse_json(
        diagnostics::event_json(module_piece(vmod::reply(protocol::kUser, 0, user_record()))));
    ASSERT_TRUE(info);
    const JsonValue *record = info->get("fields");
    EXPECT_EQ(record->get("user_id")->number, 7);
    EXPECT_EQ(record->get("user_data")->text, "alice");
    // The hex form covers the whole field, padding included: 5 letters make 10 digits, and the 27
    // zero bytes behind them make 54 more, 64 in all.
    EXPECT_EQ(record->get("user_data_hex")->text, "616c696365" + std::string(54, '0'));
    EXPECT_EQ(record->get("attr")->number, 3);

    // A bare number on a line of a trace is read as a message of the library, and its kind, stage
    // and role come with it, so a program needn't keep a table of the numbers.
    const std::optional<JsonValue> message = parse_json(diagnostics::event_json(first_event("83")));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->get("kind")->text, "bad-frame");
    EXPECT_EQ(message->get("stage")->number, 3);
    EXPECT_EQ(message->get("role")->text, "cause");
}

// A user's data in JSON as the tool's --json has it: "user_data" only when it
// reads as text (control characters as JSON escapes), "user_data_hex" always.
TEST(Shapes, UserDataAsTheToolHasIt) {
    // The 32 bytes' hex digits: these, then zeros.
    const auto padded = [](const std::string &hex) {
        // Fills up to 64 digits, the hex form of 32 bytes: "4a6f73c3a9" has 10 digits and gets 54
        // zeros. The argument may have at most 64 digits, since the subtraction is unsigned.
        return hex + std::string(64 - hex.size(), '0');
    };
    const struct {
        std::string data;
        std::string fields;
    } cases[] = {
        {"Jos\xc3\xa9",
         "{\"error_code\":0,\"user_id\":7,\"user_data\":\"Jos\xc3\xa9\","
         "\"user_data_hex\":\"" +
             padded("4a6f73c3a9") + "\",\"attr\":3}"},
        {"a\tb\x1b",
         "{\"error_code\":0,\"user_id\":7,\"user_data\":\"a\\u0009b\\u001b\","
         "\"user_data_hex\":\"" +
             padded("6109621b") + "\",\"attr\":3}"},
        {"caf\xe9", "{\"error_code\":0,\"user_id\":7,\"user_data_hex\":\"" + padded("636166e9") +
                        "\",\"attr\":3}"},
        {std::string("bob\0x", 5), "{\"error_code\":0,\"user_id\":7,\"user_data_hex\":\"" +
                                       padded("626f620078") + "\",\"attr\":3}"},
    };
    for (const auto &c : cases) {
        const std::string json = diagnostics::event_json(
            module_piece(vmod::reply(protocol::kUser, 0, user_record(c.data))));
        // The fields object is cut out between two landmarks, which works because "pending" is the
        // member right after "fields".
        const size_t start = json.find(R"("fields":)");
        const size_t end = json.find(R"(,"pending":)");
        ASSERT_NE(start, std::string::npos) << json;
        // The key "fields" with its quotes and colon is 9 characters long. Adding 9 to the start
        // and taking it off the length leaves the object with its braces.
        EXPECT_EQ(json.substr(start + 9, end - start - 9), c.fields) << c.data;
        // A right-looking cutout says nothing about the text around it, so the whole event is
        // parsed as well.
        EXPECT_TRUE(parse_json(json)) << json;
    }
}

// The strict reader that the tests and the fuzz target check JSON with:
// reading a value and only checking one agree on every text.
TEST(Shapes, StrictReaderAndCheckAgree) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"{}", true},
        {" [ ] ", true},
        {R"({"a":[1,-2.5e3,0,true,false,null,"x\u00e9\n"],"b":{"c":""}})", true},
        {"\"caf\xc3\xa9\"", true},
        {std::string(64, '[') + std::string(64, ']'), true},
        {std::string(66, '[') + std::string(66, ']'), false},
        {"", false},
        {R"({"a":1,})", false},
        {"[1 2]", false},
        {"1 2", false},
        {"01", false},
        {"1.", false},
        {R"({"a"})", false},
        {"\"\x01\"", false},
        {"\"\xff\"", false},
        {"\"\xed\xa0\x80\"", false},
        {R"("\ud800")", false},
        {R"("\q")", false},
        {"\"open", false},
        {"tru", false},
    };
    for (const auto &c : cases) {
        // The text is read by both functions against the same expected answer, so a failure shows
        // which of the two is off and not merely that they differ.
        EXPECT_EQ(parse_json(c.text).has_value(), c.valid) << c.text;
        EXPECT_EQ(is_json(c.text), c.valid) << c.text;
    }
    // Looks inside a parsed value once, since the rows above would also pass with a reader that
    // accepts the right texts but stores the wrong items.
    EXPECT_EQ(parse_json(R"({"a":[1,"x"]})")->get("a")->items[1].text, "x");
}

TEST(Shapes, HostileTextStaysValidJson) {
    // Holds what can break a JSON string: bytes that are not UTF-8, quotes, a raw control
    // character and an encoded surrogate.
    const std::string hostile = "bad \xff\xfe utf-8, \"quotes\", \x01 and \xed\xa0\x80";
    // The bad bytes come in by two ways, as a command's name and as plain text, because these end
    // up in different members. In c3 28 the second byte can't continue the first, so the name
    // isn't UTF-8 either.
    for (const diagnostics::LineEvent &event :
         diagnostics::read_trace("\ncmd = \xc3\x28\n" + hostile + "\n")) {
        const std::string json = diagnostics::event_json(event);
        EXPECT_TRUE(parse_json(json)) << json;
    }
    // The other side of the rule: valid UTF-8 must come through unchanged, so replacing every byte
    // above 0x7F would not pass.
    EXPECT_EQ(parse_json(diagnostics::event_json(first_event("caf\xc3\xa9")))->get("text")->text,
              "caf\xc3\xa9");
}

// The times on a line for people are written with integers: they must read
// as printf writes the same figures ("%+.6f" s, "%.1f ms"), ties included.
TEST(Times, ReadAsPrintfWritesThem) {
    // Chosen around the rounding to a tenth of a millisecond. 250 us is 0.25 ms, an exact tie in
    // binary, and goes to the even digit, "0.2"; 150 us is 0.15 ms, whose double lies just below
    // the tie, and gives "0.1". 999949 to 999951 step over the carry from 999.9 to 1000.0. The
    // small negative values keep their sign, so -1 reads "-0.0 ms". The two largest are below
    // 2^53, so the conversion to double is exact.
    std::vector<int64_t> values = {0,
                                   1,
                                   49,
                                   50,
                                   51,
                                   149,
                                   150,
                                   151,
                                   250,
                                   1250,
                                   1350,
                                   2050,
                                   999949,
                                   999950,
                                   999951,
                                   1000000,
                                   123456789,
                                   -1,
                                   -50,
                                   -1250,
                                   -999999,
                                   int64_t{1} << 52,
                                   7258118400000005};
    // A fixed seed, so that the 20000 further values are the same on every run.
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        // From -1000 to 99998999 us: mostly up to 100 seconds, with a few negative values among
        // them.
        values.push_back(static_cast<int64_t>(random() % 100000000) - 1000);
    }
    for (const int64_t us : values) {
        // The event's own time is left as it is made, and the expected line starts with
        // clock_time(0). As that same function writes both, the test holds in any time zone.
        diagnostics::LineEvent event;
        event.text = "x";
        event.timed = true;
        // The same figure goes into both places of the line, once as seconds with a sign and six
        // decimals, once as milliseconds with one decimal.
        event.since_previous_us = us;
        event.latency_us = us;
        char seconds[64];
        char milliseconds[64];
        // The reference is printf itself, not a list of expected texts, so all the values can be
        // checked without writing their figures down.
        std::snprintf(seconds, sizeof seconds, "%+.6f", static_cast<double>(us) / 1e6);
        std::snprintf(milliseconds, sizeof milliseconds, "%.1f ms", static_cast<double>(us) / 1e3);
        EXPECT_EQ(diagnostics::event_text(event),
                  diagnostics::clock_time(0) + " " + seconds + " x; answered in " + milliseconds)
            << us;
    }
}

// ---- The capture format ----

TEST(Capture, LinesReadBackAsTheyWereWritten) {
    // 1766075040123456 us has to appear as 1766075040.123456: the last six digits go behind the
    // point, with no rounding through a floating-point number.
    const diagnostics::CaptureRecord record{
        1766075040123456, kHost, {0xEF, 0xAA, 0x11, 0x00, 0x00, 0x11}};
    const std::string line = diagnostics::capture_line(record);
    EXPECT_EQ(line, "1766075040.123456 > ef aa 11 00 00 11\n");
    // The writer ends its line with a newline and the parser takes a line without one, so the last
    // character is cut off before the text goes back in.
    const std::optional<diagnostics::CaptureRecord> back =
        diagnostics::parse_capture_line(line.substr(0, line.size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->time_us, record.time_us);
    EXPECT_EQ(back->direction, record.direction);
    EXPECT_EQ(back->bytes, record.bytes);
    // The reader takes more forms than the writer makes: the bytes may stand without spaces, and a
    // carriage return at the end of the line is passed over.
    const std::optional<diagnostics::CaptureRecord> module =
        diagnostics::parse_capture_line("0.000001 < efaa\r");
    ASSERT_TRUE(module);
    // 0.000001 is one microsecond, which shows that the zeros behind the point count as places and
    // are not dropped.
    EXPECT_EQ(module->time_us, 1);
    EXPECT_EQ(module->direction, kModule);
    EXPECT_EQ(module->bytes, (Bytes{0xEF, 0xAA}));
    EXPECT_TRUE(diagnostics::is_capture("# enrolink capture v1"));
    // The version number is part of what makes a file a capture, so a format with another number
    // isn't read by the rules of this one.
    EXPECT_FALSE(diagnostics::is_capture("# enrolink capture v2"));
}

// Times past 2038 (beyond a 32-bit time_t) and past 2106 (beyond 32 unsigned
// bits of seconds): a capture line keeps them, the line's events print them.
TEST(Capture, TimesPast2038AreKeptAndPrinted) {
    // The same moment in three forms: whole seconds, the capture line's figure and the ISO time in
    // the JSON. The test adds 5 us to it, so the fraction has to survive as well.
    struct TimeCase {
        int64_t seconds;
        const char *line_time;
        const char *iso;
    };
    // 2147483648 is 2^31, the first second that a signed 32-bit count can't hold, and 4294967296
    // is 2^32, the first beyond an unsigned one. The third lies well past both.
    for (const TimeCase &c :
         {TimeCase{2147483648, "2147483648.000005", "2038-01-19T03:14:08.000005Z"},
          TimeCase{4294967296, "4294967296.000005", "2106-02-07T06:28:16.000005Z"},
          TimeCase{7258118400, "7258118400.000005", "2200-01-01T00:00:00.000005Z"}}) {
        // The seconds are 64-bit already, so the product is too; in 32 bits it would overflow long
        // before these dates.
        const int64_t time_us = c.seconds * 1000000 + 5;
        const diagnostics::CaptureRecord record{
            time_us, kHost, {0xEF, 0xAA, 0x11, 0x00, 0x00, 0x11}};
        const std::string line = diagnostics::capture_line(record);
        EXPECT_EQ(line, std::string(c.line_time) + " > ef aa 11 00 00 11\n");
        const std::optional<diagnostics::CaptureRecord> back =
            diagnostics::parse_capture_line(line.substr(0, line.size() - 1));
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(back->time_us, time_us);

        diagnostics::LineMonitor monitor;
        std::vector<diagnostics::LineEvent> events = monitor.bytes(time_us, kHost, record.bytes);
        // Whatever the monitor still holds comes out here, one millisecond later. The events are
        // put together, so the test doesn't depend on which of the two calls gave out the request.
        const std::vector<diagnostics::LineEvent> rest = monitor.finish(time_us + 1000);
        events.insert(events.end(), rest.begin(), rest.end());
        ASSERT_FALSE(events.empty());
        // The first event is the request itself. Those behind it, such as the request left without
        // an answer, have other times.
        const std::optional<JsonValue> json = parse_json(diagnostics::event_json(events.front()));
        ASSERT_TRUE(json);
        EXPECT_EQ(json->get("time")->text, c.iso);
    }
}

// Each line breaks the form in one place: a fraction that is absent, or has five or seven digits
// and not six, a direction sign that is absent or unknown, half a byte, digits that aren't hex,
// seconds with 13 digits or a minus sign. They must give no record at all, not one with a guessed
// time or with part of the bytes.
TEST(Capture, OtherLinesAreNoRecords) {
    for (const char *line :
         {"", "# a comment", "1766075040 > ef", "1766075040.12345 > ef", "1766075040.1234567 > ef",
          "1766075040.123456 ef", "1766075040.123456 = ef", "1766075040.123456 > ",
          "1766075040.123456 > e", "1766075040.123456 > zz", "1234567890123.000000 > ef",
          "-1.000000 > ef"}) {
        EXPECT_FALSE(diagnostics::parse_capture_line(line)) << line;
    }
}

// ---- The line monitor: times, answers and requests left unanswered ----

class LineMonitorTest : public ::testing::Test {
  protected:
    // The expected lines start with a time of day, which is printed in local time, so the zone has
    // to be fixed before an event is turned into text.
    void SetUp() override {
        // The 1 replaces a TZ that is already set. tzset then makes the C library read the
        // variable again.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // At `ms` after 16:24:00 (UTC, 2025-12-18).
    static int64_t at(double ms) { return kStart + static_cast<int64_t>(ms * 1000); }

    // The monitor has no clock here; the time comes in with each call. The tests therefore run
    // without waiting, and must give their times in rising order as a real line would.
    void host(double ms, const Bytes &bytes) { keep(monitor_.bytes(at(ms), kHost, bytes)); }
    void module(double ms, const Bytes &bytes) { keep(monitor_.bytes(at(ms), kModule, bytes)); }
    // Lets time pass without any bytes, which is how a budget that has run out or a line gone
    // quiet is noticed.
    void tick(double ms) { keep(monitor_.tick(at(ms))); }
    void finish(double ms) { keep(monitor_.finish(at(ms))); }

    // Turns events into text at once, in the order in which the monitor gives them out, so the
    // list also shows when a line came in relation to the others.
    void keep(const std::vector<diagnostics::LineEvent> &events) {
        for (const diagnostics::LineEvent &event : events) {
            lines_.push_back(diagnostics::event_text(event));
        }
    }

    // In microseconds: 1766075040 seconds is 16:24:00 on the day named above. The LL keeps the
    // product in 64 bits where long has just 32.
    static constexpr int64_t kStart = 1766075040LL * 1000000;
    // A new one for each test, as gtest makes the fixture anew, so the first line of a test shows
    // +0.000000 and no request is pending.
    diagnostics::LineMonitor monitor_;
    std::vector<std::string> lines_;
};

// Size 0, so the check byte is the command id itself, 0x11.
const Bytes kStatusRequest = {0xEF, 0xAA, 0x11, 0x00, 0x00, 0x11};

TEST_F(LineMonitorTest, AnAnswerIsTimedFromItsRequest) {
    host(0, kStatusRequest);
    // The status command's budget is 200 ms, counted from the request, and the deadline is what a
    // caller would wait for before the next tick.
    EXPECT_EQ(monitor_.next_deadline(), at(200));
    // The reply comes in two reads, at 1.5 and at 3 ms. The expected line has it at 1.5: a frame's
    // time, and with it the latency, is that of its first byte. A pair of iterators in braces
    // makes a Bytes of that range.
    module(1.5, {kStatusReply.begin(), kStatusReply.begin() + 4});
    module(3, {kStatusReply.begin() + 4, kStatusReply.end()});
    // With the request answered and no frame half read there is nothing left to wait for.
    EXPECT_EQ(monitor_.next_deadline(), std::nullopt);
    finish(10);
    EXPECT_EQ(lines_,
              (std::vector<std::string>{
                  "16:24:00.000000 +0.000000 host>   status request; check byte ok",
                  "16:24:00.001500 +0.001500 <module reply to status: error code 0x00, state "
                  "0x00; check byte ok; answered in 1.5 ms"}));
}

TEST_F(LineMonitorTest, NoAnswerWithinTheBudgetIsTold) {
    host(0, kStatusRequest);
    // One millisecond before the budget runs out nothing may be said, so the list still has just
    // the request.
    tick(199);
    EXPECT_TRUE(lines_.size() == 1);
    // The tick comes 50 ms late, but the line bears the time at which the budget ran out, 200 ms.
    tick(250);
    // A late reply is still matched with its request: 300.0 ms, with the remark that it's after
    // the budget. Its +0.300000 counts from the request, so the monitor's own line about the
    // missing answer doesn't serve as the previous event.
    module(300, kStatusReply);
    EXPECT_EQ(lines_,
              (std::vector<std::string>{
                  "16:24:00.000000 +0.000000 host>   status request; check byte ok",
                  "16:24:00.200000 +0.200000         no answer to status within 200 ms",
                  "16:24:00.300000 +0.300000 <module reply to status: error code 0x00, state "
                  "0x00; check byte ok; answered in 300.0 ms, after the 200 ms budget"}));
}

TEST_F(LineMonitorTest, AnAnswerCutShortEndsWhenTheLineGoesQuiet) {
    host(0, kStatusRequest);
    module(2, {0xEF, 0xAA, 0x00, 0x00});
    // The four bytes have moved the deadline from 200 to 202: it now counts 200 ms from the last
    // byte that came in.
    EXPECT_EQ(monitor_.next_deadline(), at(202));
    // A tick exactly on the deadline is enough to give the partial frame out. It counts as the
    // answer, with its first byte's time, so no line about a missing answer follows.
    tick(202);
    // 500 - 2 = 498 ms since the partial frame's time, not since the tick that gave it out. The
    // new request is answered in the ordinary way, so nothing of the old frame is left in the
    // monitor.
    host(500, kStatusRequest);
    module(501, kStatusReply);
    EXPECT_EQ(lines_,
              (std::vector<std::string>{
                  "16:24:00.000000 +0.000000 host>   status request; check byte ok",
                  "16:24:00.002000 +0.002000 <module incomplete frame: 4 bytes, the header cut "
                  "short: ef aa 00 00; answered in 2.0 ms",
                  "16:24:00.500000 +0.498000 host>   status request; check byte ok",
                  "16:24:00.501000 +0.001000 <module reply to status: error code 0x00, state 0x00; "
                  "check byte ok; answered in 1.0 ms"}));
}

TEST_F(LineMonitorTest, ANewRequestEndsAnAnswerCutShort) {
    host(0, kStatusRequest);
    module(2, {0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11});
    // At 100 ms the quiet time isn't over yet, but the request closes the open frame. The partial
    // answer therefore stands in front of the request, with its own time of 2 ms, and belongs to
    // the first request.
    host(100, kStatusRequest);
    EXPECT_EQ(lines_,
              (std::vector<std::string>{
                  "16:24:00.000000 +0.000000 host>   status request; check byte ok",
                  "16:24:00.002000 +0.002000 <module incomplete frame: 6 of 9 bytes (msgId 0x00, "
                  "size 3): ef aa 00 00 03 11; answered in 2.0 ms",
                  "16:24:00.100000 +0.098000 host>   status request; check byte ok"}));
}

TEST_F(LineMonitorTest, ANoticeAnswersAnEnrolment) {
    // 35 data bytes: one for attr, 32 for the user data and one for each of the two params.
    host(0, vmod::frame(protocol::kEnroll, Bytes(35, 0)));
    // The first whole frame from the module takes the latency, 5 ms, although it's a notice and
    // not the reply.
    module(5, {0xEF, 0xAA, 0x00 + 1, 0x00, 0x03, 0x01, 0x00, 0x01, 0x02});
    // Two stray bytes and the reply arrive in one read, so they share the time 9 ms and the second
    // shows +0.000000. The reply has no "answered in", because the notice has already answered the
    // request.
    module(9, joined({{0x00, 0x5A}, vmod::reply(protocol::kEnroll, 0, {0x00, 0x01})}));
    EXPECT_EQ(lines_,
              (std::vector<std::string>{
                  "16:24:00.000000 +0.000000 host>   enroll request: attr 0, user data \"\", "
                  "param1 0x00, param2 0x00; check byte ok",
                  "16:24:00.005000 +0.005000 <module notice: nid 0x01, state 0x0001; check "
                  "byte ok; answered in 5.0 ms",
                  "16:24:00.009000 +0.004000 <module 2 bytes skipped: 00 5a",
                  "16:24:00.009000 +0.000000 <module reply to enroll: error code 0x00, user "
                  "1; check byte ok"}));
}

TEST_F(LineMonitorTest, TheEndOfTheLineTellsWhatWaits) {
    // The unknown command leaves no line about a missing answer, neither after a minute nor when
    // the next request comes.
    host(0, vmod::frame(0x55, {}));
    tick(60000);  // an unknown command has no budget to run out
    host(60001, kStatusRequest);
    // A sync pair with nothing behind it. It's held back until the stream ends, and is then told
    // with the time at which it came.
    host(60002, {0xEF, 0xAA});
    // Only 49 ms have passed since the status request, well inside its budget, so the line says
    // "before the end" and not "within 200 ms". The cut-short frame comes first, as its time is
    // the earlier one.
    finish(60050);
    EXPECT_EQ(lines_,
              (std::vector<std::string>{
                  "16:24:00.000000 +0.000000 host>   request for unknown command 0x55; check "
                  "byte ok",
                  "16:25:00.001000 +60.001000 host>   status request; check byte ok",
                  "16:25:00.002000 +0.001000 host>   incomplete frame: 2 bytes, the header "
                  "cut short: ef aa",
                  "16:25:00.050000 +0.048000         no answer to status before the end"}));
}

}  // namespace
