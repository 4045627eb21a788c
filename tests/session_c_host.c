/* A C99 host of the session library: two sessions, each on its own port and
 * driven from a thread of its own at the same time, ROUNDS times through
 * status, enrolment, the user id list, the user's record and its deletion,
 * every result checked. Prints one line per port, "PORT: ROUNDS rounds ok" or
 * the first wrong result, and exits 0 when both are ok.
 *
 *   session_c_host PORT_A PORT_B ROUNDS
 */
#include <enrolink_session.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct drive {
    const char *port;
    int rounds;
    char said[256];
};

static int wrong(struct drive *d, enrolink_session *session, const char *what, int round) {
    const enrolink_failure *why = enrolink_session_last_failure(session);
    snprintf(d->said, sizeof d->said, "%s: round %d: %s (kind %s, stage %d)", d->port, round, what,
             enrolink_kind_name(why->kind), why->stage);
    return 1;
}

static int rounds_on(struct drive *d, enrolink_session *session) {
    int round;
    for (round = 0; round < d->rounds; ++round) {
        module_enroll_data request;
        module_user_info user;
        uint8_t list[511];
        char name[32];
        int id;
        memset(&request, 0, sizeof request);
        snprintf(name, sizeof name, "%.20s-%d", strrchr(d->port, '/') + 1, round);
        memcpy(request.user_data, name, strlen(name));
        if (enrolink_session_status(session, 0) != 0) {
            return wrong(d, session, "status", round);
        }
        id = enrolink_session_enroll(session, &request, 0);
        if (id < 0) {
            return wrong(d, session, "enrolment", round);
        }
        if (enrolink_session_user_ids(session, list, 0) != 1 || (list[1] << 8 | list[2]) != id) {
            return wrong(d, session, "user id list", round);
        }
        memset(&user, 0, sizeof user);
        user.id_high = (uint8_t)(id >> 8);
        user.id_low = (uint8_t)id;
        if (enrolink_session_user(session, &user, 0) != 0 ||
            memcmp(user.user_data, request.user_data, sizeof user.user_data) != 0) {
            return wrong(d, session, "user record", round);
        }
        if (enrolink_session_delete_user(session, (uint16_t)id, 0) != 0) {
            return wrong(d, session, "deletion", round);
        }
    }
    snprintf(d->said, sizeof d->said, "%s: %d rounds ok", d->port, d->rounds);
    return 0;
}

static void *drive_one(void *argument) {
    struct drive *d = argument;
    enrolink_failure why;
    enrolink_session *session = enrolink_session_open(d->port, NULL, NULL, &why);
    if (session == NULL) {
        snprintf(d->said, sizeof d->said, "%s: cannot open (kind %s)", d->port,
                 enrolink_kind_name(why.kind));
        return d;
    }
    (void)rounds_on(d, session);
    enrolink_session_close(session);
    return d;
}

int main(int argc, char **argv) {
    struct drive drives[2];
    pthread_t threads[2];
    int i;
    int failed = 0;
    if (argc != 4) {
        fprintf(stderr, "usage: %s PORT_A PORT_B ROUNDS\n", argv[0]);
        return 2;
    }
    for (i = 0; i < 2; ++i) {
        drives[i].port = argv[1 + i];
        drives[i].rounds = atoi(argv[3]);
        drives[i].said[0] = '\0';
        if (pthread_create(&threads[i], NULL, drive_one, &drives[i]) != 0) {
            return 1;
        }
    }
    for (i = 0; i < 2; ++i) {
        pthread_join(threads[i], NULL);
        printf("%s\n", drives[i].said);
        failed |= strstr(drives[i].said, " rounds ok") == NULL;
    }
    return failed;
}
