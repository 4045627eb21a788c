// Feeds arbitrary bytes as the module's answer to one of the nine commands.
// Input: byte 0 picks the command (and, with its top bit, tracing); the rest
// is what the module sends. Besides the sanitizers, every result is checked
// against an independent reading of the answer: a failure must leave the
// caller's buffer untouched, and a success must come from a whole, checked
// frame that says what the result says.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "enrolink.h"
#include "uart_double.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kCanary = 0xA5;
constexpr size_t kAreaSize = 600;

[[noreturn]] void fault() { std::abort(); }

void require(bool condition) {
    if (!condition) {
        fault();
    }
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
    if (in.size() < 6 || in[0] != 0xEF || in[1] != 0xAA) {
        return f;
    }
    const size_t size = static_cast<size_t>(in[3]) << 8 | in[4];
    if (size > 1018 || in.size() < size + 6) {
        return f;
    }
    uint8_t check = 0;
    for (size_t i = 2; i < size + 5; ++i) {
        check ^= in[i];
    }
    if (check != in[size + 5]) {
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
    require(len == data_len + 6 && w[0] == 0xEF && w[1] == 0xAA && w[2] == id);
    require((static_cast<size_t>(w[3]) << 8 | w[4]) == data_len);
    uint8_t check = 0;
    for (size_t i = 2; i < len - 1; ++i) {
        check ^= w[i];
    }
    require(check == w[len - 1]);
}

void fuzz_status(const Frame &f) {
    const int r = module_getStatus();
    check_request(0x11, 0);
    require(r == ((is_ok_reply(f, 0x11, 3) && f.data[2] == 0) ? 0 : -1));
}

void fuzz_enrol(const Frame &f) {
    module_enroll_data request;
    std::memset(&request, 0x42, sizeof request);
    const int r = module_enrollSingle(request);
    check_request(0x1D, 35);
    bool ok = is_ok_reply(f, 0x1D, 4);
    if (f.whole && f.msg_id == 1 && f.data.size() >= 4) {
        ok = f.data[1] == 0 && f.data[2] == 0;  // state 0, hence error code 0
    }
    require(r == (ok ? (f.data[2] << 8 | f.data[3]) : -1));
}

void fuzz_verify(const Frame &f, uint8_t *area) {
    const int r = module_verify(reinterpret_cast<module_user_info *>(area));
    check_request(0x12, 2);
    if (!is_ok_reply(f, 0x12, 37)) {
        require(r == -1 && untouched(area, kAreaSize));
        return;
    }
    require(r == 0 && std::memcmp(area, f.data.data() + 2, 35) == 0);
    require(untouched(area + 35, kAreaSize - 35));
}

void fuzz_user_list(const Frame &f, uint8_t *area) {
    const int r = module_getAllUserId(area);
    check_request(0x24, 0);
    const size_t count = f.data.size() >= 3 ? f.data[2] : 0;
    if (!is_ok_reply(f, 0x24, 3 + 2 * count)) {
        require(r == -1 && untouched(area, kAreaSize));
        return;
    }
    require(r == static_cast<int>(count) && area[0] == count);
    require(std::memcmp(area + 1, f.data.data() + 3, 2 * count) == 0);
    require(untouched(area + 1 + 2 * count, kAreaSize - 1 - 2 * count));
}

void fuzz_user_info(const Frame &f, uint8_t *area) {
    auto *info = reinterpret_cast<module_user_info *>(area);
    const int r = module_getUserInfo(info);
    check_request(0x22, 2);
    const size_t size = f.data.size();
    if (!is_ok_reply(f, 0x22, 5) || size > 37 || f.data[2] != kCanary || f.data[3] != kCanary) {
        require(r == -1 && untouched(area, kAreaSize));
        return;
    }
    require(r == 0 && info->user_attr == f.data[size - 1]);
    require(std::memcmp(info->user_data, f.data.data() + 4, size - 5) == 0);
    require(untouched(info->user_data + (size - 5), 32 - (size - 5)));
    require(untouched(area + 35, kAreaSize - 35));
}

void fuzz_version(const Frame &f, uint8_t *area) {
    const int r = module_getVersion(area);
    check_request(0x30, 0);
    if (!is_ok_reply(f, 0x30, 34)) {
        require(r == -1 && untouched(area, kAreaSize));
        return;
    }
    require(r == 0 && std::memcmp(area, f.data.data() + 2, 32) == 0);
    require(untouched(area + 32, kAreaSize - 32));
}

// reset, deleteUser, deleteAll: a bare reply with error code 0.
void fuzz_plain(const Frame &f, int (*call)(), uint8_t id, size_t request_len) {
    const int r = call();
    check_request(id, request_len);
    require(r == (is_ok_reply(f, id, 2) ? 0 : -1));
}

int delete_user_seven() { return module_deleteUser(7); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t selector = data[0];
    set_log_level((selector & 0x80) != 0 ? 4 : 0);
    // An exact-size copy, so that any read past the answer is caught.
    const Bytes answer(data + 1, data + size);
    line_script(answer.data(), answer.size());
    const Frame f = read_frame(answer);
    uint8_t area[kAreaSize];
    std::memset(area, kCanary, sizeof area);

    switch ((selector & 0x7F) % 9) {
    case 0:
        fuzz_plain(f, module_reset, 0x10, 0);
        break;
    case 1:
        fuzz_status(f);
        break;
    case 2:
        fuzz_verify(f, area);
        break;
    case 3:
        fuzz_enrol(f);
        break;
    case 4:
        fuzz_plain(f, delete_user_seven, 0x20, 2);
        break;
    case 5:
        fuzz_plain(f, module_deleteAll, 0x21, 0);
        break;
    case 6:
        fuzz_user_info(f, area);
        break;
    case 7:
        fuzz_user_list(f, area);
        break;
    default:
        fuzz_version(f, area);
        break;
    }
    return 0;
}
