// The library's fixed messages, read for people and for programs: the one
// table that says what each message means.
#ifndef ENROLINK_COMMON_LIBRARY_MESSAGES_H
#define ENROLINK_COMMON_LIBRARY_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/facts.h"

namespace common {

// How a call failed, in terms a program can act on; the kinds and the
// messages are the protocol's tables.
using FailureKind = protocol::Kind;
using MessageRole = protocol::Role;
using LibraryMessage = protocol::Message;

// The kind's name in JSON and in words: "port", "no-answer", ...
const char *kind_name(FailureKind kind);

std::span<const LibraryMessage> library_messages();

// The table row that `line` is an instance of, with the values it carries
// in `values`; nullptr for a line the library does not log (also for any
// line longer than a message with a path can be).
const LibraryMessage *find_library_message(const std::string &line,
                                           std::vector<std::string> *values);

// The library's log of one call, one message per element. "module_recv
// Error", logged without a line end by most commands, is split from what
// runs on after it.
std::vector<std::string> split_library_log(const std::string &log);

// "module_recv Error", the receive's echo.
std::string_view receive_echo();

// The messages of split_library_log(), each handed to `each` as it is found,
// a view into `log` (or the echo): a line of many messages is split without
// a copy of each.
template <typename Each>
void each_library_message(std::string_view log, Each &&each) {
    const std::string_view echo = receive_echo();
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string_view::npos) {
            end = log.size();
        }
        // Each echo is cut off where it is found; the rest is searched on
        // from there, so that a line of many takes linear time.
        const std::string_view line = log.substr(start, end - start);
        size_t from = 0;
        for (size_t at; (at = line.find(echo, from)) != std::string_view::npos;) {
            if (at != from) {
                each(line.substr(from, at - from));
            }
            each(echo);
            from = at + echo.size();
        }
        if (from != line.size()) {
            each(line.substr(from));
        }
        start = end + 1;
    }
}

// What the library prints at log level 4 around the messages above: each
// command's name, then each frame sent and received as "0x%x\t" items
// between its start and end lines.
using TraceLines = protocol::TraceLines;

// Whether `line` is one of the library's trace lines (log level 4): the
// command's name, a banner around a frame, or a frame's bytes as "0x%x\t"
// items. Never part of why a call failed.
bool is_trace_line(const std::string &line);

// Reads the "0x%x\t" items that lead `line` (a byte each, as the trace
// prints them: "0xef\t0x0\t"), appending the bytes to `bytes`; returns how
// many characters of `line` they took.
size_t read_trace_bytes(std::string_view line, std::vector<uint8_t> *bytes);

// The log of a failed call told in one line for people: the words of each
// message ("; " between them), unknown lines as they are, trace lines left
// out.
std::string explain_failure(const std::string &log);

// A failed call, read through the table for a program to act on.
struct FailureReport {
    FailureKind kind = FailureKind::kUnknown;  // of the first cause; kUnknown when none is known
    int stage = 0;                             // the read stage named; 0 when none
    std::optional<unsigned long> code;         // kModuleError: the module's error code
    std::optional<unsigned long> state;        // kNotReady: the state it reported
    std::string words;                         // explain_failure()
    std::optional<std::string> device;         // kPort: the device, when another program tells it
    std::vector<std::string> log;              // split_library_log(), trace lines left out
    const LibraryMessage *cause = nullptr;     // the first cause's row; nullptr when none
    std::vector<std::string> cause_values;     // the values its line carries, in order
};

FailureReport describe_failure(const std::string &log);

}  // namespace common

#endif
