// Feeds arbitrary bytes as the module's answer to one of the protocol's
// commands: through its function of the C interface where it has one, and
// through the core's row alone (what the session library's generic call runs)
// for every command. Input: byte 0 names the command by its id (the low seven
// bits; the top bit turns tracing on), so a stored input keeps its meaning
// whatever the order of the table below; the rest is what the module sends. Besides the sanitizers,
// every result is checked against an independent reading of the answer: a failure must leave the
// caller's buffer untouched, and a success must come from a whole, checked frame that says what the
// result says.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "enrolink.h"
#include "interface.h"
#include "module_api.h"
#include "protocol/facts.h"
#include "support/uart_double.h"

namespace {

using Bytes = std::vector<uint8_t>;

using protocol::kSync1;
using protocol::kSync2;
constexpr size_t kOverhead = protocol::kFrameOverhead;
constexpr uint8_t kCanary = 0xA5;
constexpr size_t kAreaSize = 600;

[[noreturn]] void fault() { std::abort(); }

void require(bool condition) {
    if (!condition) {
        fault();
    }
}

// This oracle's own frame arithmetic, shared with neither the library nor
// the simulator: a 16-bit number high byte first, and the check byte (the
// XOR of msgId, size and data).
size_t be16(const uint8_t *bytes) { return static_cast<size_t>(bytes[0]) << 8 | bytes[1]; }

uint8_t xor_of(const uint8_t *begin, const uint8_t *end) {
    uint8_t check = 0;
    for (const uint8_t *byte = begin; byte != end; ++byte) {
        check ^= *byte;
    }
    return check;
}

struct Frame {
    bool whole = false;
    uint8_t msg_id = 0;
    Bytes data;
};

// The answer as the protocol defines it: sync, header, at most 1018 data
// bytes, all of them present, and a matching check byte.
Frame read_frame(const Bytes &in) {
    Frame f;
    if (in.size() < kOverhead || in[0] != kSync1 || in[1] != kSync2) {
        return f;
    }
    const size_t size = be16(&in[3]);
    if (size > protocol::kMaxAnswerData || in.size() < size + kOverhead) {
        return f;
    }
    if (xor_of(&in[2], &in[size + 5]) != in[size + 5]) {
        return f;
    }
    f.whole = true;
    f.msg_id = in[2];
    f.data.assign(in.begin() + 5, in.begin() + 5 + static_cast<long>(size));
    return f;
}

bool is_ok_reply(const Frame &f, uint8_t id, size_t needed) {
    return f.whole && f.msg_id == 0 && f.data.size() >= needed && f.data[0] == id && f.data[1] == 0;
}

bool untouched(const uint8_t *area, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        if (area[i] != kCanary) {
            return false;
        }
    }
    return true;
}

// The request on the line is one well-formed frame of the command.
void check_request(uint8_t id, size_t data_len) {
    size_t len = 0;
    const uint8_t *w = line_written(&len);
    require(len == data_len + kOverhead && w[0] == kSync1 && w[1] == kSync2 && w[2] == id);
    require(be16(&w[3]) == data_len);
    require(xor_of(&w[2], &w[len - 1]) == w[len - 1]);
}

void fuzz_status(const Frame &f) {
    const int r = module_getStatus();
    check_request(protocol::kStatus, 0);
    require(r == ((is_ok_reply(f, protocol::kStatus, 3) && f.data[2] == 0) ? 0 : -1));
}

void fuzz_enrol(const Frame &f) {
    module_enroll_data request;
    std::memset(&request, 0x42, sizeof request);
    const int r = module_enrollSingle(request);
    check_request(protocol::kEnroll, protocol::kEnrollRecordSize);
    bool ok = is_ok_reply(f, protocol::kEnroll, 4);
    if (f.whole && f.msg_id == 1 && f.data.size() >= 4) {
        ok = f.data[1] == 0 && f.data[2] == 0;  // state 0, hence error code 0
    }
    require(r == (ok ? static_cast<int>(be16(&f.data[2])) : -1));
}

// A refused answer leaves the caller's whole area as it was.
void require_refused(int r, const uint8_t *area) { require(r == -1 && untouched(area, kAreaSize)); }

// Verification and the version: a good reply of at least 2 + len data bytes
// has the len bytes after its error code copied to the caller, nothing more.
void require_copied(const Frame &f, int r, const uint8_t *area, uint8_t id, size_t len) {
    if (!is_ok_reply(f, id, 2 + len)) {
        require_refused(r, area);
        return;
    }
    require(r == 0 && std::memcmp(area, f.data.data() + 2, len) == 0);
    require(untouched(area + len, kAreaSize - len));
}

void fuzz_verify(const Frame &f, uint8_t *area) {
    const int r = module_verify(reinterpret_cast<module_user_info *>(area));
    check_request(protocol::kVerify, 2);
    require_copied(f, r, area, protocol::kVerify, sizeof(module_user_info));
}

void fuzz_user_list(const Frame &f, uint8_t *area) {
    const int r = module_getAllUserId(area);
    check_request(protocol::kUserIds, 0);
    const size_t count = f.data.size() >= 3 ? f.data[2] : 0;
    if (!is_ok_reply(f, protocol::kUserIds, 3 + 2 * count)) {
        require_refused(r, area);
        return;
    }
    require(r == static_cast<int>(count) && area[0] == count);
    require(std::memcmp(area + 1, f.data.data() + 3, 2 * count) == 0);
    require(untouched(area + 1 + 2 * count, kAreaSize - 1 - 2 * count));
}

void fuzz_user_info(const Frame &f, uint8_t *area) {
    auto *info = reinterpret_cast<module_user_info *>(area);
    const int r = module_getUserInfo(info);
    check_request(protocol::kUser, 2);
    const size_t size = f.data.size();
    if (!is_ok_reply(f, protocol::kUser, 5) || size > 37 || f.data[2] != kCanary ||
        f.data[3] != kCanary) {
        require_refused(r, area);
        return;
    }
    require(r == 0 && info->user_attr == f.data[size - 1]);
    require(std::memcmp(info->user_data, f.data.data() + 4, size - 5) == 0);
    require(untouched(info->user_data + (size - 5), 32 - (size - 5)));
    require(untouched(area + 35, kAreaSize - 35));
}

void fuzz_version(const Frame &f, uint8_t *area) {
    const int r = module_getVersion(area);
    check_request(protocol::kVersion, 0);
    require_copied(f, r, area, protocol::kVersion, 32);
}

// reset, deleteUser, deleteAll: a bare reply with error code 0.
void fuzz_plain(const Frame &f, int (*call)(), uint8_t id, size_t request_len) {
    const int r = call();
    check_request(id, request_len);
    require(r == (is_ok_reply(f, id, 2) ? 0 : -1));
}

// The command an input names, and how its result is judged.
struct FuzzCommand {
    protocol::CommandId id;
    void (*run)(const Frame &f, uint8_t *area);
};

const FuzzCommand kCommands[] = {
    {protocol::kReset,
     [](const Frame &f, uint8_t *) { fuzz_plain(f, module_reset, protocol::kReset, 0); }},
    {protocol::kStatus, [](const Frame &f, uint8_t *) { fuzz_status(f); }},
    {protocol::kVerify, fuzz_verify},
    {protocol::kEnroll, [](const Frame &f, uint8_t *) { fuzz_enrol(f); }},
    {protocol::kDelete,
     [](const Frame &f, uint8_t *) {
         fuzz_plain(
             f, [] { return module_deleteUser(7); }, protocol::kDelete, 2);
     }},
    {protocol::kDeleteAll,
     [](const Frame &f, uint8_t *) { fuzz_plain(f, module_deleteAll, protocol::kDeleteAll, 0); }},
    {protocol::kUser, fuzz_user_info},
    {protocol::kUserIds, fuzz_user_list},
    {protocol::kVersion, fuzz_version},
};

// Any command by its row alone: a good reply (or, where the row takes one,
// a notice of state 0) holding at least the data the row reads has the data
// after its first two bytes copied to the caller, and its count given;
// anything else leaves the caller's buffer untouched and the count 0.
void fuzz_by_row(uint8_t id, const Frame &f) {
    const protocol::Command &facts = *protocol::find_command(id);
    const enrolink::command *row = enrolink::find_row(id);
    require(row != nullptr);  // every command of the protocol is one of the core's
    uint8_t reply[protocol::kMaxAnswerData + 16];
    std::memset(reply, kCanary, sizeof reply);
    const Bytes request(facts.request_size, 0x42);
    uint32_t size = kCanary;
    const int r = enrolink::core::run_row(enrolink::core::the_default_session(), *row,
                                          request.data(), static_cast<uint32_t>(request.size()),
                                          reply, &size, enrolink::core::kNoBudget);
    check_request(id, request.size());
    bool ok = is_ok_reply(f, id, facts.min_data_read);
    if (facts.accepts_notice && f.whole && f.msg_id == 1 && f.data.size() >= 3) {
        ok = f.data[1] == 0 && f.data[2] == 0 && f.data.size() >= facts.min_data_read;
    }
    if (!ok) {
        require(r == -1 && size == 0 && untouched(reply, sizeof reply));
        return;
    }
    require(r == 0 && size == f.data.size() - 2);
    require(std::memcmp(reply, f.data.data() + 2, size) == 0);
    require(untouched(reply + size, sizeof reply - size));
}

const FuzzCommand *command_named(uint8_t id) {
    for (const FuzzCommand &command : kCommands) {
        if (command.id == id) {
            return &command;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t selector = data[0];
    const uint8_t id = selector & 0x7F;
    if (protocol::find_command(id) == nullptr) {
        return 0;  // names no command
    }
    set_log_level((selector & 0x80) != 0 ? 4 : 0);
    // An exact-size copy, so that any read past the answer is caught.
    const Bytes answer(data + 1, data + size);
    const Frame f = read_frame(answer);
    if (const FuzzCommand *command = command_named(id)) {
        line_script(answer.data(), answer.size());
        uint8_t area[kAreaSize];
        std::memset(area, kCanary, sizeof area);
        command->run(f, area);
    }
    line_script(answer.data(), answer.size());
    fuzz_by_row(id, f);
    return 0;
}
