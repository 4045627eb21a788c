// Serial port: the process's one line to the module.
#ifndef ENROLINK_SRC_LINUX_UART_H
#define ENROLINK_SRC_LINUX_UART_H

#include <termios.h>

#include <span>

#include "enrolink.h"

namespace enrolink {

// One polling step of uart_read, in milliseconds.
constexpr uint32_t kPollStepMs = 10;

// How much longer than its bytes take on the line at the port's rate a
// write may wait for the line to take any of them (a line whose output was
// suspended, a far end that never reads) before it fails, in milliseconds.
constexpr uint32_t kWriteMarginMs = 100;

// A rate uart_init sets a line to, and the termios speed it sets for it.
struct speed_entry {
    int rate;
    speed_t bits;
};

// Every rate uart_init takes, lowest first. Hidden like the rest: the tests
// hold it to the tools' table of rates and speeds (common/line_rates).
std::span<const speed_entry> speed_rows();

}  // namespace enrolink

#endif
