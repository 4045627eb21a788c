/* A host in C99 that may define functions of its own under two of the
 * library's names, as embedded code often does. Built twice: with its own
 * log_print and uart_init (HOST_OWN_NAMES) and without them. The library's
 * commands must behave the same in both, and the host's functions must serve
 * the host's own calls only.
 * Usage: name_clash_host PORT; results on standard output, the library's log
 * on standard error. */
#include <stdarg.h>
#include <stdio.h>

#include "enrolink.h"

#ifdef HOST_OWN_NAMES
static int own_log_calls = 0;
static int own_init_calls = 0;

void log_print(int level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ++own_log_calls;
    printf("host log %d: ", level);
    /* va_start is above; clang 14's analyzer misses it in this C file. */
    vprintf(fmt, args); /* NOLINT(clang-analyzer-valist.Uninitialized) */
    va_end(args);
}

int uart_init(const char *dev, int baud, int data_bits, char parity, int stop_bits) {
    ++own_init_calls;
    printf("host uart_init %s %d %d %c %d\n", dev, baud, data_bits, parity, stop_bits);
    return 42;
}
#endif

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    printf("module_init: %d\n", module_init(argv[1]));
    set_log_level(4);
    printf("module_getStatus: %d\n", module_getStatus());
    set_log_level(2);
    printf("module_getStatus: %d\n", module_getStatus());
#ifdef HOST_OWN_NAMES
    log_print(2, "a message of the host's own\n");
    printf("uart_init: %d\n", uart_init("/dev/host-own", 9600, 7, 'E', 2));
    printf("host log_print calls: %d, host uart_init calls: %d\n", own_log_calls, own_init_calls);
#endif
    return 0;
}
