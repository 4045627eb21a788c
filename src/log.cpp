#include "log.h"

#include <cstdio>

namespace enrolink::core {

namespace {

// Longer than any message the core logs with a path (PATH_MAX) and a
// system's error text: what a sink gets is never cut.
constexpr size_t kSinkLineSize = 4096 + 256;

// Takes the numbers a message's format carries from `args`, in order,
// skipping its texts: they are the values of the failure it records.
void take_values(const char *format, va_list args, failure *record) {
    for (const char *at = format; *at != '\0'; ++at) {
        if (*at != '%') {
            continue;
        }
        ++at;
        if (*at == 's') {
            (void)va_arg(args, const char *);
        } else if (*at == 'u' || *at == 'x') {
            const unsigned int value = va_arg(args, unsigned int);
            if (record->value_count < static_cast<int>(std::size(record->values))) {
                record->values[record->value_count++] = value;
            }
        } else if (*at == 'd') {
            const int value = va_arg(args, int);
            if (record->value_count < static_cast<int>(std::size(record->values))) {
                record->values[record->value_count++] = static_cast<uint32_t>(value);
            }
        }
    }
}

void record_cause(session &s, const message &msg, int error_number, va_list args) {
    failure &record = s.last;
    if (record.stage == 0) {
        record.stage = msg.stage;
    }
    if (msg.role != protocol::Role::kCause || record.row >= 0) {
        return;
    }
    record.row = msg.row;
    record.kind = msg.kind;
    record.error_number = error_number;
    record.value_count = 0;
    take_values(msg.format, args, &record);
    if (msg.has_code && record.value_count > 0) {
        record.code = static_cast<int>(record.values[0]);
    }
    if (msg.has_state && record.value_count > 0) {
        record.state = static_cast<int>(record.values[0]);
    }
}

}  // namespace

void log_line_v(session &s, int level, const char *fmt, va_list args) {
    if (!log_enabled(s, level)) {
        return;
    }
    if (s.sink == nullptr) {
        // A failed write to stderr has nowhere to be reported.
        (void)std::vfprintf(stderr, fmt, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
        (void)std::fflush(stderr);
        return;
    }
    char text[kSinkLineSize];
    (void)std::vsnprintf(text, sizeof text, fmt, args);
    s.sink(s.sink_context, level, text);
}

void log_line(session &s, int level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_line_v(s, level, fmt, args);
    va_end(args);
}

void report_cancelled(session &s) {
    static constexpr message kCancelledBefore =
        failure_message("enrolink_session: the call was cancelled before its request was sent\n");
    static constexpr message kCancelledAfter =
        failure_message("enrolink_session: the call was cancelled after its request was sent\n");
    report(s, s.last.sent ? kCancelledAfter : kCancelledBefore, 0);
}

void begin_call(session &s, int command) {
    s.last = failure{};
    s.last.command = command;
}

void report(session &s, const message &msg, int error_number, ...) {
    va_list args;
    va_start(args, error_number);
    va_list values;
    va_copy(values, args);
    record_cause(s, msg, error_number, values);
    va_end(values);
    log_line_v(s, kLogError, msg.format, args);
    va_end(args);
}

}  // namespace enrolink::core
