#include "module_api.h"

#include <cstring>

#include "session.h"

using namespace enrolink;
using namespace enrolink::core;

static_assert(sizeof(module_enroll_data) == 35, "enrolment record must be 35 bytes");
static_assert(sizeof(module_user_info) == 35, "user record must be 35 bytes");

namespace {

// run_command prints these through "%s" as they stand, so a newline has to be part of the text;
// after kRecvError the next log message continues on the same line.
constexpr char kRecvError[] = "module_recv Error";
constexpr char kRecvErrorLine[] = "module_recv Error\n";

// Every failure message of the exchange, each one a row of protocol.json.
constexpr message kStageSyncLine = failure_message("56\n");
constexpr message kStageWrongSyncLine = failure_message("62\n");
constexpr message kStageHeaderLine = failure_message("72\n");
constexpr message kStageOversizeLine = failure_message("78\n");
constexpr message kStageDataLine = failure_message("83\n");
constexpr message kIncomplete = failure_message("incomplete frame: %u of %u bytes\n");
constexpr message kCheckSumError = failure_message("check sum error\n");
constexpr message kMsgIdError = failure_message("msgId Error\n");
constexpr message kCmdError = failure_message("cmd Error\n");
constexpr message kIdError = failure_message("id error\n");
constexpr message kTooShort = failure_message("answer too short: %u data bytes\n");
constexpr message kTooLong = failure_message("answer too long: %u data bytes\n");
constexpr message kNidError = failure_message("nid error = 0x%x\n");
constexpr message kErrorCode = failure_message("error code = 0x%x\n");
constexpr message kStateCode = failure_message("state code = 0x%x\n");
constexpr message kStateError = failure_message("state error = 0x%x\n");

constexpr command kReset{.id = 0x10,
                         .name = "module_reset",
                         .budget_ms = 1100,
                         .recv_error = kRecvError,
                         .min_data_read = 2};
constexpr command kGetStatus{.id = 0x11,
                             .name = "module_getStatus",
                             .budget_ms = 200,
                             .recv_error = kRecvErrorLine,
                             .min_data_read = 3};
// The last position module_verify reads is 36, hence 37 bytes. The budget applies to each of the
// three read stages, so a slow answer can take up to about 36 seconds in all.
constexpr command kVerify{.id = 0x12,
                          .name = "module_verify",
                          .budget_ms = 12000,
                          .recv_error = kRecvError,
                          .min_data_read = 37,
                          .clear_first = true};
constexpr command kEnrollSingle{.id = 0x1D,
                                .name = "module_enrollSingle",
                                .budget_ms = 12000,
                                .recv_error = kRecvError,
                                .min_data_read = 4,
                                .clear_first = true,
                                .accepts_notice = true};
constexpr command kDeleteUser{.id = 0x20,
                              .name = "module_deleteUser",
                              .budget_ms = 300,
                              .recv_error = kRecvErrorLine,
                              .min_data_read = 2};
constexpr command kDeleteAll{.id = 0x21,
                             .name = "module_deleteAll",
                             .budget_ms = 1200,
                             .recv_error = kRecvError,
                             .min_data_read = 2};
// Five is the shortest reply module_getUserInfo can split: it computes size - 5 unsigned, which
// would wrap for a smaller size.
constexpr command kGetUserInfo{.id = 0x22,
                               .name = "module_getUserInfo",
                               .budget_ms = 300,
                               .recv_error = kRecvError,
                               .min_data_read = 5};
// Three positions reach only as far as the count; module_getAllUserId checks the rest itself once
// it knows the count.
constexpr command kGetAllUserId{.id = 0x24,
                                .name = "module_getAllUserId",
                                .budget_ms = 12000,
                                .recv_error = kRecvError,
                                .min_data_read = 3};
constexpr command kGetVersion{.id = 0x30,
                              .name = "module_getVersion",
                              .budget_ms = 1200,
                              .recv_error = kRecvError,
                              .min_data_read = 34};

constexpr const command *kRows[] = {&kEnrollSingle, &kVerify,     &kGetAllUserId,
                                    &kGetUserInfo,  &kDeleteUser, &kDeleteAll,
                                    &kReset,        &kGetStatus,  &kGetVersion};

// The stage lines log the stage numbers of module_api.h.
constexpr bool logs_number(const message &msg, int number) {
    char digits[12] = {};
    int length = 0;
    for (int rest = number; rest > 0; rest /= 10) {
        ++length;
    }
    for (int at = length - 1, rest = number; at >= 0; --at, rest /= 10) {
        digits[at] = static_cast<char>('0' + rest % 10);
    }
    return message_row(digits) == msg.row;
}
static_assert(logs_number(kStageSyncLine, kStageSync) &&
              logs_number(kStageWrongSyncLine, kStageWrongSync) &&
              logs_number(kStageHeaderLine, kStageHeader) &&
              logs_number(kStageOversizeLine, kStageOversize) &&
              logs_number(kStageDataLine, kStageData));

// Data of one answer frame, as module_rcve stores it.
struct answer {
    uint8_t msg_id;
    uint32_t size;
    // Only the first `size` bytes are ever filled and the rest stays uninitialised, so a position
    // must be checked against `size` before it is read.
    uint8_t area[kAnswerAreaSize];
};

uint16_t be16(const uint8_t *bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }

void trace_bytes(session &s, const char *head, const uint8_t *bytes, uint32_t count,
                 const char *tail) {
    if (!log_enabled(s, kLogTrace)) {
        return;
    }
    log_line(s, kLogTrace, "%s", head);
    for (uint32_t i = 0; i < count; ++i) {
        log_line(s, kLogTrace, "0x%x\t", static_cast<unsigned int>(bytes[i]));
    }
    log_line(s, kLogTrace, "%s", tail);
}

int module_send(session &s, uint8_t msg_id, const uint8_t *data, uint32_t len) {
    if (len > kMaxRequestData) {
        return -1;
    }
    uint8_t frame[kMaxRequestData + kFrameOverhead] = {};
    frame[0] = kSync1;
    frame[1] = kSync2;
    frame[2] = msg_id;
    frame[3] = static_cast<uint8_t>(len >> 8);
    frame[4] = static_cast<uint8_t>(len);
    if (len != 0) {
        std::memcpy(frame + kHeaderSize, data, len);
    }
    frame[len + kHeaderSize] = checksum(frame + 2, len + 3);
    trace_bytes(s, "\n-------------send start ------------\n", frame, len + kFrameOverhead,
                "\n-------------send end -------------\n");
    return port_write(s, frame, len + kFrameOverhead);
}

// One read of `want` bytes at `buffer + *position`; advances the position
// by what arrived. 0; or -1, the stage's line logged; or kReadCancelled,
// the cancel logged.
int read_stage(session &s, uint8_t *buffer, uint32_t *position, uint32_t want, uint32_t budget_ms,
               const message &stage) {
    uint32_t count = want;
    const int read = port_read(s, buffer + *position, &count, budget_ms);
    if (read == kReadCancelled) {
        report_cancelled(s);
        return kReadCancelled;
    }
    if (read != 0) {
        report(s, stage, 0);
        return -1;
    }
    *position += count;
    return 0;
}

// Reads one frame in three stages, each computing the next length: the sync
// bytes, then msgId and size, then the data and the check byte. 0, -1, or
// kReadCancelled.
int module_rcve(session &s, uint8_t *msg_id_out, uint8_t *data_out, uint32_t *size_out,
                uint32_t budget_ms) {
    uint8_t buffer[kReceiveBufferSize] = {};
    uint32_t position = 0;
    if (const int read = read_stage(s, buffer, &position, 2, budget_ms, kStageSyncLine)) {
        return read;
    }
    // No hunting for the sync bytes: what follows stays queued in the port.
    if (be16(buffer) != (kSync1 << 8 | kSync2)) {
        report(s, kStageWrongSyncLine, 0);
        return -1;
    }
    position = 2;
    if (const int read = read_stage(s, buffer, &position, 3, budget_ms, kStageHeaderLine)) {
        return read;
    }
    const uint32_t size = be16(buffer + 3);
    // Refused unread: its data would not fit the receive buffer.
    if (size > kMaxAnswerData) {
        report(s, kStageOversizeLine, 0);
        return -1;
    }
    if (const int read = read_stage(s, buffer, &position, size + 1, budget_ms, kStageDataLine)) {
        return read;
    }
    trace_bytes(s, "\n-------------recv start-------------\n", buffer, position,
                "\n-------------recv end -------------\n");
    // A short frame must never pass on a lucky check byte.
    if (position != size + kFrameOverhead) {
        report(s, kIncomplete, 0, position, size + kFrameOverhead);
        return -1;
    }
    if (checksum(buffer + 2, position - 3) != buffer[position - 1]) {
        report(s, kCheckSumError, 0);
        return -1;
    }
    *msg_id_out = buffer[2];
    *size_out = size;
    std::memcpy(data_out, buffer + kHeaderSize, size);
    return 0;
}

// Positions beyond the declared size hold nothing the module sent.
bool answer_holds(session &s, const answer &ans, uint32_t positions) {
    if (ans.size < positions) {
        report(s, kTooShort, 0, ans.size);
        return false;
    }
    return true;
}

bool is_reply_to(session &s, const command &cmd, const answer &ans) {
    if (ans.msg_id != kMsgReply) {
        report(s, kMsgIdError, 0);
        return false;
    }
    if (!answer_holds(s, ans, 2)) {
        return false;
    }
    if (ans.area[0] != cmd.id) {
        report(s, kMsgIdError, 0);
        return false;
    }
    return true;
}

// A notice carries nid and a 16-bit state; a wrong nid is only logged.
bool is_good_notice(session &s, const answer &ans) {
    if (!answer_holds(s, ans, 3)) {
        return false;
    }
    if (ans.area[0] != 1) {
        report(s, kNidError, 0, static_cast<unsigned int>(ans.area[0]));
    }
    const unsigned int state = be16(ans.area + 1);
    if (state != 0) {
        report(s, kStateError, 0, state);
        return false;
    }
    return true;
}

bool is_accepted(session &s, const command &cmd, const answer &ans) {
    if (!cmd.accepts_notice) {
        return is_reply_to(s, cmd, ans);
    }
    switch (ans.msg_id) {
    case kMsgReply:
        return is_reply_to(s, cmd, ans);
    case kMsgNotice:
        return is_good_notice(s, ans);
    default:
        report(s, kCmdError, 0);
        return false;
    }
}

bool error_code_is_zero(session &s, const answer &ans) {
    if (ans.area[1] != 0) {
        report(s, kErrorCode, 0, static_cast<unsigned int>(ans.area[1]));
        return false;
    }
    return true;
}

// The sequence every command runs: trace, (discard), send, receive, then
// check the answer is ours, succeeded and holds the positions it reads.
// A budget of 0 is the command's own.
int run_command(session &s, const command &cmd, const uint8_t *request, uint32_t request_len,
                uint32_t budget_ms, answer *ans) {
    begin_call(s, cmd.id);
    log_line(s, kLogTrace, "\ncmd = %s\n", cmd.name);
    if (take_cancel(s)) {
        report_cancelled(s);
        return -1;
    }
    if (cmd.clear_first) {
        port_clear(s);
    }
    // A failed write is logged by the transport and not acted on: the
    // receive follows all the same, and may still read what the port holds.
    s.last.sent = module_send(s, cmd.id, request, request_len) == 0;
    ans->msg_id = 0;
    ans->size = 0;
    const int received = module_rcve(s, &ans->msg_id, ans->area, &ans->size,
                                     budget_ms != 0 ? budget_ms : cmd.budget_ms);
    if (received == kReadCancelled) {
        return -1;
    }
    if (received != 0) {
        // The echo after the cause: it records nothing of its own.
        log_line(s, kLogError, "%s", cmd.recv_error);
        return -1;
    }
    if (!is_accepted(s, cmd, *ans) || !error_code_is_zero(s, *ans) ||
        !answer_holds(s, *ans, cmd.min_data_read)) {
        return -1;
    }
    return 0;
}

int run_plain_command(session &s, const command &cmd, uint32_t budget_ms) {
    answer ans;
    return run_command(s, cmd, nullptr, 0, budget_ms, &ans);
}

}  // namespace

// The rows have static storage, so the span stays valid for the life of the process.
std::span<const command *const> enrolink::command_rows() { return kRows; }

const command *enrolink::find_row(uint8_t id) {
    for (const command *row : kRows) {
        if (row->id == id) {
            return row;
        }
    }
    return nullptr;
}

uint8_t core::checksum(const uint8_t *data, uint32_t len) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < len; ++i) {
        sum ^= data[i];
    }
    return sum;
}

int core::get_status(session &s, uint32_t budget_ms) {
    answer ans;
    if (run_command(s, kGetStatus, nullptr, 0, budget_ms, &ans) != 0) {
        return -1;
    }
    if (ans.area[2] != 0) {
        report(s, kStateCode, 0, static_cast<unsigned int>(ans.area[2]));
        return -1;
    }
    return 0;
}

int core::enroll_single(session &s, const module_enroll_data &request, uint32_t budget_ms) {
    uint8_t block[kMaxRequestData];
    block[0] = request.enroll_attr;
    std::memcpy(block + 1, request.user_data, sizeof request.user_data);
    block[33] = request.enroll_param1;
    block[34] = request.enroll_param2;
    answer ans;
    if (run_command(s, kEnrollSingle, block, sizeof block, budget_ms, &ans) != 0) {
        return -1;
    }
    return be16(ans.area + 2);
}

int core::verify(session &s, module_user_info *result, uint32_t budget_ms) {
    static constexpr uint8_t request[] = {0x00, 0x01};
    answer ans;
    if (run_command(s, kVerify, request, sizeof request, budget_ms, &ans) != 0) {
        return -1;
    }
    result->id_high = ans.area[2];
    result->id_low = ans.area[3];
    std::memcpy(result->user_data, ans.area + 4, sizeof result->user_data);
    result->user_attr = ans.area[36];
    return 0;
}

int core::get_all_user_id(session &s, uint8_t *list, uint32_t budget_ms) {
    answer ans;
    if (run_command(s, kGetAllUserId, nullptr, 0, budget_ms, &ans) != 0) {
        return -1;
    }
    const uint8_t count = ans.area[2];
    if (!answer_holds(s, ans, 3 + 2U * count)) {
        return -1;
    }
    std::memcpy(list + 1, ans.area + 3, static_cast<size_t>(count) * 2);
    list[0] = count;
    return count;
}

int core::get_user_info(session &s, module_user_info *info, uint32_t budget_ms) {
    const uint8_t request[] = {info->id_high, info->id_low};
    answer ans;
    if (run_command(s, kGetUserInfo, request, sizeof request, budget_ms, &ans) != 0) {
        return -1;
    }
    // id, error code, user id, 32 bytes of user data, attribute.
    constexpr uint32_t kFullReply = 4 + sizeof info->user_data + 1;
    if (ans.size > kFullReply) {
        report(s, kTooLong, 0, ans.size);
        return -1;
    }
    if (ans.area[2] != info->id_high || ans.area[3] != info->id_low) {
        report(s, kIdError, 0);
        return -1;
    }
    // A shorter reply fills only the first size - 5 bytes of user_data.
    info->user_attr = ans.area[ans.size - 1];
    std::memcpy(info->user_data, ans.area + 4, ans.size - 5);
    return 0;
}

int core::delete_user(session &s, uint16_t user_id, uint32_t budget_ms) {
    const uint8_t request[] = {static_cast<uint8_t>(user_id >> 8), static_cast<uint8_t>(user_id)};
    answer ans;
    return run_command(s, kDeleteUser, request, sizeof request, budget_ms, &ans);
}

int core::delete_all(session &s, uint32_t budget_ms) {
    return run_plain_command(s, kDeleteAll, budget_ms);
}

int core::reset(session &s, uint32_t budget_ms) { return run_plain_command(s, kReset, budget_ms); }

int core::get_version(session &s, uint8_t *version, uint32_t budget_ms) {
    answer ans;
    if (run_command(s, kGetVersion, nullptr, 0, budget_ms, &ans) != 0) {
        return -1;
    }
    std::memcpy(version, ans.area + 2, kVersionSize);
    return 0;
}

int core::run_row(session &s, const command &row, const uint8_t *request, uint32_t request_len,
                  uint8_t *reply, uint32_t *reply_size, uint32_t budget_ms) {
    answer ans;
    *reply_size = 0;
    if (run_command(s, row, request, request_len, budget_ms, &ans) != 0) {
        return -1;
    }
    // run_command saw the id and the error code: the rest is the reply's.
    *reply_size = ans.size - 2;
    std::memcpy(reply, ans.area + 2, *reply_size);
    return 0;
}
