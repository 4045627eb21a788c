#include "sim/faults.h"

#include <algorithm>

namespace vmod {

namespace {

Bytes corrupt_checksum(const Bytes &answer) {
    Bytes out = answer;
    out.back() ^= 0xFF;
    return out;
}

Bytes drop(const Bytes & /*answer*/) { return {}; }

// `before`, then the answer. (Sized up front: appending to a short literal
// vector trips a false -Warray-bounds of GCC 12 at -O3.)
Bytes preceded(const Bytes &before, const Bytes &answer) {
    Bytes out(before.size() + answer.size());
    std::copy(before.begin(), before.end(), out.begin());
    std::copy(answer.begin(), answer.end(), out.begin() + static_cast<long>(before.size()));
    return out;
}

// "busy" before the real answer.
Bytes notice_first(const Bytes &answer) { return preceded(notice(1, 0x0001, {0x00}), answer); }

Bytes garbage(const Bytes &answer) { return preceded({0x00, 0x5A, 0xC3}, answer); }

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
