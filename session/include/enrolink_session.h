/* enrolink sessions: one handle per module, for programs that drive several
 * modules, bound each call's wait, or act on why a call failed.
 *
 *   enrolink_failure why;
 *   enrolink_session *door = enrolink_session_open("/dev/ttyUSB0", NULL, NULL, &why);
 *   if (door == NULL) { ... why.kind, why.error_number ... }
 *   if (enrolink_session_status(door, 0) != 0) {
 *       const enrolink_failure *failed = enrolink_session_last_failure(door);
 *       ... failed->kind, failed->stage, failed->code, failed->state, failed->sent ...
 *   }
 *   enrolink_session_close(door);
 *
 * A session opens its port at 115200 baud 8N1, raw, like module_init(), and
 * holds an exclusive, non-blocking flock(2) on the file it opened for as long
 * as it is open: a second session on the same port, under whatever path,
 * fails at once as busy, and so does the enrolink tool or the Python package.
 * A host that opens the port some other way (module_init() among them) takes
 * no lock and is not kept out.
 *
 * The commands are those of <enrolink.h>, with the same frames, checks,
 * results and log lines. Each takes a budget in milliseconds: 0 keeps the
 * command's own; any other value bounds each of the answer's three read
 * stages instead, so a call can take up to three times the budget.
 *
 * Failures are values: a call that returns -1 leaves its reason in
 * enrolink_session_last_failure(), recorded where the library logged it,
 * whatever the log level.
 *
 * Rules
 * - One call at a time per session: a session has no lock of its own, so
 *   a program that shares one between threads serialises its calls itself
 *   (enrolink_session_cancel() alone may come from any thread). Different
 *   sessions may be used from different threads at once.
 * - A session belongs to the process that opened it: used in a child made by
 *   fork(), every call fails at once as ENROLINK_KIND_USAGE, sending nothing;
 *   closing it there only gives back the child's descriptor (the parent keeps
 *   the port and its lock).
 * - Every function but enrolink_session_close() takes a session that
 *   enrolink_session_open() returned and that is not closed yet.
 * - This library and libenrolink each hold their own copy of the core, with
 *   state of their own. A program that uses the 17 functions of <enrolink.h>
 *   and a session on the same port gets no protection from either against
 *   the other: their frames would interleave on the line.
 *
 * Compiles as C99 and as C++. */
#ifndef ENROLINK_SESSION_H
#define ENROLINK_SESSION_H

#include <stdint.h>

#include "enrolink.h"

#if defined(__GNUC__)
#define ENROLINK_SESSION_API __attribute__((visibility("default")))
#else
#define ENROLINK_SESSION_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct enrolink_session enrolink_session;

/* The kinds of failure, in the order of the protocol's table of kinds
 * (protocol/protocol.json), after ENROLINK_KIND_NONE. */
enum enrolink_kind {
    ENROLINK_KIND_NONE = 0,     /* the call succeeded */
    ENROLINK_KIND_PORT,         /* the port could not be opened, set up, locked, written or read */
    ENROLINK_KIND_NO_ANSWER,    /* nothing came back within the budget */
    ENROLINK_KIND_BAD_FRAME,    /* bytes came back, but not one whole, checked frame */
    ENROLINK_KIND_WRONG_ANSWER, /* a whole, checked frame, but not the answer the command needs */
    ENROLINK_KIND_MODULE_ERROR, /* the module answered with a non-zero error code */
    ENROLINK_KIND_NOT_READY,    /* the module answered with a non-zero state */
    ENROLINK_KIND_USAGE,        /* the call was made wrongly: nothing was sent */
    ENROLINK_KIND_INTERRUPTED,  /* not given by this library: its waits go on after a signal */
    ENROLINK_KIND_UNKNOWN,      /* not given by this library */
    ENROLINK_KIND_FILE,         /* not given by this library */
    ENROLINK_KIND_CANCELLED,    /* enrolink_session_cancel() ended the call */
    ENROLINK_KIND_REFUSED       /* not given by this library: enrolinkd's refusal of a role */
};

/* Why the last call failed. */
typedef struct {
    int kind;    /* an enum enrolink_kind */
    int stage;   /* the read stage named: 1 sync bytes, 2 header, 3 data and check byte; 0 none */
    int message; /* the row of the protocol's messages logged as the cause; -1 for none */
    int code;    /* ENROLINK_KIND_MODULE_ERROR: the module's error code; otherwise -1 */
    int state;   /* ENROLINK_KIND_NOT_READY: the state the module reported; otherwise -1 */
    uint32_t values[2]; /* the numbers the cause's message carries, in order */
    int value_count;
    int error_number; /* errno of the system call that failed; 0 for none */
    int sent;         /* 1 when the whole request had been written before the failure */
    int command;      /* the command id of the call; -1 for the opening */
} enrolink_failure;

/* Receives each log line of a session whose level is within its threshold,
 * formatted, with its own line end where it has one (the byte traces and
 * "module_recv Error" have none). Called from the thread making the call. */
typedef void (*enrolink_log_sink)(void *context, int level, const char *text);

/* Opens the port at `path` with its lock. `sink` gets the session's log
 * lines, the opening's too; NULL writes them to standard error, as the C
 * library does. The threshold starts at 2 (failures only). Returns the
 * session, or NULL with the reason in `*failure` (when not NULL; it is
 * cleared on success), and errno ENOMEM when no memory was left. */
ENROLINK_SESSION_API enrolink_session *enrolink_session_open(const char *path,
                                                             enrolink_log_sink sink, void *context,
                                                             enrolink_failure *failure);

/* Closes the port, which gives back its lock, and frees the session. NULL
 * is allowed. */
ENROLINK_SESSION_API void enrolink_session_close(enrolink_session *session);

/* The reason of the last call's failure; kind ENROLINK_KIND_NONE after a
 * call that succeeded. Valid until the next call on the session. */
ENROLINK_SESSION_API const enrolink_failure *enrolink_session_last_failure(
    const enrolink_session *session);

/* The session's log: where the lines go and up to which level. */
ENROLINK_SESSION_API void enrolink_session_set_log(enrolink_session *session,
                                                   enrolink_log_sink sink, void *context);
ENROLINK_SESSION_API void enrolink_session_set_log_level(enrolink_session *session, uint32_t level);

/* The commands: results as their <enrolink.h> functions give them, -1 on
 * failure with the reason in enrolink_session_last_failure(). */
ENROLINK_SESSION_API int enrolink_session_status(enrolink_session *session, uint32_t budget_ms);
ENROLINK_SESSION_API int enrolink_session_reset(enrolink_session *session, uint32_t budget_ms);
ENROLINK_SESSION_API int enrolink_session_version(enrolink_session *session, uint8_t *version,
                                                  uint32_t budget_ms);
ENROLINK_SESSION_API int enrolink_session_enroll(enrolink_session *session,
                                                 const module_enroll_data *request,
                                                 uint32_t budget_ms);
ENROLINK_SESSION_API int enrolink_session_verify(enrolink_session *session,
                                                 module_user_info *result, uint32_t budget_ms);
ENROLINK_SESSION_API int enrolink_session_user_ids(enrolink_session *session, uint8_t *list,
                                                   uint32_t budget_ms);
ENROLINK_SESSION_API int enrolink_session_user(enrolink_session *session, module_user_info *info,
                                               uint32_t budget_ms);
ENROLINK_SESSION_API int enrolink_session_delete_user(enrolink_session *session, uint16_t user_id,
                                                      uint32_t budget_ms);
ENROLINK_SESSION_API int enrolink_session_delete_all(enrolink_session *session, uint32_t budget_ms);

/* Bytes a reply of enrolink_session_command() may hold: the most an answer
 * frame's data holds, less the command id and the error code. */
#define ENROLINK_SESSION_REPLY_SIZE 1016

/* Any command of the protocol's table (protocol/protocol.json) by its id,
 * its request and reply as the frames carry them, laid out as the command's
 * row describes its fields: `request` holds the request's data
 * (`request_size` bytes, the row's request size), and on success `reply`,
 * which has room for ENROLINK_SESSION_REPLY_SIZE bytes, gets the answer's
 * data after the command id and the error code, `*reply_size` their count.
 * The commands of <enrolink.h> run as their functions above run them, with
 * the same checks and lines (the verification sends its own two bytes,
 * whatever `request` holds); their replies are given in the frame's layout.
 * Returns 0, or -1 with the reason in enrolink_session_last_failure(): an
 * id the library does not know, or a request of another size, fails as
 * ENROLINK_KIND_USAGE and sends nothing. */
ENROLINK_SESSION_API int enrolink_session_command(enrolink_session *session, uint8_t command,
                                                  const uint8_t *request, uint32_t request_size,
                                                  uint8_t *reply, uint32_t *reply_size,
                                                  uint32_t budget_ms);

/* Ends the call in progress on `session` at its next 10 ms step, failing as
 * ENROLINK_KIND_CANCELLED (`sent` says whether the module had the request and
 * may still carry it out); with no call in progress, the next call fails so
 * at its start, sending nothing. Safe from any thread, and from a signal
 * handler. enrolink_session_withdraw_cancel() takes back a cancel that no
 * call has acted on yet: for a caller that cancels only the call it knows
 * to be in progress. */
ENROLINK_SESSION_API void enrolink_session_cancel(enrolink_session *session);
ENROLINK_SESSION_API void enrolink_session_withdraw_cancel(enrolink_session *session);

/* The line itself, as uart_clear() and uart_read() on the session's port:
 * for a caller that discards what a late answer left. */
ENROLINK_SESSION_API void enrolink_session_discard(enrolink_session *session);
ENROLINK_SESSION_API int enrolink_session_read(enrolink_session *session, uint8_t *buf,
                                               uint32_t *len, uint32_t budget_ms);

/* The name of a kind, as the tools' --json and the Python package give it:
 * "port", "no-answer", ...; "none" for ENROLINK_KIND_NONE, NULL for a value
 * that is no kind. */
ENROLINK_SESSION_API const char *enrolink_kind_name(int kind);

#ifdef __cplusplus
}
#endif

#endif /* ENROLINK_SESSION_H */
