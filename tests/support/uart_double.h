// A stand-in for the serial layer in the fuzz build: the module's answer is a
// byte string served as if it were queued on the line, with no waiting.
#ifndef ENROLINK_TESTS_SUPPORT_UART_DOUBLE_H
#define ENROLINK_TESTS_SUPPORT_UART_DOUBLE_H

#include <cstddef>
#include <cstdint>

// Makes `data` the bytes the module answers with and forgets earlier writes.
void line_script(const uint8_t *data, size_t len);
// Bytes the library wrote since the last line_script.
const uint8_t *line_written(size_t *len);

#endif
