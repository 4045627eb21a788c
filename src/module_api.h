// Module command interface: the frame format and the command exchange.
#ifndef ENROLINK_SRC_MODULE_API_H
#define ENROLINK_SRC_MODULE_API_H

#include <span>

#include "enrolink.h"

namespace enrolink {

constexpr uint8_t kSync1 = 0xEF;
constexpr uint8_t kSync2 = 0xAA;

// Header: two sync bytes, msgId, two size bytes; then data and a check byte.
constexpr uint32_t kHeaderSize = 5;
constexpr uint32_t kFrameOverhead = kHeaderSize + 1;

// The receive buffer holds one whole frame, so its data is at most 1018 bytes.
constexpr uint32_t kReceiveBufferSize = 1024;
constexpr uint32_t kMaxAnswerData = kReceiveBufferSize - kFrameOverhead;
constexpr uint32_t kAnswerAreaSize = 1024;

// The longest request data the library sends: an enrolment record.
constexpr uint32_t kMaxRequestData = 35;

// msgId of frames from the module.
constexpr uint8_t kMsgReply = 0;
constexpr uint8_t kMsgNotice = 1;

// Stage numbers logged by a failed receive.
constexpr int kStageSync = 56;       // no two bytes within the budget
constexpr int kStageWrongSync = 62;  // two bytes, but not the sync bytes
constexpr int kStageHeader = 72;     // msgId and size did not arrive
constexpr int kStageOversize = 78;   // the size is more than the buffer holds
constexpr int kStageData = 83;       // data and check byte did not arrive

constexpr uint32_t kVersionSize = 32;

// The module's line: module_init's settings, and a session's.
constexpr int kModuleRate = 115200;
constexpr int kModuleDataBits = 8;
constexpr char kModuleParity = 'N';

// Each command is one row: the shared sequence does the rest.
struct command {
    uint8_t id;
    const char *name;             // traced as "cmd = <name>"
    uint32_t budget_ms;           // per read stage
    const char *recv_error;       // logged when no valid frame came back
    uint32_t min_data_read;       // answer data bytes it reads: a shorter answer is refused
    bool clear_first = false;     // discard what the port holds before sending
    bool accepts_notice = false;  // a notice (msgId 1) may answer it
};

// Every command's row, in the order of the interface. Hidden like the rest:
// the tests read it to check the tools' tables against the library.
std::span<const command *const> command_rows();

// The row of a command id; nullptr for one the library does not know.
const command *find_row(uint8_t id);

}  // namespace enrolink

// The commands on a session. A budget of 0 is the command's own; any other
// bounds each of the answer's three read stages instead. Results as the C
// interface gives them; a failure is recorded in the session's `last`.
namespace enrolink::core {

struct session;

uint8_t checksum(const uint8_t *data, uint32_t len);
int get_status(session &s, uint32_t budget_ms);
int enroll_single(session &s, const module_enroll_data &request, uint32_t budget_ms);
int verify(session &s, module_user_info *result, uint32_t budget_ms);
int get_all_user_id(session &s, uint8_t *list, uint32_t budget_ms);
int get_user_info(session &s, module_user_info *info, uint32_t budget_ms);
int delete_user(session &s, uint16_t user_id, uint32_t budget_ms);
int delete_all(session &s, uint32_t budget_ms);
int reset(session &s, uint32_t budget_ms);
int get_version(session &s, uint8_t *version, uint32_t budget_ms);

// A command by its row alone, for those no function above runs: the shared
// sequence with `request` as the request's data, then the answer's data after
// the command id and the error code copied to `reply` (room for
// kMaxAnswerData - 2 bytes) and their count to `*reply_size`. 0 or -1.
int run_row(session &s, const command &row, const uint8_t *request, uint32_t request_len,
            uint8_t *reply, uint32_t *reply_size, uint32_t budget_ms);

}  // namespace enrolink::core

#endif
