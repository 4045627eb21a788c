// The session: everything one conversation with one module needs, passed to
// the core's free functions. The exported C functions run on one default
// session; the session library opens as many as its callers ask for.
#ifndef ENROLINK_SRC_SESSION_H
#define ENROLINK_SRC_SESSION_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <iterator>

#include "protocol/facts.h"

namespace enrolink::core {

struct session;

// How bytes reach the module. The serial port is one transport; another
// (a stream to a serial device server, say) brings its own table and keeps
// what it needs behind `session::transport_context`. Each operation logs
// and records its own failures on the session.
struct transport_ops {
    // All `len` bytes written: 0; -1 on a failure.
    int (*write)(session &s, const uint8_t *data, uint32_t len);
    // Waits for `*len` bytes in 10 ms steps for at most `budget_ms`; 0 with
    // `*len` the count read (the whole count, or what came by the end), -1
    // when nothing came or the read failed, kReadCancelled when the session
    // was cancelled (checked before every step; nothing is logged).
    int (*read)(session &s, uint8_t *buf, uint32_t *len, uint32_t budget_ms);
    // Discards what is queued both ways.
    void (*clear)(session &s);
    // Gives the connection back; the session is closed afterwards.
    void (*close)(session &s);
};

// Where the session's log lines go: null is standard error, flushed after
// every message, as the C interface promises. A sink gets each message
// formatted, at its level, once the threshold let it through.
using log_sink = void (*)(void *context, int level, const char *text);

// The reason of a call's failure, recorded where the core logs it: the
// first cause of a call wins, as it is the one the later lines follow from.
struct failure {
    int row = -1;  // the row of protocol::kMessages logged as the cause; -1: no failure
    protocol::Kind kind = protocol::Kind::kUnknown;
    int stage = 0;            // the read stage (1 to 3) the log names; 0 for none
    int code = -1;            // the module's error code (module-error), else -1
    int state = -1;           // the state the module reported (not-ready), else -1
    uint32_t values[2] = {};  // the numbers the cause's line carries, in order
    int value_count = 0;
    int error_number = 0;  // errno of a failed system call; 0 for none
    bool sent = false;     // the whole request had been written
    int command = -1;      // the command id of the call; -1 outside a command
};

// The transport of a serial port.
extern const transport_ops kSerialTransport;

// What a transport's read gives when the session was cancelled.
constexpr int kReadCancelled = -2;

struct session {
    int fd = -1;  // until a port is opened, the serial transport works on -1
    const transport_ops *transport = &kSerialTransport;
    void *transport_context = nullptr;
    uint32_t log_level = 2;
    log_sink sink = nullptr;
    void *sink_context = nullptr;
    failure last;
    // Set from any thread to end the call in progress at its next 10 ms step
    // (or the next call at its start); cleared by the call that acts on it.
    // Only the session library sets it: the C interface's calls never end so.
    std::atomic<bool> cancel_requested{false};
};

// Whether a cancel was asked for; taking it clears it.
inline bool take_cancel(session &s) {
    return s.cancel_requested.load(std::memory_order_relaxed) && s.cancel_requested.exchange(false);
}

// Logs and records that the call was cancelled, before or after its request
// was written.
void report_cancelled(session &s);

// The levels the library itself uses.
constexpr int kLogError = 2;
constexpr int kLogTrace = 4;

// Whether a message at `level` would be printed; lets a caller skip building
// a long trace that nobody sees. Compared unsigned, so a negative level
// counts as a very large one.
inline bool log_enabled(const session &s, int level) {
    return static_cast<uint32_t>(level) <= s.log_level;
}

// Formats and hands one message to the session's sink.
void log_line(session &s, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void log_line_v(session &s, int level, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));

// The row of protocol::kMessages whose text `format` logs (its line end left
// out); -1 when the table has none. Evaluated at compile time for every
// message the core logs, so each of them is in the table.
constexpr int message_row(const char *format) {
    for (int row = 0; row < static_cast<int>(std::size(protocol::kMessages)); ++row) {
        const char *a = format;
        const char *b = protocol::kMessages[row].text;
        for (; *b != '\0' && *a == *b; ++a, ++b) {
        }
        if (*b == '\0' && (*a == '\0' || (a[0] == '\n' && a[1] == '\0'))) {
            return row;
        }
    }
    return -1;
}

// One failure message of the core: its printf format, its table row and
// what the row says of it, taken while the core compiles (so that the
// library holds no copy of the table).
struct message {
    const char *format;
    int row;
    protocol::Role role;
    protocol::Kind kind;
    int stage;
    bool has_code;   // its first value is the module's error code
    bool has_state;  // its first value is the module's state
};

// Not constexpr: reaching it in failure_message stops the compile.
void message_missing_from_protocol_json();

consteval message failure_message(const char *format) {
    const int row = message_row(format);
    if (row < 0) {
        message_missing_from_protocol_json();
    }
    const protocol::Message &facts = protocol::kMessages[row];
    const protocol::KindRow &kind = protocol::kind_row(facts.kind);
    return {format, row, facts.role, facts.kind, facts.stage, kind.has_code, kind.has_state};
}

// Forgets the last call's failure: a new call begins.
void begin_call(session &s, int command);

// Logs `msg` at the error level with its values (printf's, after
// `error_number`, the errno behind it or 0). A cause is recorded as the
// call's failure unless an earlier cause was; the stage is the first one the
// call's messages name.
void report(session &s, const message &msg, int error_number, ...);

// Whether an opening takes an exclusive flock(2) on the file it opened,
// before the line is set up (which discards pending input: that must not
// happen to a port another program is using). An opening with the lock
// also refuses a path that names no terminal.
enum open_lock { kNoLock, kTakeLock };

// Opens `dev` as a serial line: raw, at `baud`, with `data_bits` and
// `parity`; on success it is the session's port (a port it held before is
// closed). 0, or -1 with the session as it was.
int open_serial(session &s, const char *dev, int baud, int data_bits, char parity,
                open_lock lock = kNoLock);

// Closes the session's port, whatever its transport.
void close_port(session &s);

// The session's transfers, through its transport.
int port_write(session &s, const uint8_t *data, uint32_t len);
int port_read(session &s, uint8_t *buf, uint32_t *len, uint32_t budget_ms);
void port_clear(session &s);

}  // namespace enrolink::core

#endif
