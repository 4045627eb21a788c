// Reads frames out of any byte stream for people: a capture, a trace, a live
// line. It hunts for the sync bytes and accounts for every byte, which the
// library's own receive must never do; it shares no code with it, so that a
// fault in one does not hide in the other.
#ifndef ENROLINK_DIAGNOSTICS_FRAME_DECODER_H
#define ENROLINK_DIAGNOSTICS_FRAME_DECODER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "protocol/facts.h"

namespace diagnostics {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFrameSync1 = protocol::kSync1;
constexpr uint8_t kFrameSync2 = protocol::kSync2;
constexpr size_t kFrameHeaderSize = protocol::kHeaderSize;  // sync pair, msgId, size high, size low
constexpr size_t kFrameMaxData =
    protocol::kMaxAnswerData;  // what the library's receive buffer holds
constexpr size_t kFrameOverhead = protocol::kFrameOverhead;  // header and check byte

// Which way the bytes went, when that is known.
enum class Direction { kUnknown, kHost, kModule };

// "host>", "<module", or "" when unknown.
const char *direction_arrow(Direction direction);
// "host", "module", or "" when unknown.
const char *direction_name(Direction direction);

// One part of a stream as the finder cut it. Every byte fed to the finder
// comes out in exactly one piece, in order.
struct Piece {
    enum class Kind {
        kFrame,       // sync pair to check byte, all size + 6 bytes
        kIncomplete,  // the start of a frame that ended early
        kOversize,    // a header announcing more than 1018 data bytes
        kSkipped,     // bytes before a sync pair that belong to no frame
    };
    Kind kind;
    Bytes bytes;
};

// A piece as the finder gives it out, its bytes still in the finder's room:
// they stay there until the finder is next fed or finished.
struct PieceView {
    Piece::Kind kind = Piece::Kind::kSkipped;
    std::span<const uint8_t> bytes;
};

// Cuts a stream into pieces as its bytes arrive.
class FrameFinder {
  public:
    // The next bytes of the stream; next() then gives the pieces they
    // complete. What may still become a frame (a header, part of a frame, a
    // lone first sync byte) waits for more.
    void add(std::span<const uint8_t> bytes);
    // The end of the stream, or of one answer: next() then gives what waits,
    // as an incomplete frame or as skipped bytes, and the finder is empty
    // once it has given all.
    void end();
    // The next piece, if one is complete (after end(), until none waits).
    bool next(PieceView *piece);

    // add() and end(), each with the pieces it completes, copied out.
    std::vector<Piece> feed(std::span<const uint8_t> bytes);
    std::vector<Piece> finish();
    // Bytes are waiting for more.
    bool waiting() const { return start_ < pending_.size(); }

  private:
    // A run of skipped bytes is given out once it is this long, so that a
    // line full of noise does not pile up.
    static constexpr size_t kLongestSkippedRun = 4096;

    // One step of cutting: the next piece, false when what waits needs more.
    bool cut(PieceView *piece);
    // The next `count` waiting bytes as a piece.
    void take(size_t count, Piece::Kind kind, PieceView *piece);
    // Where the first sync pair at or after `from` starts, or the end.
    size_t find_sync(size_t from) const;
    size_t waiting_bytes() const { return pending_.size() - start_; }
    std::vector<Piece> copied_out();

    // The bytes from start_ on wait; those before it were given out and
    // are dropped only once they are at least as many as those that wait,
    // so that no byte is moved more than about once.
    Bytes pending_;
    size_t start_ = 0;
    // No sync pair starts before this (from start_ on): the hunt goes on
    // from here when more bytes come.
    size_t hunted_ = 0;
    bool ending_ = false;
};

// How each command reads on the wire: the protocol's rows.
using FieldType = protocol::FieldType;
using FieldLayout = protocol::Field;
using CommandLayout = protocol::Command;

std::span<const CommandLayout> command_layouts();
// The row of a command id, or of the library function that sends it; nullptr
// when there is none.
const CommandLayout *layout_for_id(uint8_t id);
const CommandLayout *layout_for_function(const std::string &function);

// A frame read for people and for programs.
struct DecodedFrame {
    enum class Kind { kRequest, kReply, kNotice, kUnknown };

    // A field holds where its value is and how to tell it; its words and its
    // JSON are written only when asked for (append_field_text, field_json):
    // a decoder reads many thousands of frames a second, each told one way.
    struct Field {
        // How the JSON value is made.
        enum class Json {
            kNumber,  // `number`
            kString,  // `string`, as a JSON string
            kText,    // `count` bytes of the frame from `at`, as a JSON string
            kHex,     // `count` bytes of the frame from `at`, as a string of hex digits
            kIds,     // `count` ids of two bytes from `at`, as an array of numbers
        };
        // How its words for people are made ("LABEL" is `label`).
        enum class Words {
            kNone,          // none: for programs only
            kDecimal,       // "LABEL 7": `number`
            kCode,          // "LABEL 0x05": `number` in `digits` hex digits
            kText,          // "LABEL \"fw 2.1\"": the bytes from `at` (printable ASCII)
            kEscapedText,   // "LABEL \"José\"": the bytes from `at` (UTF-8), escaped
            kHex,           // "LABEL hex 0001": the bytes from `at`
            kUsers,         // "3 users: 1, 7" or "no users": `number` users, the ids from `at`
            kDataBytes,     // "2 data bytes: 01 02": the bytes from `at`
            kMoreBytes,     // "then 2 more bytes: 01 02"
            kEndsBefore,    // "ends before the LABEL"
            kEndsAfterIds,  // "ends after 1 of the ids": `number` ids
        };

        std::string_view key;  // JSON key
        Json json = Json::kNumber;
        Words words = Words::kNone;
        const char *label = "";
        unsigned number = 0;
        int digits = 0;
        std::string_view string;  // kString: a name of the program's own
        size_t at = 0;            // in the frame's bytes
        size_t count = 0;

        bool shown() const { return words != Words::kNone; }
    };

    Piece::Kind piece = Piece::Kind::kFrame;
    Direction direction = Direction::kUnknown;
    Bytes bytes;
    bool has_header = false;  // msgId and size arrived
    uint8_t msg_id = 0;
    size_t size = 0;  // as announced
    // A whole frame's check byte, and the XOR of the bytes it covers.
    uint8_t check_byte = 0;
    uint8_t expected_check = 0;
    Kind kind = Kind::kUnknown;
    // The command it asks for or answers, and that command's id (also when
    // there is no such command).
    const CommandLayout *command = nullptr;
    int command_id = -1;
    std::vector<Field> fields;

    bool check_ok() const { return piece == Piece::Kind::kFrame && check_byte == expected_check; }
};

// A frame piece read as a request, reply or notice; direction tells which a
// frame can be. Skipped pieces are not frames: see describe_skipped().
DecodedFrame decode_frame(const Piece &piece, Direction direction);
// The same, taking the piece's bytes over.
DecodedFrame decode_frame(Piece &&piece, Direction direction);
// The same into `frame`, whose room (bytes, fields) is reused.
void decode_into(PieceView piece, Direction direction, DecodedFrame *frame);

// Adds to `out` one line for people, without the direction: "reply to status: error code
// 0x00, state 0x00; check byte ok". `pending` is the request that the frame
// answers, when known: an answer to another command, or a notice that
// command does not take, says so.
void append_frame_description(std::string *out, const DecodedFrame &frame,
                              const CommandLayout *pending);
// "3 bytes skipped: 00 5a c3".
std::string describe_skipped(std::span<const uint8_t> bytes);
void append_skipped(std::string *out, std::span<const uint8_t> bytes);
// A field's words for people ("error code 0x00"), added to the end of `out`;
// nothing for a field that is not shown.
void append_field_text(std::string *out, const DecodedFrame &frame,
                       const DecodedFrame::Field &field);

// A field's JSON value.
std::string field_json(const DecodedFrame &frame, const DecodedFrame::Field &field);
// The same, added to the end of `out`.
void append_field_json(std::string *out, const DecodedFrame &frame,
                       const DecodedFrame::Field &field);

// The frame's members for a JSON object (after "type"; see docs/traces.md).
void add_frame_json(const DecodedFrame &frame, common::JsonObject *object);

}  // namespace diagnostics

#endif
