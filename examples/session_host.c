/* The minimal host on a session: open the module's port with its lock, query
 * its state, list its users; a failure is told by its kind and stage.
 *
 *   session-host /dev/ttyUSB0
 */
#include <enrolink_session.h>
#include <stdio.h>

static int failed(enrolink_session *session, const char *what) {
    const enrolink_failure *why = enrolink_session_last_failure(session);
    fprintf(stderr, "%s: %s (stage %d, request %s)\n", what, enrolink_kind_name(why->kind),
            why->stage, why->sent ? "sent" : "not sent");
    enrolink_session_close(session);
    return 1;
}

int main(int argc, char **argv) {
    enrolink_failure why;
    enrolink_session *module;
    uint8_t list[511];
    int count;
    int i;

    if (argc != 2) {
        fprintf(stderr, "usage: %s DEVICE\n", argv[0]);
        return 2;
    }
    module = enrolink_session_open(argv[1], NULL, NULL, &why);
    if (module == NULL) {
        fprintf(stderr, "cannot open %s: %s\n", argv[1], enrolink_kind_name(why.kind));
        return 1;
    }
    if (enrolink_session_status(module, 0) != 0) { /* 0: the command's own budget */
        return failed(module, "the status query");
    }
    printf("module ready\n");

    count = enrolink_session_user_ids(module, list, 0);
    if (count < 0) {
        return failed(module, "the user id list");
    }
    printf("%d users:", count);
    for (i = 0; i < count; ++i) {
        printf(" %d", list[1 + 2 * i] << 8 | list[2 + 2 * i]);
    }
    printf("\n");
    enrolink_session_close(module);
    return 0;
}
