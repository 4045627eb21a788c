#include "diagnostics/frame_decoder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>

#include "common/bytes.h"
#include "common/hex.h"
#include "common/numbers.h"
#include "common/text.h"

namespace diagnostics {

namespace {

// FieldType by its own name: clang 14 takes no alias after using enum.
using enum protocol::FieldType;

// Bytes shown to people before " ...": whole frames are in the JSON.
constexpr size_t kShownBytes = 32;

// These two layouts stand apart from the command rows: the error code is read before a reply's own
// fields, and a notice is read the same way for any command, as one byte of nid and two bytes of
// state.
constexpr FieldLayout kErrorCode = {"error_code", "error code", kCode};
constexpr FieldLayout kNotice[] = {{"nid", "nid", kCode}, {"state", "state", kCode16}};

using Field = DecodedFrame::Field;
using Json = Field::Json;
using Words = Field::Words;

// The JSON key of a bytes field's hex digits, "user_data_hex": made once
// for every bytes field of the protocol's rows, where every layout read
// comes from.
struct HexKey {
    const char *key = nullptr;
    char text[48] = {};
    size_t size = 0;
};

constexpr size_t bytes_fields() {
    size_t count = 0;
    for (const CommandLayout &command : protocol::kCommands) {
        for (const std::span<const FieldLayout> layouts : {command.request, command.reply}) {
            for (const FieldLayout &layout : layouts) {
                count += layout.type == kBytes || layout.type == kUserData ? 1 : 0;
            }
        }
    }
    return count;
}

constexpr auto kHexKeys = [] {
    std::array<HexKey, bytes_fields()> keys{};
    size_t next = 0;
    for (const CommandLayout &command : protocol::kCommands) {
        for (const std::span<const FieldLayout> layouts : {command.request, command.reply}) {
            for (const FieldLayout &layout : layouts) {
                if (layout.type != kBytes && layout.type != kUserData) {
                    continue;
                }
                HexKey &key = keys[next++];
                key.key = layout.key;
                for (const char *c = layout.key; *c != '\0'; ++c) {
                    key.text[key.size++] = *c;
                }
                for (const char c : std::string_view("_hex")) {
                    key.text[key.size++] = c;
                }
            }
        }
    }
    return keys;
}();

std::string_view hex_key(const FieldLayout &layout) {
    for (const HexKey &key : kHexKeys) {
        if (key.key == layout.key || std::string_view(key.key) == layout.key) {
            return {key.text, key.size};
        }
    }
    return "bytes_hex";  // not a field of the protocol's rows: none is read
}

// Reads fields laid out by `layouts` from `data`, part of `frame`'s bytes;
// what is missing or left over is told as a field too.
class FieldReader {
  public:
    // `data` must lie inside frame->bytes, because offsets are measured from base_. The frame's
    // bytes must not be reallocated while the reader lives.
    FieldReader(DecodedFrame *frame, std::span<const uint8_t> data)
        : data_(data), base_(frame->bytes.data()), out_(&frame->fields) {}

    // False when the data ended before the field.
    bool read(const FieldLayout &layout) {
        switch (layout.type) {
        case kNumber:
        case kCode:
            return need(1, layout) && one(layout);
        case kCode16:
        case kUserId:
            return need(2, layout) && two(layout);
        case kBytes:
            return need(layout.width, layout) && bytes(layout);
        case kUserData:
            return need(layout.width, layout) && user_data(layout);
        case kIdList:
            return need(1, layout) && id_list(layout);
        }
        return false;
    }

    void read_all(std::span<const FieldLayout> layouts) {
        for (const FieldLayout &layout : layouts) {
            // No rest() is needed on this path: the read that failed has already shown what was
            // left.
            if (!read(layout)) {
                return;
            }
        }
        rest();
    }

    // Whatever is left: "then 2 more bytes: 01 02".
    void rest() {
        if (left() == 0) {
            return;
        }
        Field &field =
            add("extra_hex", Json::kHex, at_ == 0 ? Words::kDataBytes : Words::kMoreBytes);
        place(&field, at_, left());
        at_ = data_.size();
    }

    size_t left() const { return data_.size() - at_; }

  private:
    Field &add(std::string_view key, Json json, Words words, const char *label = "") {
        Field &field = out_->emplace_back();
        field.key = key;
        field.json = json;
        field.words = words;
        field.label = label;
        return field;
    }

    // The field's bytes: `count` of the data from `from`.
    void place(Field *field, size_t from, size_t count) const {
        field->at = static_cast<size_t>(data_.data() + from - base_);
        field->count = count;
    }

    bool need(size_t count, const FieldLayout &layout) {
        if (left() >= count) {
            return true;
        }
        add("missing", Json::kString, Words::kEndsBefore, layout.label).string = layout.key;
        rest();
        return false;
    }

    bool one(const FieldLayout &layout) {
        number(layout, data_[at_++], layout.type == kCode ? 2 : 0);
        return true;
    }

    bool two(const FieldLayout &layout) {
        // Two-byte values are big-endian: 00 07 is user id 7, shown in decimal, while a kCode16
        // value is shown with four hex digits.
        const unsigned value = common::be16(data_, at_);
        at_ += 2;
        number(layout, value, layout.type == kCode16 ? 4 : 0);
        return true;
    }

    // "error code 0x05" (hex_digits 2) or "user id 7" (0).
    void number(const FieldLayout &layout, unsigned value, int hex_digits) {
        Field &field = add(layout.key, Json::kNumber,
                           hex_digits != 0 ? Words::kCode : Words::kDecimal, layout.label);
        field.number = value;
        field.digits = hex_digits;
    }

    bool bytes(const FieldLayout &layout) {
        const std::optional<std::string_view> text =
            common::ascii_text(data_.subspan(at_, layout.width));
        if (text) {
            place(&add(layout.key, Json::kText, Words::kText, layout.label), at_, text->size());
        }
        place(&add(hex_key(layout), Json::kHex, text ? Words::kNone : Words::kHex, layout.label),
              at_, layout.width);
        at_ += layout.width;
        return true;
    }

    // As the tool shows a user's data: text by common::user_data_text,
    // escaped for people.
    bool user_data(const FieldLayout &layout) {
        const std::optional<std::string_view> text =
            common::user_data_text(data_.subspan(at_, layout.width));
        if (text) {
            place(&add(layout.key, Json::kText, Words::kEscapedText, layout.label), at_,
                  text->size());
        }
        place(&add(hex_key(layout), Json::kHex, text ? Words::kNone : Words::kHex, layout.label),
              at_, layout.width);
        at_ += layout.width;
        return true;
    }

    bool id_list(const FieldLayout &layout) {
        const size_t count = data_[at_++];
        const size_t present = std::min(count, left() / 2);
        Field &counted = add("count", Json::kNumber, Words::kUsers);
        counted.number = static_cast<unsigned>(count);
        place(&counted, at_, present);
        place(&add(layout.key, Json::kIds, Words::kNone), at_, present);
        at_ += 2 * present;
        if (present < count) {
            add("missing", Json::kString, Words::kEndsAfterIds).string = layout.key;
            out_->back().number = static_cast<unsigned>(present);
            rest();
            return false;
        }
        return true;
    }

    std::span<const uint8_t> data_;
    const uint8_t *base_;
    std::vector<Field> *out_;
    size_t at_ = 0;
};

// The order of the tests decides. Anything from the host is a request, even with msgId 0 or 1;
// from the module or an unknown direction those two mean reply and notice. Other ids from the
// module stay unknown, even when they match a command.
DecodedFrame::Kind kind_of(uint8_t msg_id, Direction direction) {
    using enum DecodedFrame::Kind;
    if (direction == Direction::kHost) {
        return kRequest;
    }
    if (msg_id == 0) {
        return kReply;
    }
    if (msg_id == 1) {
        return kNotice;
    }
    // From an unknown direction, a known command id says "request".
    return direction == Direction::kUnknown && layout_for_id(msg_id) != nullptr ? kRequest
                                                                                : kUnknown;
}

void read_request(DecodedFrame *frame, std::span<const uint8_t> data) {
    // The id is kept even when the table has no row for it, so that the output can still name the
    // unknown command.
    frame->command_id = frame->msg_id;
    frame->command = layout_for_id(frame->msg_id);
    FieldReader reader(frame, data);
    if (frame->command != nullptr) {
        reader.read_all(frame->command->request);
    } else {
        reader.rest();
    }
}

void read_reply(DecodedFrame *frame, std::span<const uint8_t> data) {
    if (data.empty()) {
        Field &missing = frame->fields.emplace_back();
        missing.key = "missing";
        missing.json = Json::kString;
        missing.words = Words::kEndsBefore;
        missing.label = "command id";
        missing.string = "command_id";
        return;
    }
    frame->command_id = data[0];
    frame->command = layout_for_id(data[0]);
    FieldReader fields(frame, data.subspan(1));
    if (!fields.read(kErrorCode)) {
        return;
    }
    // A refusal carries no result; whatever follows it is shown as it is.
    if (frame->command != nullptr && data[1] == 0) {
        fields.read_all(frame->command->reply);
    } else {
        fields.rest();
    }
}

void append_head(std::string *out, const DecodedFrame &frame) {
    using enum DecodedFrame::Kind;
    const auto id = [&] {
        common::append_hex_number(out, static_cast<unsigned>(frame.command_id), 2);
    };
    switch (frame.kind) {
    case kRequest:
        if (frame.command != nullptr) {
            out->append(frame.command->word).append(" request");
        } else {
            out->append("request for unknown command ");
            id();
        }
        return;
    case kReply:
        if (frame.command != nullptr) {
            out->append("reply to ").append(frame.command->word);
        } else if (frame.command_id >= 0) {
            out->append("reply to unknown command ");
            id();
        } else {
            out->append("reply");
        }
        return;
    case kNotice:
        out->append("notice");
        return;
    case kUnknown:
        break;
    }
    out->append("frame with msgId ");
    common::append_hex_number(out, frame.msg_id, 2);
    out->append(frame.direction == Direction::kModule ? ", neither reply nor notice"
                                                      : ", not a known command");
}

void append_check_verdict(std::string *out, const DecodedFrame &frame) {
    if (frame.check_ok()) {
        out->append("check byte ok");
        return;
    }
    out->append("check byte ");
    common::append_hex_number(out, frame.check_byte, 2);
    out->append(" should be ");
    common::append_hex_number(out, frame.expected_check, 2);
}

// "3 users: 1, 2, 7", or "no users".
void append_users(std::string *out, std::span<const uint8_t> bytes, const Field &field) {
    if (field.number == 0) {
        out->append("no users");
        return;
    }
    common::append_decimal(out, field.number);
    out->append(field.number == 1 ? " user" : " users");
    const size_t lead = out->size();
    out->resize(lead + 7 * field.count);  // ", 65535" at most per id
    char *text_at = out->data() + lead;
    for (size_t i = 0; i < field.count; ++i) {
        *text_at++ = i == 0 ? ':' : ',';
        *text_at++ = ' ';
        text_at = std::to_chars(text_at, text_at + 5, common::be16(bytes, field.at + 2 * i)).ptr;
    }
    out->resize(static_cast<size_t>(text_at - out->data()));
}

// "2 data bytes: 01 02" or "then 2 more bytes: 01 02".
void append_left_over(std::string *out, std::span<const uint8_t> bytes, const Field &field) {
    if (field.words == Words::kMoreBytes) {
        out->append("then ");
    }
    common::append_decimal(out, field.count);
    out->append(field.words == Words::kDataBytes ? " data" : " more");
    out->append(field.count == 1 ? " byte: " : " bytes: ");
    common::append_spaced_hex(out, bytes.subspan(field.at, field.count), kShownBytes);
}

// What the frame is, set against the request it should answer.
void append_context_note(std::string *out, const DecodedFrame &frame,
                         const CommandLayout *pending) {
    if (pending == nullptr || frame.direction == Direction::kHost) {
        return;
    }
    if (frame.kind == DecodedFrame::Kind::kReply && frame.command != pending) {
        *out += "; not an answer to ";
        *out += pending->word;
    } else if (frame.kind == DecodedFrame::Kind::kNotice && !pending->accepts_notice) {
        *out += "; ";
        *out += pending->word;
        *out += " takes no notice";
    }
}

// The names in JSON: a switch each, so that -Wswitch names a kind left out.
const char *piece_name(Piece::Kind kind) {
    switch (kind) {
    case Piece::Kind::kFrame:
        return "whole";
    case Piece::Kind::kIncomplete:
        return "incomplete";
    case Piece::Kind::kOversize:
        return "oversize";
    case Piece::Kind::kSkipped:
        return "skipped";
    }
    return "";
}

const char *kind_name(DecodedFrame::Kind kind) {
    switch (kind) {
    case DecodedFrame::Kind::kRequest:
        return "request";
    case DecodedFrame::Kind::kReply:
        return "reply";
    case DecodedFrame::Kind::kNotice:
        return "notice";
    case DecodedFrame::Kind::kUnknown:
        return "unknown";
    }
    return "";
}

}  // namespace

const char *direction_arrow(Direction direction) {
    switch (direction) {
    case Direction::kHost:
        return "host>";
    case Direction::kModule:
        return "<module";
    case Direction::kUnknown:
        break;
    }
    return "";
}

const char *direction_name(Direction direction) {
    switch (direction) {
    case Direction::kHost:
        return "host";
    case Direction::kModule:
        return "module";
    case Direction::kUnknown:
        break;
    }
    return "";
}

void FrameFinder::add(std::span<const uint8_t> bytes) {
    if (start_ == pending_.size()) {
        pending_.clear();
        start_ = hunted_ = 0;
    } else if (start_ >= waiting_bytes()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(start_));
        hunted_ -= start_;
        start_ = 0;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void FrameFinder::end() { ending_ = true; }

std::vector<Piece> FrameFinder::copied_out() {
    std::vector<Piece> out;
    PieceView piece;
    while (next(&piece)) {
        out.push_back({piece.kind, Bytes(piece.bytes.begin(), piece.bytes.end())});
    }
    return out;
}

std::vector<Piece> FrameFinder::feed(std::span<const uint8_t> bytes) {
    add(bytes);
    return copied_out();
}

std::vector<Piece> FrameFinder::finish() {
    end();
    return copied_out();
}

// Returns pending_.size() when there is no pair, which callers compare against.
size_t FrameFinder::find_sync(size_t from) const {
    const uint8_t *const data = pending_.data();
    const size_t size = pending_.size();
    for (size_t i = from; i + 1 < size;) {
        // The last byte is left out of the search, so that data[i + 1] is always in range.
        const void *first = std::memchr(data + i, kFrameSync1, size - 1 - i);
        if (first == nullptr) {
            break;
        }
        i = static_cast<size_t>(static_cast<const uint8_t *>(first) - data);
        if (data[i + 1] == kFrameSync2) {
            return i;
        }
        // Steps one byte only, because the byte after a false start may itself begin the pair: in
        // ef ef aa the pair is found at 1.
        ++i;
    }
    return size;
}

void FrameFinder::take(size_t count, Piece::Kind kind, PieceView *piece) {
    piece->kind = kind;
    piece->bytes = std::span<const uint8_t>(pending_.data() + start_, count);
    start_ += count;
    hunted_ = std::max(hunted_, start_);
}

bool FrameFinder::cut(PieceView *piece) {
    const size_t sync = find_sync(std::max(hunted_, start_));
    if (sync == pending_.size()) {
        // Every pair up to the last byte was tried; that byte may yet
        // start one.
        hunted_ = std::max(start_, pending_.size() - (pending_.empty() ? 0 : 1));
        // A lone last 0xEF may be the first half of a sync pair.
        const size_t held = waiting_bytes() != 0 && pending_.back() == kFrameSync1 ? 1 : 0;
        if (waiting_bytes() - held >= kLongestSkippedRun) {
            take(waiting_bytes() - held, Piece::Kind::kSkipped, piece);
            return true;
        }
        return false;
    }
    hunted_ = sync;
    if (sync > start_) {
        take(sync - start_, Piece::Kind::kSkipped, piece);
        return true;
    }
    if (waiting_bytes() < kFrameHeaderSize) {
        return false;
    }
    const size_t size = common::be16(pending_, start_ + 3);
    if (size > kFrameMaxData) {
        take(kFrameHeaderSize, Piece::Kind::kOversize, piece);
        return true;
    }
    if (waiting_bytes() < size + kFrameOverhead) {
        return false;
    }
    take(size + kFrameOverhead, Piece::Kind::kFrame, piece);
    return true;
}

bool FrameFinder::next(PieceView *piece) {
    if (cut(piece)) {
        return true;
    }
    if (!ending_) {
        return false;
    }
    if (waiting_bytes() == 0) {
        pending_.clear();
        start_ = hunted_ = 0;
        ending_ = false;
        return false;
    }
    if (find_sync(start_) != start_) {
        take(waiting_bytes(), Piece::Kind::kSkipped, piece);
        return true;
    }
    // A frame cut short ends where the next sync pair starts: what
    // follows may hold whole frames.
    take(find_sync(start_ + 2) - start_, Piece::Kind::kIncomplete, piece);
    return true;
}

std::span<const CommandLayout> command_layouts() { return protocol::kCommands; }

// The pointer leads into the protocol table itself, so callers do not own it and may compare it
// with other rows found here.
const CommandLayout *layout_for_id(uint8_t id) {
    for (const CommandLayout &layout : protocol::kCommands) {
        if (layout.id == id) {
            return &layout;
        }
    }
    return nullptr;
}

const CommandLayout *layout_for_function(const std::string &function) {
    for (const CommandLayout &layout : protocol::kCommands) {
        if (function == layout.function) {
            return &layout;
        }
    }
    return nullptr;
}

namespace {

// Reads the frame whose piece, direction and bytes are set.
void read_frame(DecodedFrame *frame) {
    const std::span<const uint8_t> bytes(frame->bytes);
    frame->has_header = frame->piece != Piece::Kind::kSkipped && bytes.size() >= kFrameHeaderSize;
    if (!frame->has_header) {
        return;
    }
    frame->msg_id = bytes[2];
    frame->size = common::be16(bytes, 3);
    if (frame->piece != Piece::Kind::kFrame) {
        return;
    }
    frame->check_byte = bytes.back();
    frame->expected_check = common::xor_of(bytes.subspan(2, frame->size + 3));
    frame->kind = kind_of(frame->msg_id, frame->direction);
    const std::span<const uint8_t> data = bytes.subspan(kFrameHeaderSize, frame->size);
    switch (frame->kind) {
    case DecodedFrame::Kind::kRequest:
        read_request(frame, data);
        break;
    case DecodedFrame::Kind::kReply:
        read_reply(frame, data);
        break;
    case DecodedFrame::Kind::kNotice:
        FieldReader(frame, data).read_all(kNotice);
        break;
    case DecodedFrame::Kind::kUnknown:
        FieldReader(frame, data).rest();
        break;
    }
}

}  // namespace

// Copies the piece and hands the copy to the overload below, so the caller's bytes stay intact.
DecodedFrame decode_frame(const Piece &piece, Direction direction) {
    return decode_frame(Piece(piece), direction);
}

DecodedFrame decode_frame(Piece &&piece, Direction direction) {
    DecodedFrame frame;
    frame.piece = piece.kind;
    frame.direction = direction;
    frame.bytes = std::move(piece.bytes);
    frame.fields.reserve(8);
    read_frame(&frame);
    return frame;
}

void decode_into(PieceView piece, Direction direction, DecodedFrame *frame) {
    frame->piece = piece.kind;
    frame->direction = direction;
    frame->bytes.assign(piece.bytes.begin(), piece.bytes.end());
    frame->has_header = false;
    frame->msg_id = 0;
    frame->size = 0;
    frame->check_byte = 0;
    frame->expected_check = 0;
    frame->kind = DecodedFrame::Kind::kUnknown;
    frame->command = nullptr;
    frame->command_id = -1;
    frame->fields.clear();
    read_frame(frame);
}

void append_field_text(std::string *out, const DecodedFrame &frame, const Field &field) {
    const std::span<const uint8_t> bytes(frame.bytes);
    switch (field.words) {
    case Words::kNone:
        return;
    case Words::kDecimal:
        out->append(field.label).append(1, ' ');
        common::append_decimal(out, field.number);
        return;
    case Words::kCode:
        out->append(field.label).append(1, ' ');
        common::append_hex_number(out, field.number, field.digits);
        return;
    case Words::kText:
    case Words::kEscapedText: {
        const std::string_view text(reinterpret_cast<const char *>(bytes.data() + field.at),
                                    field.count);
        out->append(field.label).append(" \"");
        if (field.words == Words::kEscapedText) {
            common::append_escaped(out, text);
        } else {
            out->append(text);
        }
        out->append(1, '"');
        return;
    }
    case Words::kHex:
        out->append(field.label).append(" hex ");
        common::append_hex(out, bytes.subspan(field.at, field.count));
        return;
    case Words::kUsers:
        append_users(out, bytes, field);
        return;
    case Words::kDataBytes:
    case Words::kMoreBytes:
        append_left_over(out, bytes, field);
        return;
    case Words::kEndsBefore:
        out->append("ends before the ").append(field.label);
        return;
    case Words::kEndsAfterIds:
        out->append("ends after ");
        common::append_decimal(out, field.number);
        out->append(" of the ids");
        return;
    }
}

namespace {

void describe(std::string *out, const DecodedFrame &frame, const CommandLayout *pending) {
    const std::span<const uint8_t> bytes(frame.bytes);
    const auto shown = [&] { common::append_spaced_hex(out, bytes, kShownBytes); };
    switch (frame.piece) {
    case Piece::Kind::kSkipped:
        append_skipped(out, bytes);
        return;
    case Piece::Kind::kOversize:
        out->append("oversize frame: msgId ");
        common::append_hex_number(out, frame.msg_id, 2);
        out->append(" announces ");
        common::append_decimal(out, frame.size);
        out->append(" data bytes, more than ");
        common::append_decimal(out, kFrameMaxData);
        out->append(": ");
        shown();
        return;
    case Piece::Kind::kIncomplete:
        out->append("incomplete frame: ");
        common::append_decimal(out, bytes.size());
        if (!frame.has_header) {
            out->append(" bytes, the header cut short: ");
            shown();
            return;
        }
        out->append(" of ");
        common::append_decimal(out, frame.size + kFrameOverhead);
        out->append(" bytes (msgId ");
        common::append_hex_number(out, frame.msg_id, 2);
        out->append(", size ");
        common::append_decimal(out, frame.size);
        out->append("): ");
        shown();
        return;
    case Piece::Kind::kFrame:
        break;
    }
    append_head(out, frame);
    bool first = true;
    for (const Field &field : frame.fields) {
        if (field.shown()) {
            out->append(first ? ": " : ", ");
            append_field_text(out, frame, field);
            first = false;
        }
    }
    out->append("; ");
    append_check_verdict(out, frame);
    append_context_note(out, frame, pending);
}

// The words of recent whole frames, by their bytes: a line carries the
// same few exchanges over and over (status polling above all), and a
// frame's words follow from nothing but its bytes, its direction and the
// request it answers.
class KeptWords {
  public:
    static constexpr size_t kLongest = 64;  // longer frames are told afresh

    // The words kept for the frame; nullptr when there are none.
    const std::string *find(const DecodedFrame &frame, const CommandLayout *pending) const {
        const Entry &entry = entries_[slot(frame)];
        if (!entry.used || entry.direction != frame.direction || entry.pending != pending ||
            entry.size != frame.bytes.size() ||
            std::memcmp(entry.bytes.data(), frame.bytes.data(), entry.size) != 0) {
            return nullptr;
        }
        return &entry.text;
    }

    void keep(const DecodedFrame &frame, const CommandLayout *pending, std::string_view text) {
        Entry &entry = entries_[slot(frame)];
        entry.used = true;
        entry.direction = frame.direction;
        entry.pending = pending;
        entry.size = frame.bytes.size();
        std::memcpy(entry.bytes.data(), frame.bytes.data(), entry.size);
        entry.text.assign(text);
    }

    static bool keeps(const DecodedFrame &frame) {
        return frame.piece == Piece::Kind::kFrame && frame.bytes.size() <= kLongest;
    }

  private:
    struct Entry {
        bool used = false;
        Direction direction = Direction::kUnknown;
        const CommandLayout *pending = nullptr;
        size_t size = 0;
        std::array<uint8_t, kLongest> bytes{};
        std::string text;
    };

    // A request and its answer mostly fall in different slots: their
    // msgId, check byte and length differ.
    static size_t slot(const DecodedFrame &frame) {
        return (frame.bytes[2] ^ frame.bytes.back() ^ (frame.bytes.size() * 7)) % kSlots;
    }

    static constexpr size_t kSlots = 8;
    std::array<Entry, kSlots> entries_;
};

}  // namespace

void append_frame_description(std::string *out, const DecodedFrame &frame,
                              const CommandLayout *pending) {
    if (!KeptWords::keeps(frame)) {
        describe(out, frame, pending);
        return;
    }
    thread_local KeptWords kept;
    if (const std::string *words = kept.find(frame, pending)) {
        out->append(*words);
        return;
    }
    const size_t start = out->size();
    describe(out, frame, pending);
    kept.keep(frame, pending, std::string_view(*out).substr(start));
}

void append_skipped(std::string *out, std::span<const uint8_t> bytes) {
    common::append_decimal(out, bytes.size());
    out->append(bytes.size() == 1 ? " byte skipped: " : " bytes skipped: ");
    common::append_spaced_hex(out, bytes, kShownBytes);
}

std::string describe_skipped(std::span<const uint8_t> bytes) {
    std::string out;
    append_skipped(&out, bytes);
    return out;
}

void append_field_json(std::string *out, const DecodedFrame &frame, const Field &field) {
    const std::span<const uint8_t> bytes(frame.bytes);
    switch (field.json) {
    case Json::kNumber:
        common::append_decimal(out, field.number);
        return;
    case Json::kString:
        common::append_json_string(out, field.string);
        return;
    case Json::kText:
        common::append_json_string(
            out,
            std::string_view(reinterpret_cast<const char *>(bytes.data() + field.at), field.count));
        return;
    case Json::kHex:
        *out += '"';
        common::append_hex(out, bytes.subspan(field.at, field.count));
        *out += '"';
        return;
    case Json::kIds: {
        *out += '[';
        for (size_t i = 0; i < field.count; ++i) {
            char digits[8];
            digits[0] = ',';
            const char *end =
                std::to_chars(digits + 1, std::end(digits), common::be16(bytes, field.at + 2 * i))
                    .ptr;
            const char *from = i == 0 ? digits + 1 : digits;
            out->append(from, static_cast<size_t>(end - from));
        }
        *out += ']';
        return;
    }
    }
    *out += "null";
}

std::string field_json(const DecodedFrame &frame, const Field &field) {
    std::string out;
    append_field_json(&out, frame, field);
    return out;
}

void add_frame_json(const DecodedFrame &frame, common::JsonObject *object) {
    const bool whole = frame.piece == Piece::Kind::kFrame;
    if (frame.direction == Direction::kUnknown) {
        object->null("direction");
    } else {
        object->text("direction", direction_name(frame.direction));
    }
    object->text("frame", piece_name(frame.piece))
        .hex("bytes", frame.bytes)
        .number("length", static_cast<long long>(frame.bytes.size()));
    // Every member is always there; null where the frame does not say.
    if (frame.has_header) {
        object->number("msg_id", frame.msg_id).number("size", static_cast<long long>(frame.size));
    } else {
        object->null("msg_id").null("size");
    }
    if (whole) {
        object->boolean("check_ok", frame.check_ok())
            .number("check_byte", frame.check_byte)
            .number("expected_check", frame.expected_check)
            .text("kind", kind_name(frame.kind));
    } else {
        object->null("check_ok").null("check_byte").null("expected_check").null("kind");
    }
    if (frame.command != nullptr) {
        object->text("command", frame.command->word);
    } else {
        object->null("command");
    }
    if (frame.command_id >= 0) {
        object->number("command_id", frame.command_id);
    } else {
        object->null("command_id");
    }
    if (!whole) {
        object->null("fields");
        return;
    }
    object->begin_object("fields");
    for (const Field &field : frame.fields) {
        append_field_json(object->value_of(field.key), frame, field);
    }
    object->end_object();
}

}  // namespace diagnostics
