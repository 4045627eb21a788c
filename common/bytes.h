// The frame's arithmetic on the tools' side: its check byte and its 16-bit
// numbers, high byte first. (The simulator keeps its own, in sim/: it is the
// independent other end of the line.)
#ifndef ENROLINK_COMMON_BYTES_H
#define ENROLINK_COMMON_BYTES_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace common {

// The XOR of the bytes: a frame's check byte, over msgId, size and data.
constexpr uint8_t xor_of(std::span<const uint8_t> bytes) {
    uint8_t sum = 0;
    for (const uint8_t byte : bytes) {
        sum ^= byte;
    }
    return sum;
}

// A 16-bit number sent high byte first.
constexpr unsigned be16(uint8_t high, uint8_t low) { return unsigned{high} << 8 | low; }
constexpr unsigned be16(std::span<const uint8_t> bytes, size_t at) {
    return be16(bytes[at], bytes[at + 1]);
}

}  // namespace common

#endif
