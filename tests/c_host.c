/* A host written in C99: links the library and uses it through the public
 * header alone. Exit status 0 when every check holds. */
#include <stdio.h>
#include <string.h>

#include "enrolink.h"

static int failures = 0;

static void check(int condition, const char *what) {
    if (!condition) {
        fprintf(stdout, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    const uint8_t header[] = {0x00, 0x00, 0x03, 0x11, 0x00, 0x00};
    uint8_t list[511];
    module_user_info info;
    module_enroll_data request;

    check(sizeof(module_enroll_data) == 35, "enrolment record is 35 bytes");
    check(sizeof(module_user_info) == 35, "user record is 35 bytes");
    check(module_checksum(header, sizeof header) == 0x12, "checksum");

    set_log_level(0); /* the failures below are expected: keep them quiet */
    check(module_init("/nonexistent/enrolink-port") == -1, "missing port refused");
    check(uart_init(NULL, 115200, 8, 'N', 1) == -1, "null path refused");

    /* Every function resolves from C; without a port each command fails. */
    memset(&info, 0, sizeof info);
    memset(&request, 0, sizeof request);
    check(module_getStatus() == -1, "status without a port");
    check(module_deleteUser(1) == -1, "deleteUser without a port");
    check(module_getUserInfo(&info) == -1, "getUserInfo without a port");
    /* The long-budget commands are only linked here, not waited for. */
    {
        int (*enrol)(module_enroll_data) = module_enrollSingle;
        int (*verify)(module_user_info *) = module_verify;
        int (*users)(uint8_t *) = module_getAllUserId;
        int (*plain[])(void) = {module_deleteAll, module_reset};
        int (*version)(uint8_t *) = module_getVersion;
        check(enrol != NULL && verify != NULL && users != NULL && version != NULL &&
                  plain[0] != NULL && plain[1] != NULL,
              "every command links");
    }
    {
        uint32_t len = 1;
        check(uart_write(list, 1, 0) == -1, "write without a port");
        check(uart_read(list, &len, 0) == -1 && len == 1, "read without a port");
        uart_clear();
    }
    log_print(0, "c host: %d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
