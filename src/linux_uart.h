// Serial port: the process's one line to the module.
#ifndef ENROLINK_SRC_LINUX_UART_H
#define ENROLINK_SRC_LINUX_UART_H

#include "enrolink.h"

namespace enrolink {

// One polling step of uart_read, in milliseconds.
constexpr uint32_t kPollStepMs = 10;

}  // namespace enrolink

#endif
