#include "diagnostics/frame_decoder.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/bytes.h"
#include "common/hex.h"
#include "common/text.h"

namespace diagnostics {

namespace {

// FieldType by its own name: clang 14 takes no alias after using enum.
using enum protocol::FieldType;

// Bytes shown to people before " ...": whole frames are in the JSON.
constexpr size_t kShownBytes = 32;

constexpr FieldLayout kErrorCode = {"error_code", "error code", kCode};
constexpr FieldLayout kNotice[] = {{"nid", "nid", kCode}, {"state", "state", kCode16}};

using Json = DecodedFrame::Field::Json;

// Reads fields laid out by `layouts` from `data`, part of `frame`'s bytes;
// what is missing or left over is told as a field too.
class FieldReader {
  public:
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
        case kIdList:
            return need(1, layout) && id_list(layout);
        }
        return false;
    }

    void read_all(std::span<const FieldLayout> layouts) {
        for (const FieldLayout &layout : layouts) {
            if (!read(layout)) {
                return;
            }
        }
        rest();
    }

    // Whatever is left: "then 2 more bytes: 01 02".
    void rest() {
        const std::span<const uint8_t> left = data_.subspan(at_);
        if (left.empty()) {
            return;
        }
        const std::string unit = left.size() == 1 ? " byte: " : " bytes: ";
        const std::string count = std::to_string(left.size());
        add_hex("extra_hex", left,
                (at_ == 0 ? count + " data" + unit : "then " + count + " more" + unit) +
                    common::spaced_hex(left, kShownBytes));
        at_ = data_.size();
    }

    size_t left() const { return data_.size() - at_; }

  private:
    DecodedFrame::Field &add(std::string key, std::string text, Json json) {
        DecodedFrame::Field &field = out_->emplace_back();
        field.key = std::move(key);
        field.text = std::move(text);
        field.json = json;
        return field;
    }

    void add_string(std::string key, std::string value, std::string text) {
        add(std::move(key), std::move(text), Json::kString).string = std::move(value);
    }

    void add_hex(std::string key, std::span<const uint8_t> bytes, std::string text) {
        DecodedFrame::Field &field = add(std::move(key), std::move(text), Json::kHex);
        field.at = static_cast<size_t>(bytes.data() - base_);
        field.count = bytes.size();
    }

    bool need(size_t count, const FieldLayout &layout) {
        if (left() >= count) {
            return true;
        }
        add_string("missing", layout.key, std::string("ends before the ") + layout.label);
        rest();
        return false;
    }

    bool one(const FieldLayout &layout) {
        number(layout, data_[at_++], layout.type == kCode ? 2 : 0);
        return true;
    }

    bool two(const FieldLayout &layout) {
        const unsigned value = common::be16(data_, at_);
        at_ += 2;
        number(layout, value, layout.type == kCode16 ? 4 : 0);
        return true;
    }

    // "error code 0x05" (hex_digits 2) or "user id 7" (0).
    void number(const FieldLayout &layout, unsigned value, int hex_digits) {
        std::string text(layout.label);
        text += ' ';
        if (hex_digits != 0) {
            text += common::hex_number(value, hex_digits);
        } else {
            append_decimal(&text, value);
        }
        add(layout.key, std::move(text), Json::kNumber).number = value;
    }

    bool bytes(const FieldLayout &layout) {
        const std::span<const uint8_t> field = data_.subspan(at_, layout.width);
        at_ += layout.width;
        std::string text;
        const bool is_text = common::as_text(field, &text);
        if (is_text) {
            std::string shown = std::string(layout.label) + " \"" + text + "\"";
            add_string(layout.key, std::move(text), std::move(shown));
        }
        add_hex(std::string(layout.key) + "_hex", field,
                is_text ? "" : std::string(layout.label) + " hex " + common::hex(field));
        return true;
    }

    bool id_list(const FieldLayout &layout) {
        const size_t count = data_[at_++];
        const size_t present = std::min(count, left() / 2);
        // "3 users: 1, 2, 7"
        std::string shown = std::to_string(count) + (count == 1 ? " user" : " users");
        const size_t lead = shown.size();
        shown.resize(lead + 7 * present);  // ", 65535" at most per id
        char *text_at = shown.data() + lead;
        const size_t first = at_;
        for (size_t i = 0; i < present; ++i, at_ += 2) {
            *text_at++ = i == 0 ? ':' : ',';
            *text_at++ = ' ';
            text_at = write_decimal(text_at, common::be16(data_, at_));
        }
        shown.resize(static_cast<size_t>(text_at - shown.data()));
        add("count", count == 0 ? "no users" : std::move(shown), Json::kNumber).number =
            static_cast<unsigned>(count);
        DecodedFrame::Field &ids = add(layout.key, "", Json::kIds);
        ids.at = static_cast<size_t>(data_.data() + first - base_);
        ids.count = present;
        if (present < count) {
            add_string("missing", layout.key,
                       "ends after " + std::to_string(present) + " of the ids");
            rest();
            return false;
        }
        return true;
    }

    // The digits of a 16-bit value at `at`; the end of them.
    static char *write_decimal(char *at, unsigned value) {
        char digits[5];
        size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && count < sizeof digits);
        while (count != 0) {
            *at++ = digits[--count];
        }
        return at;
    }

    static void append_decimal(std::string *out, unsigned value) {
        char digits[12];
        const char *end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
        out->append(digits, static_cast<size_t>(end - digits));
    }

    std::span<const uint8_t> data_;
    const uint8_t *base_;
    std::vector<DecodedFrame::Field> *out_;
    size_t at_ = 0;
};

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
        DecodedFrame::Field &missing = frame->fields.emplace_back();
        missing.key = "missing";
        missing.text = "ends before the command id";
        missing.json = Json::kString;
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
    const auto id = [&] { return common::hex_number(static_cast<unsigned>(frame.command_id), 2); };
    switch (frame.kind) {
    case kRequest:
        if (frame.command != nullptr) {
            *out += frame.command->word;
            *out += " request";
        } else {
            *out += "request for unknown command " + id();
        }
        return;
    case kReply:
        if (frame.command != nullptr) {
            *out += "reply to ";
            *out += frame.command->word;
        } else {
            *out += frame.command_id >= 0 ? "reply to unknown command " + id() : "reply";
        }
        return;
    case kNotice:
        *out += "notice";
        return;
    case kUnknown:
        break;
    }
    *out += "frame with msgId " + common::hex_number(frame.msg_id, 2) +
            (frame.direction == Direction::kModule ? ", neither reply nor notice"
                                                   : ", not a known command");
}

void append_check_verdict(std::string *out, const DecodedFrame &frame) {
    if (frame.check_ok()) {
        *out += "check byte ok";
        return;
    }
    *out += "check byte " + common::hex_number(frame.check_byte, 2) + " should be " +
            common::hex_number(frame.expected_check, 2);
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

std::vector<Piece> FrameFinder::feed(std::span<const uint8_t> bytes) {
    if (start_ == pending_.size()) {
        pending_.clear();
        start_ = hunted_ = 0;
    } else if (start_ >= waiting_bytes()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(start_));
        hunted_ -= start_;
        start_ = 0;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::vector<Piece> out;
    cut(&out);
    return out;
}

size_t FrameFinder::find_sync(size_t from) const {
    const uint8_t *const data = pending_.data();
    const size_t size = pending_.size();
    for (size_t i = from; i + 1 < size;) {
        const void *first = std::memchr(data + i, kFrameSync1, size - 1 - i);
        if (first == nullptr) {
            break;
        }
        i = static_cast<size_t>(static_cast<const uint8_t *>(first) - data);
        if (data[i + 1] == kFrameSync2) {
            return i;
        }
        ++i;
    }
    return size;
}

void FrameFinder::take(size_t count, Piece::Kind kind, std::vector<Piece> *out) {
    const auto first = pending_.begin() + static_cast<long>(start_);
    out->push_back({kind, Bytes(first, first + static_cast<long>(count))});
    start_ += count;
    hunted_ = std::max(hunted_, start_);
}

void FrameFinder::cut(std::vector<Piece> *out) {
    for (;;) {
        const size_t sync = find_sync(std::max(hunted_, start_));
        if (sync == pending_.size()) {
            // Every pair up to the last byte was tried; that byte may yet
            // start one.
            hunted_ = std::max(start_, pending_.size() - (pending_.empty() ? 0 : 1));
            // A lone last 0xEF may be the first half of a sync pair.
            const size_t held = waiting_bytes() != 0 && pending_.back() == kFrameSync1 ? 1 : 0;
            if (waiting_bytes() - held >= kLongestSkippedRun) {
                take(waiting_bytes() - held, Piece::Kind::kSkipped, out);
            }
            return;
        }
        hunted_ = sync;
        if (sync > start_) {
            take(sync - start_, Piece::Kind::kSkipped, out);
        }
        if (waiting_bytes() < kFrameHeaderSize) {
            return;
        }
        const size_t size = common::be16(pending_, start_ + 3);
        if (size > kFrameMaxData) {
            take(kFrameHeaderSize, Piece::Kind::kOversize, out);
            continue;
        }
        if (waiting_bytes() < size + kFrameOverhead) {
            return;
        }
        take(size + kFrameOverhead, Piece::Kind::kFrame, out);
    }
}

std::vector<Piece> FrameFinder::finish() {
    std::vector<Piece> out;
    while (waiting_bytes() != 0) {
        if (find_sync(start_) != start_) {
            take(waiting_bytes(), Piece::Kind::kSkipped, &out);
            break;
        }
        // A frame cut short ends where the next sync pair starts: what
        // follows may hold whole frames.
        take(find_sync(start_ + 2) - start_, Piece::Kind::kIncomplete, &out);
        cut(&out);
    }
    pending_.clear();
    start_ = hunted_ = 0;
    return out;
}

std::span<const CommandLayout> command_layouts() { return protocol::kCommands; }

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

DecodedFrame decode_frame(const Piece &piece, Direction direction) {
    return decode_frame(Piece(piece), direction);
}

DecodedFrame decode_frame(Piece &&piece, Direction direction) {
    DecodedFrame frame;
    frame.piece = piece.kind;
    frame.direction = direction;
    frame.bytes = std::move(piece.bytes);
    const std::span<const uint8_t> bytes(frame.bytes);
    frame.has_header = piece.kind != Piece::Kind::kSkipped && bytes.size() >= kFrameHeaderSize;
    if (!frame.has_header) {
        return frame;
    }
    frame.msg_id = bytes[2];
    frame.size = common::be16(bytes, 3);
    if (piece.kind != Piece::Kind::kFrame) {
        return frame;
    }
    frame.check_byte = bytes.back();
    frame.fields.reserve(8);
    frame.expected_check = common::xor_of(bytes.subspan(2, frame.size + 3));
    frame.kind = kind_of(frame.msg_id, direction);
    const std::span<const uint8_t> data = bytes.subspan(kFrameHeaderSize, frame.size);
    switch (frame.kind) {
    case DecodedFrame::Kind::kRequest:
        read_request(&frame, data);
        break;
    case DecodedFrame::Kind::kReply:
        read_reply(&frame, data);
        break;
    case DecodedFrame::Kind::kNotice:
        FieldReader(&frame, data).read_all(kNotice);
        break;
    case DecodedFrame::Kind::kUnknown:
        FieldReader(&frame, data).rest();
        break;
    }
    return frame;
}

void append_frame_description(std::string *out, const DecodedFrame &frame,
                              const CommandLayout *pending) {
    const std::span<const uint8_t> bytes(frame.bytes);
    auto shown = [&] { return common::spaced_hex(bytes, kShownBytes); };
    switch (frame.piece) {
    case Piece::Kind::kSkipped:
        *out += describe_skipped(bytes);
        return;
    case Piece::Kind::kOversize:
        *out += "oversize frame: msgId " + common::hex_number(frame.msg_id, 2) + " announces " +
                std::to_string(frame.size) + " data bytes, more than " +
                std::to_string(kFrameMaxData) + ": " + shown();
        return;
    case Piece::Kind::kIncomplete:
        if (!frame.has_header) {
            *out += "incomplete frame: " + std::to_string(bytes.size()) +
                    " bytes, the header cut short: " + shown();
            return;
        }
        *out += "incomplete frame: " + std::to_string(bytes.size()) + " of " +
                std::to_string(frame.size + kFrameOverhead) + " bytes (msgId " +
                common::hex_number(frame.msg_id, 2) + ", size " + std::to_string(frame.size) +
                "): " + shown();
        return;
    case Piece::Kind::kFrame:
        break;
    }
    append_head(out, frame);
    bool first = true;
    for (const DecodedFrame::Field &field : frame.fields) {
        if (!field.text.empty()) {
            *out += first ? ": " : ", ";
            *out += field.text;
            first = false;
        }
    }
    *out += "; ";
    append_check_verdict(out, frame);
    append_context_note(out, frame, pending);
}

std::string describe_skipped(std::span<const uint8_t> bytes) {
    return std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes") +
           " skipped: " + common::spaced_hex(bytes, kShownBytes);
}

void append_field_json(std::string *out, const DecodedFrame &frame,
                       const DecodedFrame::Field &field) {
    const std::span<const uint8_t> bytes(frame.bytes);
    switch (field.json) {
    case Json::kNumber: {
        char digits[16];
        const char *end = std::to_chars(std::begin(digits), std::end(digits), field.number).ptr;
        out->append(digits, static_cast<size_t>(end - digits));
        return;
    }
    case Json::kString:
        common::append_json_string(out, field.string);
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

std::string field_json(const DecodedFrame &frame, const DecodedFrame::Field &field) {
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
    for (const DecodedFrame::Field &field : frame.fields) {
        append_field_json(object->value_of(field.key.c_str()), frame, field);
    }
    object->end_object();
}

}  // namespace diagnostics
