// Small helpers the C and C++ interface tests share: timing a call and
// spoiling a frame the virtual module would send.
#ifndef ENROLINK_TESTS_FRAME_HELPERS_H
#define ENROLINK_TESTS_FRAME_HELPERS_H

#include <chrono>

#include "sim/virtual_module.h"

// Milliseconds taken by a call.
template <typename F>
long elapsed_ms(F &&call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// The frame with its check byte spoilt.
inline vmod::Bytes with_wrong_check_byte(vmod::Bytes frame) {
    frame.back() ^= 0x01;
    return frame;
}

#endif
