/*
 * enrolink: drive a user-enrolment and verification module on a serial port.
 *
 * Usage
 *   Call module_init("/dev/ttyS1") once, then any module_* command, one at a
 *   time. Every command writes one request frame, reads one answer frame and
 *   checks it before it returns.
 *
 * Return codes
 *   Every int-returning function gives -1 on failure and logs the reason on
 *   standard error. Success is 0, except module_enrollSingle (the new user id,
 *   0..65535) and module_getAllUserId (the number of users, 0..255).
 *   Records and buffers passed in are written only on success; on failure they
 *   are left exactly as they were.
 *
 * Time budgets
 *   An answer is read in three stages (sync bytes, header, data); each stage
 *   waits at most the command's budget, polling every 10 ms. A command that
 *   gets no answer therefore fails after about one budget, and a command whose
 *   answer stalls after it started can take up to three budgets.
 *
 * Thread safety
 *   None. The library holds one serial port for the whole process and has no
 *   locks; overlapping calls would interleave their frames on the line. Issue
 *   one call at a time (serialise them yourself if several threads use it).
 *
 * Tracing
 *   Messages go to standard error, unprefixed and flushed at once. Level 2
 *   (the default threshold) prints failures only; set_log_level(4) also traces
 *   every command name and every frame byte sent and received; 0 or 1 silences
 *   the library.
 *
 * Bytes left in the port
 *   Enrolment and verification discard whatever the port holds before they
 *   send. The other commands do not: after a failed command, call uart_clear()
 *   before the next one if a late answer may still arrive.
 *
 * Pointer arguments
 *   Each function below says of its pointers whether they may be NULL and
 *   whether the library reads them, writes them or both. A pointer that must
 *   not be NULL is not checked: NULL there is undefined behaviour. Nothing is
 *   kept after a call returns.
 */
#ifndef ENROLINK_H
#define ENROLINK_H

#include <stdint.h>

#if defined(__GNUC__)
#define ENROLINK_API __attribute__((visibility("default")))
#define ENROLINK_PRINTF(fmt_pos, args_pos) __attribute__((format(printf, fmt_pos, args_pos)))
#else
#define ENROLINK_API
#define ENROLINK_PRINTF(fmt_pos, args_pos)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Enrolment request: 35 bytes, sent to the module as they are. */
typedef struct {
    uint8_t enroll_attr;
    uint8_t user_data[32];
    uint8_t enroll_param1;
    uint8_t enroll_param2;
} module_enroll_data;

/* One user as the module describes it: 35 bytes, id high byte first. */
typedef struct {
    uint8_t id_high;
    uint8_t id_low;
    uint8_t user_data[32]; /* as the module sent them; no terminator */
    uint8_t user_attr;
} module_user_info;

/* Open the module's port at 115200 baud, 8 data bits, no parity, one stop
 * bit. 0 on success, -1 on failure. Call it first.
 * dev: read; the device path. NULL fails with -1 ("no device path given"). */
ENROLINK_API int module_init(const char *dev);

/* Query the module's state. 0 when it answers with error code 0 and state 0,
 * -1 otherwise. Budget 200 ms per stage. */
ENROLINK_API int module_getStatus(void);

/* XOR of the len bytes at data (0 when len is 0): the frame check byte.
 * data: read, len bytes; may be NULL only when len is 0. */
ENROLINK_API uint8_t module_checksum(const uint8_t *data, uint32_t len);

/* Enrol a user. The new user id (0..65535) on success, -1 on failure.
 * Discards pending port bytes first. Budget 12000 ms per stage.
 * request: passed by value, sent as it is. */
ENROLINK_API int module_enrollSingle(module_enroll_data request);

/* Verify a user; fills *result with the recognised user. 0 on success, -1 on
 * failure. Discards pending port bytes first. Budget 12000 ms per stage.
 * result: written (all 35 bytes) on success only; not read; not NULL. */
ENROLINK_API int module_verify(module_user_info *result);

/* List the stored user ids into list: list[0] is the count, then two bytes
 * per id, high byte first. The count (0..255) on success, -1 on failure.
 * Budget 12000 ms per stage.
 * list: room for 511 bytes; written on success only, 1 + 2 * count bytes
 * (the rest is left as it was); not read; not NULL. */
ENROLINK_API int module_getAllUserId(uint8_t *list);

/* Read the record of the user named by info->id_high and info->id_low; fills
 * user_data and user_attr. 0 on success, -1 on failure. Budget 300 ms per
 * stage.
 * info: read (id_high, id_low) and, on success only, written (user_data,
 * user_attr; the id bytes are never written); not NULL. A full reply (37
 * data bytes) fills all 32 bytes of user_data; a short one of size 5 to 36
 * fills only the first size - 5 bytes, leaves the rest of user_data as it
 * was, and takes user_attr from its last byte. A reply of fewer than 5 or
 * more than 37 data bytes, or one naming another user, fails. */
ENROLINK_API int module_getUserInfo(module_user_info *info);

/* Delete one user. 0 on success, -1 on failure. Budget 300 ms per stage. */
ENROLINK_API int module_deleteUser(uint16_t user_id);

/* Delete every user. 0 on success, -1 on failure. Budget 1200 ms per stage. */
ENROLINK_API int module_deleteAll(void);

/* Reset the module. 0 on success, -1 on failure. Budget 1100 ms per stage. */
ENROLINK_API int module_reset(void);

/* Copy the module's 32 version bytes to version (no terminator added). 0 on
 * success, -1 on failure. Budget 1200 ms per stage.
 * version: room for 32 bytes; written on success only, exactly 32 bytes; not
 * read; not NULL. */
ENROLINK_API int module_getVersion(uint8_t *version);

/* Open dev and set the line to raw mode with the given rate (300..921600, one
 * of the standard rates), data bits (7 or 8) and parity ('N', 'O', 'E', 'S',
 * either case). One stop bit, no flow control: stop_bits is not consulted.
 * 0 on success, -1 on failure (the previous port stays in use). A second
 * successful call replaces and closes the previous port.
 * dev: read; the device path. NULL fails with -1 ("no device path given"). */
ENROLINK_API int uart_init(const char *dev, int baud, int data_bits, char parity, int stop_bits);

/* Write all len bytes to the port. 0 on success, -1 on a write error.
 * reserved is not used.
 * data: read, len bytes; may be NULL only when len is 0. */
ENROLINK_API int uart_write(const uint8_t *data, uint32_t len, int reserved);

/* Wait up to budget_ms (at least 10) for *len bytes, polling every 10 ms,
 * then read them into buf. 0 on success with *len set to the count read (all
 * of it, or what had arrived when the budget ran out); -1 on a read error or
 * when nothing arrived, *len unchanged.
 * buf: written, at most *len bytes (exactly the count read); may be NULL only
 * when *len is 0. len: read (the count wanted) and, on success, written (the
 * count read); not NULL. */
ENROLINK_API int uart_read(uint8_t *buf, uint32_t *len, uint32_t budget_ms);

/* Discard unread input and unsent output of the port. */
ENROLINK_API void uart_clear(void);

/* Set the log threshold: messages at a level up to it are printed (2 by
 * default: failures; 4: frame traces too). */
ENROLINK_API void set_log_level(uint32_t level);

/* Print a printf-style message on standard error when level is not above the
 * threshold. No prefix or line end is added.
 * fmt: read, with the values it asks for, only when the message is printed;
 * not NULL. */
ENROLINK_API void log_print(int level, const char *fmt, ...) ENROLINK_PRINTF(2, 3);

#ifdef __cplusplus
}
#endif

#endif /* ENROLINK_H */
