#include "cli/protocol_rows.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/numbers.h"
#include "common/text.h"
#include "common/usage.h"
#include "diagnostics/frame_decoder.h"

namespace cli {

namespace {

std::string operand_name(const protocol::Field &field) {
    if (field.type == protocol::FieldType::kUserId) {
        return "ID";
    }
    std::string name = field.key;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

void put_number(unsigned long long value, size_t size, std::vector<uint8_t> *request) {
    if (size == 2) {
        request->push_back(static_cast<uint8_t>(value >> 8));
    }
    request->push_back(static_cast<uint8_t>(value));
}

// The operand of `field` in the request's layout, checked.
void put_operand(const protocol::Field &field, const std::string &operand,
                 std::vector<uint8_t> *request) {
    const std::string name = operand_name(field);
    const size_t size = protocol::field_size(field);
    switch (field.type) {
    case protocol::FieldType::kNumber:
    case protocol::FieldType::kCode:
    case protocol::FieldType::kCode16:
    case protocol::FieldType::kUserId:
        put_number(common::parse_number(operand, 0, size == 1 ? 0xFF : 0xFFFF, name), size,
                   request);
        return;
    case protocol::FieldType::kBytes:
    case protocol::FieldType::kUserData:
    case protocol::FieldType::kIdList:  // a reply's only
        break;
    }
    if (operand.size() > field.width) {
        throw common::UsageError{name + " holds at most " + std::to_string(field.width) +
                                 " bytes, " + common::quoted(operand) + " has " +
                                 std::to_string(operand.size())};
    }
    request->insert(request->end(), operand.begin(), operand.end());
    request->resize(request->size() + field.width - operand.size(), 0);
}

// The reply frame the data came in, read by the frame decoder: its fields
// are told as decode and sniff tell them.
diagnostics::DecodedFrame decoded_reply(const protocol::Command &row,
                                        const std::vector<uint8_t> &reply) {
    const size_t size = reply.size() + 2;  // the command id and the error code first
    diagnostics::Bytes bytes(protocol::kHeaderSize + size + protocol::kCheckSize, 0);
    bytes[0] = protocol::kSync1;
    bytes[1] = protocol::kSync2;
    bytes[2] = protocol::kMsgReply;
    bytes[3] = static_cast<uint8_t>(size >> 8);
    bytes[4] = static_cast<uint8_t>(size);
    bytes[protocol::kHeaderSize] = row.id;
    std::copy(reply.begin(), reply.end(), bytes.begin() + protocol::kHeaderSize + 2);
    uint8_t check = 0;
    for (size_t i = 2; i + 1 < bytes.size(); ++i) {
        check ^= bytes[i];
    }
    bytes.back() = check;
    const diagnostics::Piece piece{.kind = diagnostics::Piece::Kind::kFrame,
                                   .bytes = std::move(bytes)};
    return diagnostics::decode_frame(piece, diagnostics::Direction::kModule);
}

// What was done, its {user} the request's first user id.
std::string done_words(const protocol::Command &row, const std::vector<uint8_t> &request) {
    std::string words = protocol::bus_entry(row.id).done;
    size_t at = 0;
    for (const protocol::Field &field : row.request) {
        const size_t place = words.find("{user}");
        if (field.type == protocol::FieldType::kUserId && place != std::string::npos &&
            at + 2 <= request.size()) {
            words.replace(place, 6, std::to_string(request[at] << 8 | request[at + 1]));
        }
        at += protocol::field_size(field);
    }
    return words;
}

}  // namespace

std::string operand_names(const protocol::Command &row) {
    std::string names;
    for (const protocol::Field &field : row.request) {
        if (!names.empty()) {
            names += ' ';
        }
        names += operand_name(field);
    }
    return names;
}

std::vector<uint8_t> request_from_operands(const protocol::Command &row,
                                           const std::vector<std::string> &operands) {
    std::vector<uint8_t> request;
    for (size_t i = 0; i < row.request.size() && i < operands.size(); ++i) {
        put_operand(row.request[i], operands[i], &request);
    }
    return request;
}

std::string reply_words(const protocol::Command &row, const std::vector<uint8_t> &request,
                        const std::vector<uint8_t> &reply, common::JsonObject *json) {
    const diagnostics::DecodedFrame frame = decoded_reply(row, reply);
    std::string words;
    for (const diagnostics::DecodedFrame::Field &field : frame.fields) {
        if (field.key == "error_code") {
            continue;
        }
        if (field.shown()) {
            words += words.empty() ? "" : ", ";
            diagnostics::append_field_text(&words, frame, field);
        }
        json->raw(std::string(field.key).c_str(), diagnostics::field_json(frame, field));
    }
    return words.empty() ? done_words(row, request) : words;
}

}  // namespace cli
