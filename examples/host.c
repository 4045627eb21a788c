/* A minimal host: open the module's port, query its state, list its users.
 *
 *   host /dev/ttyUSB0
 */
#include <enrolink.h>
#include <stdio.h>

/* Opens the port, checks the module's state and prints the user ids, stopping at the first step
   that fails; a wrong argument count exits with 2, other failures with 1. */
int main(int argc, char **argv) {
    uint8_t list[511];
    int count;
    int i;

    if (argc != 2) {
        fprintf(stderr, "usage: %s DEVICE\n", argv[0]);
        return 2;
    }
    if (module_init(argv[1]) != 0) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    if (module_getStatus() != 0) {
        fprintf(stderr, "the module is not ready\n");
        return 1;
    }
    printf("module ready\n");

    count = module_getAllUserId(list);
    if (count < 0) {
        fprintf(stderr, "cannot list the users\n");
        return 1;
    }
    printf("%d users:", count);
    for (i = 0; i < count; ++i) {
        /* Ids start after one leading byte, high byte first: 0x01 0x2C prints 300. The 511 bytes
           hold 255 ids. */
        printf(" %d", list[1 + 2 * i] << 8 | list[2 + 2 * i]);
    }
    printf("\n");
    return 0;
}
