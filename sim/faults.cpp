#include "faults.h"

namespace vmod {

namespace {

Bytes corrupt_checksum(const Bytes &answer) {
    Bytes out = answer;
    out.back() ^= 0xFF;
    return out;
}

Bytes drop(const Bytes & /*answer*/) { return {}; }

Bytes notice_first(const Bytes &answer) {
    Bytes out = notice(1, 0x0001, {0x00});  // "busy" before the real answer
    out.insert(out.end(), answer.begin(), answer.end());
    return out;
}

Bytes garbage(const Bytes &answer) {
    Bytes out = {0x00, 0x5A, 0xC3};
    out.insert(out.end(), answer.begin(), answer.end());
    return out;
}

Bytes truncate(const Bytes &answer) {
    return {answer.begin(), answer.begin() + static_cast<long>(answer.size() / 2)};
}

constexpr Fault kFaults[] = {
    {"corrupt-checksum", "the check byte inverted", corrupt_checksum},
    {"drop", "no answer at all", drop},
    {"notice-first", "a notice of state 1 (busy) before the answer", notice_first},
    {"garbage", "three stray bytes before the answer", garbage},
    {"truncate", "only the first half of the answer", truncate},
};

}  // namespace

std::span<const Fault> faults() { return kFaults; }

const Fault *fault_named(const std::string &name) {
    for (const Fault &fault : kFaults) {
        if (name == fault.name) {
            return &fault;
        }
    }
    return nullptr;
}

}  // namespace vmod
