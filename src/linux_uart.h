// Serial port: the process's one line to the module.
#ifndef ENROLINK_SRC_LINUX_UART_H
#define ENROLINK_SRC_LINUX_UART_H

#include "enrolink.h"

namespace enrolink {

// One polling step of uart_read, in milliseconds.
constexpr uint32_t kPollStepMs = 10;

// How much longer than its bytes take on the line at the port's rate a
// write may wait for the line to take any of them (a line whose output was
// suspended, a far end that never reads) before it fails, in milliseconds.
constexpr uint32_t kWriteMarginMs = 100;

}  // namespace enrolink

#endif
