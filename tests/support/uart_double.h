// A stand-in line for the C interface's default session, in the fuzz and
// replay builds: the module's answer is a byte string served as if it were
// queued on the line, with no waiting.
#ifndef ENROLINK_TESTS_SUPPORT_UART_DOUBLE_H
#define ENROLINK_TESTS_SUPPORT_UART_DOUBLE_H

#include <cstddef>
#include <cstdint>

// Makes `data` the bytes the module answers with, forgets earlier writes,
// and puts the stand-in under the default session.
void line_script(const uint8_t *data, size_t len);
// Bytes the library wrote since the last line_script.
const uint8_t *line_written(size_t *len);

#endif
