#include "diagnostics/frame_decoder.h"

#include <algorithm>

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

size_t find_sync(const Bytes &bytes, size_t from) {
    for (size_t i = from; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == kFrameSync1 && bytes[i + 1] == kFrameSync2) {
            return i;
        }
    }
    return bytes.size();
}

// Moves the first `count` bytes of `from` into a piece of `out`.
void take(Bytes *from, size_t count, Piece::Kind kind, std::vector<Piece> *out) {
    out->push_back({kind, Bytes(from->begin(), from->begin() + static_cast<long>(count))});
    from->erase(from->begin(), from->begin() + static_cast<long>(count));
}

// Reads fields laid out by `layouts` from `data`; what is missing or left
// over is told as a field too.
class FieldReader {
  public:
    FieldReader(std::span<const uint8_t> data, std::vector<DecodedFrame::Field> *out)
        : data_(data), out_(out) {}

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
        add("extra_hex", common::json_string(common::hex(left)),
            (at_ == 0 ? count + " data" + unit : "then " + count + " more" + unit) +
                common::spaced_hex(left, kShownBytes));
        at_ = data_.size();
    }

    size_t left() const { return data_.size() - at_; }

  private:
    void add(const std::string &key, const std::string &json, const std::string &text) {
        out_->push_back({key, json, text});
    }

    bool need(size_t count, const FieldLayout &layout) {
        if (left() >= count) {
            return true;
        }
        add("missing", common::json_string(layout.key),
            std::string("ends before the ") + layout.label);
        rest();
        return false;
    }

    bool one(const FieldLayout &layout) {
        const unsigned value = data_[at_++];
        add(layout.key, std::to_string(value),
            std::string(layout.label) + " " +
                (layout.type == kCode ? common::hex_number(value, 2) : std::to_string(value)));
        return true;
    }

    bool two(const FieldLayout &layout) {
        const unsigned value = common::be16(data_, at_);
        at_ += 2;
        add(layout.key, std::to_string(value),
            std::string(layout.label) + " " +
                (layout.type == kCode16 ? common::hex_number(value, 4) : std::to_string(value)));
        return true;
    }

    bool bytes(const FieldLayout &layout) {
        const std::span<const uint8_t> field = data_.subspan(at_, layout.width);
        at_ += layout.width;
        std::string text;
        const bool is_text = common::as_text(field, &text);
        if (is_text) {
            add(layout.key, common::json_string(text),
                std::string(layout.label) + " \"" + text + "\"");
        }
        add(std::string(layout.key) + "_hex", common::json_string(common::hex(field)),
            is_text ? "" : std::string(layout.label) + " hex " + common::hex(field));
        return true;
    }

    bool id_list(const FieldLayout &layout) {
        const size_t count = data_[at_++];
        const size_t present = std::min(count, left() / 2);
        std::vector<long long> ids;
        std::string shown;
        for (size_t i = 0; i < present; ++i, at_ += 2) {
            ids.push_back(common::be16(data_, at_));
            shown += (i == 0 ? ": " : ", ") + std::to_string(ids.back());
        }
        add("count", std::to_string(count),
            count == 0 ? "no users"
                       : std::to_string(count) + (count == 1 ? " user" : " users") + shown);
        add(layout.key, common::json_numbers(ids), "");
        if (present < count) {
            add("missing", common::json_string(layout.key),
                "ends after " + std::to_string(present) + " of the ids");
            rest();
            return false;
        }
        return true;
    }

    std::span<const uint8_t> data_;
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
    FieldReader reader(data, &frame->fields);
    if (frame->command != nullptr) {
        reader.read_all(frame->command->request);
    } else {
        reader.rest();
    }
}

void read_reply(DecodedFrame *frame, std::span<const uint8_t> data) {
    if (data.empty()) {
        frame->fields.push_back(
            {"missing", common::json_string("command_id"), "ends before the command id"});
        return;
    }
    frame->command_id = data[0];
    frame->command = layout_for_id(data[0]);
    FieldReader fields(data.subspan(1), &frame->fields);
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

std::string head(const DecodedFrame &frame) {
    using enum DecodedFrame::Kind;
    const std::string id = common::hex_number(static_cast<unsigned>(frame.command_id), 2);
    switch (frame.kind) {
    case kRequest:
        return frame.command != nullptr ? std::string(frame.command->word) + " request"
                                        : "request for unknown command " + id;
    case kReply:
        if (frame.command != nullptr) {
            return std::string("reply to ") + frame.command->word;
        }
        return frame.command_id >= 0 ? "reply to unknown command " + id : "reply";
    case kNotice:
        return "notice";
    case kUnknown:
        break;
    }
    return "frame with msgId " + common::hex_number(frame.msg_id, 2) +
           (frame.direction == Direction::kModule ? ", neither reply nor notice"
                                                  : ", not a known command");
}

std::string check_verdict(const DecodedFrame &frame) {
    if (frame.check_ok()) {
        return "check byte ok";
    }
    return "check byte " + common::hex_number(frame.check_byte, 2) + " should be " +
           common::hex_number(frame.expected_check, 2);
}

// What the frame is, set against the request it should answer.
std::string context_note(const DecodedFrame &frame, const CommandLayout *pending) {
    if (pending == nullptr || frame.direction == Direction::kHost) {
        return "";
    }
    if (frame.kind == DecodedFrame::Kind::kReply && frame.command != pending) {
        return std::string("; not an answer to ") + pending->word;
    }
    if (frame.kind == DecodedFrame::Kind::kNotice && !pending->accepts_notice) {
        return std::string("; ") + pending->word + " takes no notice";
    }
    return "";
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
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::vector<Piece> out;
    cut(&out);
    return out;
}

void FrameFinder::cut(std::vector<Piece> *out) {
    for (;;) {
        const size_t sync = find_sync(pending_, 0);
        if (sync == pending_.size()) {
            // A lone last 0xEF may be the first half of a sync pair.
            const size_t held = !pending_.empty() && pending_.back() == kFrameSync1 ? 1 : 0;
            if (pending_.size() - held >= kLongestSkippedRun) {
                take(&pending_, pending_.size() - held, Piece::Kind::kSkipped, out);
            }
            return;
        }
        if (sync > 0) {
            take(&pending_, sync, Piece::Kind::kSkipped, out);
        }
        if (pending_.size() < kFrameHeaderSize) {
            return;
        }
        const size_t size = common::be16(pending_, 3);
        if (size > kFrameMaxData) {
            take(&pending_, kFrameHeaderSize, Piece::Kind::kOversize, out);
            continue;
        }
        if (pending_.size() < size + kFrameOverhead) {
            return;
        }
        take(&pending_, size + kFrameOverhead, Piece::Kind::kFrame, out);
    }
}

std::vector<Piece> FrameFinder::finish() {
    std::vector<Piece> out;
    while (!pending_.empty()) {
        if (find_sync(pending_, 0) != 0) {
            take(&pending_, pending_.size(), Piece::Kind::kSkipped, &out);
            break;
        }
        // A frame cut short ends where the next sync pair starts: what
        // follows may hold whole frames.
        take(&pending_, std::min(find_sync(pending_, 2), pending_.size()), Piece::Kind::kIncomplete,
             &out);
        cut(&out);
    }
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
    DecodedFrame frame;
    frame.piece = piece.kind;
    frame.direction = direction;
    frame.bytes = piece.bytes;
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
        FieldReader(data, &frame.fields).read_all(kNotice);
        break;
    case DecodedFrame::Kind::kUnknown:
        FieldReader(data, &frame.fields).rest();
        break;
    }
    return frame;
}

std::string describe_frame(const DecodedFrame &frame, const CommandLayout *pending) {
    const std::span<const uint8_t> bytes(frame.bytes);
    const std::string shown = common::spaced_hex(bytes, kShownBytes);
    switch (frame.piece) {
    case Piece::Kind::kSkipped:
        return describe_skipped(bytes);
    case Piece::Kind::kOversize:
        return "oversize frame: msgId " + common::hex_number(frame.msg_id, 2) + " announces " +
               std::to_string(frame.size) + " data bytes, more than " +
               std::to_string(kFrameMaxData) + ": " + shown;
    case Piece::Kind::kIncomplete:
        if (!frame.has_header) {
            return "incomplete frame: " + std::to_string(bytes.size()) +
                   " bytes, the header cut short: " + shown;
        }
        return "incomplete frame: " + std::to_string(bytes.size()) + " of " +
               std::to_string(frame.size + kFrameOverhead) + " bytes (msgId " +
               common::hex_number(frame.msg_id, 2) + ", size " + std::to_string(frame.size) +
               "): " + shown;
    case Piece::Kind::kFrame:
        break;
    }
    std::string fields;
    for (const DecodedFrame::Field &field : frame.fields) {
        if (!field.text.empty()) {
            fields += (fields.empty() ? ": " : ", ") + field.text;
        }
    }
    return head(frame) + fields + "; " + check_verdict(frame) + context_note(frame, pending);
}

std::string describe_skipped(std::span<const uint8_t> bytes) {
    return std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes") +
           " skipped: " + common::spaced_hex(bytes, kShownBytes);
}

void add_frame_json(const DecodedFrame &frame, common::JsonObject *object) {
    const bool whole = frame.piece == Piece::Kind::kFrame;
    if (frame.direction == Direction::kUnknown) {
        object->null("direction");
    } else {
        object->text("direction", direction_name(frame.direction));
    }
    object->text("frame", piece_name(frame.piece))
        .text("bytes", common::hex(frame.bytes))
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
    common::JsonObject fields;
    for (const DecodedFrame::Field &field : frame.fields) {
        fields.raw(field.key.c_str(), field.json);
    }
    object->raw("fields", whole ? fields.str() : "null");
}

}  // namespace diagnostics
