/*
 * Carries out module commands over the serial port, one request frame and one answer frame at a
 * time. An exported call picks its constant command row, packs its arguments into request bytes
 * and passes both to run_command, which sends them, reads a frame back within the row's time
 * budget and checks it. Results are decoded from the caller's local answer once those checks have
 * passed. The calls keep no state here but share the serial layer's one port, so module_init must
 * succeed first, and calls running at the same time would mix their frames.
 */
#include "module_api.h"

#include <cstring>

#include "linux_uart.h"
#include "log.h"

using namespace enrolink;

static_assert(sizeof(module_enroll_data) == 35, "enrolment record must be 35 bytes");
static_assert(sizeof(module_user_info) == 35, "user record must be 35 bytes");

namespace {

// run_command prints these through "%s" as they stand, so a newline has to be part of the text;
// after kRecvError the next log message continues on the same line.
constexpr char kRecvError[] = "module_recv Error";
constexpr char kRecvErrorLine[] = "module_recv Error\n";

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

// Data of one answer frame, as module_rcve stores it.
struct answer {
    uint8_t msg_id;
    uint32_t size;
    // Only the first `size` bytes are ever filled and the rest stays uninitialised, so a position
    // must be checked against `size` before it is read.
    uint8_t area[kAnswerAreaSize];
};

uint16_t be16(const uint8_t *bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }

// Tests the level once up front, so with tracing off no byte is formatted.
void trace_bytes(const char *head, const uint8_t *bytes, uint32_t count, const char *tail) {
    if (!log_enabled(kLogTrace)) {
        return;
    }
    log_print(kLogTrace, "%s", head);
    for (uint32_t i = 0; i < count; ++i) {
        log_print(kLogTrace, "0x%x\t", static_cast<unsigned int>(bytes[i]));
    }
    log_print(kLogTrace, "%s", tail);
}

// Builds the whole frame on the stack and writes it in one call. The request {0x00, 0x01} of
// command 0x12 becomes EF AA 12 00 02 00 01 11, 8 bytes for len 2. `data` may be null when len is
// 0.
int module_send(uint8_t msg_id, const uint8_t *data, uint32_t len) {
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
    // The check byte covers msgId, the two size bytes and the data, hence len + 3; the sync bytes
    // are left out.
    frame[len + kHeaderSize] = module_checksum(frame + 2, len + 3);
    trace_bytes("\n-------------send start ------------\n", frame, len + kFrameOverhead,
                "\n-------------send end -------------\n");
    return uart_write(frame, len + kFrameOverhead, 200);
}

// One uart_read of `want` bytes at `buffer + *position`; advances the position
// by what arrived. Logs the stage number on failure.
bool read_stage(uint8_t *buffer, uint32_t *position, uint32_t want, uint32_t budget_ms, int stage) {
    // uart_read replaces this with the number of bytes it got, which can be below `want` when the
    // budget ran out with a few bytes queued. That still counts as success here; module_rcve finds
    // the gap later.
    uint32_t count = want;
    if (uart_read(buffer + *position, &count, budget_ms) != 0) {
        log_print(kLogError, "%d\n", stage);
        return false;
    }
    *position += count;
    return true;
}

// Reads one frame in three stages, each computing the next length: the sync
// bytes, then msgId and size, then the data and the check byte.
int module_rcve(uint8_t *msg_id_out, uint8_t *data_out, uint32_t *size_out, uint32_t budget_ms) {
    // Zeroed because a stage may come back short: a lone first sync byte then compares as 0xEF00
    // and is refused, instead of being paired with stack contents.
    uint8_t buffer[kReceiveBufferSize] = {};
    uint32_t position = 0;
    if (!read_stage(buffer, &position, 2, budget_ms, kStageSync)) {
        return -1;
    }
    // No hunting for the sync bytes: what follows stays queued in the port.
    if (be16(buffer) != (kSync1 << 8 | kSync2)) {
        log_print(kLogError, "%d\n", kStageWrongSync);
        return -1;
    }
    position = 2;
    // If only two of these three bytes arrive, position is 4 and the size is taken with a zero low
    // byte. The data stage then ends at size + 5 at most, one short of a whole frame, so the
    // length check below refuses it.
    if (!read_stage(buffer, &position, 3, budget_ms, kStageHeader)) {
        return -1;
    }
    const uint32_t size = be16(buffer + 3);
    // Refused unread: its data would not fit the receive buffer.
    if (size > kMaxAnswerData) {
        log_print(kLogError, "%d\n", kStageOversize);
        return -1;
    }
    // One more than size, for the check byte. At the largest size, 1018, these 1019 bytes follow
    // the 5 of the header and exactly fill the 1024-byte buffer.
    if (!read_stage(buffer, &position, size + 1, budget_ms, kStageData)) {
        return -1;
    }
    trace_bytes("\n-------------recv start-------------\n", buffer, position,
                "\n-------------recv end -------------\n");
    // A short frame must never pass on a lucky check byte.
    if (position != size + kFrameOverhead) {
        log_print(kLogError, "incomplete frame: %u of %u bytes\n", position, size + kFrameOverhead);
        return -1;
    }
    // position - 3 leaves out the two sync bytes and the check byte itself, the same span
    // module_send covers.
    if (module_checksum(buffer + 2, position - 3) != buffer[position - 1]) {
        log_print(kLogError, "check sum error\n");
        return -1;
    }
    *msg_id_out = buffer[2];
    *size_out = size;
    std::memcpy(data_out, buffer + kHeaderSize, size);
    return 0;
}

// Positions beyond the declared size hold nothing the module sent.
bool answer_holds(const answer &ans, uint32_t positions) {
    if (ans.size < positions) {
        log_print(kLogError, "answer too short: %u data bytes\n", ans.size);
        return false;
    }
    return true;
}

// A reply starts with the id of the command it answers, then an error code. Requiring both
// positions here is what lets error_code_is_zero read the second without a check of its own.
bool is_reply_to(const command &cmd, const answer &ans) {
    if (ans.msg_id != kMsgReply) {
        log_print(kLogError, "msgId Error\n");
        return false;
    }
    if (!answer_holds(ans, 2)) {
        return false;
    }
    if (ans.area[0] != cmd.id) {
        log_print(kLogError, "msgId Error\n");
        return false;
    }
    return true;
}

// A notice carries nid and a 16-bit state; a wrong nid is only logged.
bool is_good_notice(const answer &ans) {
    if (!answer_holds(ans, 3)) {
        return false;
    }
    if (ans.area[0] != 1) {
        log_print(kLogError, "nid error = 0x%x\n", static_cast<unsigned int>(ans.area[0]));
    }
    const unsigned int state = be16(ans.area + 1);
    if (state != 0) {
        log_print(kLogError, "state error = 0x%x\n", state);
        return false;
    }
    return true;
}

// Without accepts_notice a notice is refused by is_reply_to as a wrong msgId.
bool is_accepted(const command &cmd, const answer &ans) {
    if (!cmd.accepts_notice) {
        return is_reply_to(cmd, ans);
    }
    switch (ans.msg_id) {
    case kMsgReply:
        return is_reply_to(cmd, ans);
    case kMsgNotice:
        return is_good_notice(ans);
    default:
        log_print(kLogError, "cmd Error\n");
        return false;
    }
}

// Must run after is_accepted, which has made sure position 1 exists. In an accepted notice this
// position is the high byte of the state, already known to be zero.
bool error_code_is_zero(const answer &ans) {
    if (ans.area[1] != 0) {
        log_print(kLogError, "error code = 0x%x\n", static_cast<unsigned int>(ans.area[1]));
        return false;
    }
    return true;
}

// The sequence every command runs: trace, (discard), send, receive, then
// check the answer is ours, succeeded and holds the positions it reads.
int run_command(const command &cmd, const uint8_t *request, uint32_t request_len, answer *ans) {
    log_print(kLogTrace, "\ncmd = %s\n", cmd.name);
    // module_rcve takes the first queued bytes as the start of the answer, so leftovers of an
    // earlier exchange have to go before the request is sent, not after.
    if (cmd.clear_first) {
        uart_clear();
    }
    // A failed write is logged by the serial layer and not acted on: the
    // receive follows all the same, and may still read what the port holds.
    (void)module_send(cmd.id, request, request_len);
    // The caller's answer arrives uninitialised, and module_rcve stores into it only once a frame
    // has passed its checks; after a failed receive it therefore reads as empty.
    ans->msg_id = 0;
    ans->size = 0;
    if (module_rcve(&ans->msg_id, ans->area, &ans->size, cmd.budget_ms) != 0) {
        log_print(kLogError, "%s", cmd.recv_error);
        return -1;
    }
    // The order matters for the log: a failing reply may hold just the id and the error code. A
    // two-byte reply to module_verify with code 8 is logged as that code, not as shorter than 37
    // bytes.
    if (!is_accepted(cmd, *ans) || !error_code_is_zero(*ans) ||
        !answer_holds(*ans, cmd.min_data_read)) {
        return -1;
    }
    return 0;
}

int run_plain_command(const command &cmd) {
    answer ans;
    return run_command(cmd, nullptr, 0, &ans);
}

}  // namespace

// The rows have static storage, so the span stays valid for the life of the process.
std::span<const command *const> enrolink::command_rows() { return kRows; }

// XOR of all the bytes: 12 00 02 00 01 gives 0x11. A length of 0 gives 0 and does not touch
// `data`.
extern "C" uint8_t module_checksum(const uint8_t *data, uint32_t len) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < len; ++i) {
        sum ^= data[i];
    }
    return sum;
}

// May be called again: uart_init closes the earlier port only after the new one is set up, so a
// failed call leaves the earlier one in use.
extern "C" int module_init(const char *dev) { return uart_init(dev, 115200, 8, 'N', 1); }

extern "C" int module_getStatus(void) {
    answer ans;
    if (run_command(kGetStatus, nullptr, 0, &ans) != 0) {
        return -1;
    }
    // A non-zero state returns the same -1 as a failed exchange; only the log tells them apart.
    if (ans.area[2] != 0) {
        log_print(kLogError, "state code = 0x%x\n", static_cast<unsigned int>(ans.area[2]));
        return -1;
    }
    return 0;
}

// Copies the record field by field to fixed offsets, 1 + 32 + 1 + 1 = 35 bytes, which is also the
// most module_send accepts.
extern "C" int module_enrollSingle(module_enroll_data request) {
    uint8_t block[kMaxRequestData];
    block[0] = request.enroll_attr;
    std::memcpy(block + 1, request.user_data, sizeof request.user_data);
    block[33] = request.enroll_param1;
    block[34] = request.enroll_param2;
    answer ans;
    if (run_command(kEnrollSingle, block, sizeof block, &ans) != 0) {
        return -1;
    }
    // High byte first: 0x01, 0x2C gives 300. The result lies in 0 to 65535, so it cannot be
    // mistaken for the -1 of a failure.
    return be16(ans.area + 2);
}

extern "C" int module_verify(module_user_info *result) {
    static constexpr uint8_t request[] = {0x00, 0x01};
    answer ans;
    if (run_command(kVerify, request, sizeof request, &ans) != 0) {
        return -1;
    }
    // Positions 2 and 3 hold the id, 4 to 35 the user data and 36 the attribute. A failed command
    // has returned before this, leaving *result unchanged.
    result->id_high = ans.area[2];
    result->id_low = ans.area[3];
    std::memcpy(result->user_data, ans.area + 4, sizeof result->user_data);
    result->user_attr = ans.area[36];
    return 0;
}

// Stores the count in list[0] and then two bytes per id, in the order received. The count is one
// byte, so the caller's list needs room for up to 1 + 2 * 255 = 511 bytes.
extern "C" int module_getAllUserId(uint8_t *list) {
    answer ans;
    if (run_command(kGetAllUserId, nullptr, 0, &ans) != 0) {
        return -1;
    }
    const uint8_t count = ans.area[2];
    // A count of 3 needs 9 data bytes: id, error code, count and three pairs. Without this check,
    // a count larger than the answer would copy uninitialised bytes to the caller.
    if (!answer_holds(ans, 3 + 2U * count)) {
        return -1;
    }
    std::memcpy(list + 1, ans.area + 3, static_cast<size_t>(count) * 2);
    list[0] = count;
    return count;
}

// `info` is both input and output: the caller sets id_high and id_low to choose the user, and the
// other fields are filled in on success.
extern "C" int module_getUserInfo(module_user_info *info) {
    const uint8_t request[] = {info->id_high, info->id_low};
    answer ans;
    if (run_command(kGetUserInfo, request, sizeof request, &ans) != 0) {
        return -1;
    }
    // id, error code, user id, 32 bytes of user data, attribute.
    constexpr uint32_t kFullReply = 4 + sizeof info->user_data + 1;
    // Keeps the copy below within user_data: at the limit of 37 bytes, size - 5 is exactly its 32.
    if (ans.size > kFullReply) {
        log_print(kLogError, "answer too long: %u data bytes\n", ans.size);
        return -1;
    }
    if (ans.area[2] != info->id_high || ans.area[3] != info->id_low) {
        log_print(kLogError, "id error\n");
        return -1;
    }
    // A shorter reply fills only the first size - 5 bytes of user_data.
    info->user_attr = ans.area[ans.size - 1];
    // The 5 left out are the id, the error code, the two user id bytes and the attribute at the
    // end. Bytes of user_data beyond a shorter reply keep what the caller had there.
    std::memcpy(info->user_data, ans.area + 4, ans.size - 5);
    return 0;
}

// The id goes out high byte first: 300 is sent as 0x01, 0x2C.
extern "C" int module_deleteUser(uint16_t user_id) {
    const uint8_t request[] = {static_cast<uint8_t>(user_id >> 8), static_cast<uint8_t>(user_id)};
    answer ans;
    return run_command(kDeleteUser, request, sizeof request, &ans);
}

extern "C" int module_deleteAll(void) { return run_plain_command(kDeleteAll); }

extern "C" int module_reset(void) { return run_plain_command(kReset); }

// Copies 32 bytes as received and adds no terminating zero, so `version` needs room for all 32 and
// a caller that treats it as a string must end it itself.
extern "C" int module_getVersion(uint8_t *version) {
    answer ans;
    if (run_command(kGetVersion, nullptr, 0, &ans) != 0) {
        return -1;
    }
    std::memcpy(version, ans.area + 2, kVersionSize);
    return 0;
}
