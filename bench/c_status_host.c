/* The smallest C host of one status query, for tool_startup.py to hold the
 * tool's start-up against: open the port, ask once, say so.
 *
 *   c_status_host DEVICE
 */
#include <enrolink.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        (void)fprintf(stderr, "usage: %s DEVICE\n", argv[0]);
        return 2;
    }
    if (module_init(argv[1]) != 0 || module_getStatus() != 0) {
        return 1;
    }
    printf("module ready (state 0)\n");
    return 0;
}
