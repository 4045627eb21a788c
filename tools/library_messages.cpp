/*
 * Turns the text the library logs on a failed call into words a person can act on. A log is split
 * into messages, trace lines are dropped, and each remaining line is tried against the patterns of
 * one constant table; the entry found gives the kind of failure, the plain words and the values
 * the line carried. explain_failure joins those words into one string, and describe_failure adds
 * the kind, the stage and a code or state. The first known cause in the log decides the kind, so
 * the order of the lines matters.
 */
#include "library_messages.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "hex.h"

namespace tools {

namespace {

using enum FailureKind;
using enum MessageRole;

// Shared by the table and split_library_log, which cuts lines at this text, so it has to match
// what the library prints.
constexpr char kReceiveFailed[] = "module_recv Error";
// The longest a logged line can be: a message with a path and the system's
// error text. Longer lines (from a file someone sends) are not tried.
constexpr size_t kLongestMessage = size_t{2} * 4096;

constexpr char kSeeTheLineBefore[] = "See the line before it.";
constexpr char kCheckTheLine[] =
    "Check the wiring (TX to RX), the module's power and the line rate (115200 8N1); "
    "`enrolink decode` shows how much of the answer arrived.";
constexpr char kClearFirst[] =
    "Discard what the port holds (`uart_clear()`, or the tool's `--clear`) before the next "
    "command; `enrolink decode` shows which command the frame answers.";
constexpr char kOtherLayout[] =
    "The module answers in a layout the library does not know (another firmware?); "
    "`enrolink decode` shows what it sent.";
constexpr char kCheckThePort[] =
    "Check the path (`enrolink ports`), that you may open it (the dialout group) and "
    "that it is a serial port.";

// Each entry gives the pattern, kind, role, stage, short words and two longer texts: what happened
// and what to do. Null words mean that the logged line itself is shown. The first entry that
// matches the whole line wins, so a broad pattern must come after a narrower one it also covers.
// Conversions in the words take the pattern's values in order: "error code = 0x1f" becomes "the
// module answered error code = 0x1f".
constexpr LibraryMessage kMessages[] = {
    // A failed receive: its stage number, then the command's own message.
    {"56", kNoAnswer, kCause, 1, "no answer from the module",
     "no sync bytes within the budget: nothing came back before the command's budget ran out",
     "Check that the module is on this port (`enrolink ports --probe`), powered and wired "
     "TX to RX, at 115200 8N1, and that no other program reads the port."},
    {"62", kBadFrame, kCause, 1, "the answer did not start with the sync bytes",
     "the first two bytes were not the sync bytes EF AA: noise, or the rest of an earlier "
     "answer; the bytes after them stay queued",
     "Discard what the port holds (`uart_clear()`, or the tool's `--clear`) and retry; "
     "`enrolink sniff` shows the bytes that came."},
    {"72", kBadFrame, kCause, 2, "the answer's header was incomplete",
     "no header: the sync bytes came, then nothing more within the budget", kCheckTheLine},
    {"78", kBadFrame, kCause, 2, "the answer announced more data than a frame can hold",
     "frame too large: the header announced more than 1018 data bytes; refused before its "
     "data was read",
     "Lost sync or noise, rarely a real frame: discard what the port holds and retry."},
    {"83", kBadFrame, kCause, 3, "the answer's data was incomplete",
     "data and check byte did not all arrive: after the header, nothing more came within the "
     "budget",
     kCheckTheLine},
    {"incomplete frame: %u of %u bytes", kBadFrame, kCause, 0, nullptr,
     "the frame ended before all its bytes arrived: the answer was cut short, and its last "
     "byte is not taken for the check byte",
     kCheckTheLine},
    {"check sum error", kBadFrame, kCause, 0, "the answer's check byte was wrong",
     "the check byte is not the XOR of msgId, size and data: a byte changed on the way",
     "Noise or a wrong line rate; `enrolink decode` shows the check byte expected."},
    {kReceiveFailed, kBadFrame, kEcho, 0, nullptr,
     "the command gave up on the answer; the line before it says why", kSeeTheLineBefore},
    // A whole frame that is not the answer asked for.
    {"msgId Error", kWrongAnswer, kCause, 0, "the answer was not a reply to this command",
     "a whole frame, but not a reply to this command: a notice, or a reply to another "
     "command (often a late answer to an earlier one)",
     kClearFirst},
    {"cmd Error", kWrongAnswer, kCause, 0, "the answer was neither a reply nor a notice",
     "the answer to an enrolment had a msgId other than 0 (reply) or 1 (notice)", kOtherLayout},
    {"id error", kWrongAnswer, kCause, 0, "the answer named another user",
     "the user-info reply is about another user than the one asked for",
     "A late reply to an earlier request looks like this: discard what the port holds and "
     "ask again."},
    {"answer too short: %u data bytes", kWrongAnswer, kCause, 0, nullptr,
     "a whole frame, but too short for what the command reads (a status reply without its "
     "state, a user id list shorter than its count)",
     kOtherLayout},
    {"answer too long: %u data bytes", kWrongAnswer, kCause, 0, nullptr,
     "a user-info reply of more than 37 data bytes; refused, so nothing is written past the "
     "record",
     kOtherLayout},
    {"nid error = 0x%x", kWrongAnswer, kNote, 0, nullptr,
     "an enrolment notice with a nid other than 1; the command goes on all the same",
     "Nothing, unless the enrolment's result looks wrong."},
    // The module's own verdict.
    {"error code = 0x%x", kModuleError, kCause, 0, "the module answered error code = 0x%x",
     "the module refused the command: its reply carried a non-zero error code",
     "See what the module's documentation says of the code (enrolink-sim --help lists "
     "the simulator's)."},
    {"state code = 0x%x", kNotReady, kCause, 0, "the module is not ready (state 0x%x)",
     "the status reply carried a non-zero state: the module is not ready",
     "Wait and query again, or reset the module."},
    {"state error = 0x%x", kNotReady, kCause, 0,
     "the module answered a notice of state 0x%x (not ready)",
     "the enrolment was answered by a notice with a non-zero state: the module is busy or "
     "the enrolment did not complete",
     "Try the enrolment again; the module may still be working on the last one."},
    // The serial port.
    {"uart_init: no device path given", kPort, kCause, 0, nullptr,
     "module_init or uart_init was called without a device path", "Pass the port's path."},
    {"uart_init: unable to open device %s, error is %s", kPort, kCause, 0, nullptr,
     "the port could not be opened, for the system's reason given", kCheckThePort},
    {"uart_init: fcntl failed with error %s", kPort, kCause, 0, nullptr,
     "the port opened, but could not be switched to blocking reads and writes", kCheckThePort},
    {"Baudrate fail!current = %d", kPort, kCause, 0, nullptr,
     "the line rate asked for is not one of the standard rates from 300 to 921600",
     "Use a standard rate; the module speaks 115200."},
    {"uart_init: set uart parameter failed", kPort, kCause, 0, nullptr,
     "the line settings could not be applied (rate, character size, parity, or not a "
     "serial port); the port was closed again",
     kCheckThePort},
    {"uart write failed with error %s", kPort, kCause, 0, nullptr,
     "the request could not be written, for the system's reason given (Input/output "
     "error: the line hung up)",
     "Reconnect the adapter, then open the port again (module_init)."},
    {"uart read failed with error %s", kPort, kCause, 0, nullptr,
     "reading the answer failed, for the system's reason given",
     "Reconnect the adapter, then open the port again (module_init)."},
};

constexpr const char *kTraceLines[] = {
    TraceLines::kCommand,   TraceLines::kSendStart, TraceLines::kSendEnd,
    TraceLines::kRecvStart, TraceLines::kRecvEnd,
};

// Indexed by the numeric value of FailureKind: the order here has to follow the enumerators, and a
// new kind needs its name at the same place.
constexpr const char *kKindNames[] = {
    "port",         "no-answer", "bad-frame", "wrong-answer",
    "module-error", "not-ready", "usage",     "interrupted",
};

bool fits(char conversion, char c) {
    // The <cctype> functions are undefined for negative values other than EOF, which a plain char
    // above 0x7F can be.
    const auto byte = static_cast<unsigned char>(c);
    switch (conversion) {
    case 'x':
        return std::isxdigit(byte) != 0;
    case 'u':
        return std::isdigit(byte) != 0;
    case 'd':
        return std::isdigit(byte) != 0 || c == '-';
    default:
        return true;  // %s
    }
}

// Whether `line` from `at` is an instance of `pattern`. Each conversion takes
// at least one character, as many as let the rest match: a path shown by %s
// may hold any text, the system's error text after it does not.
bool matches(const char *pattern, const std::string &line, size_t at,
             std::vector<std::string> *values) {
    // The pattern is used up, so the line must be too: extra text after a known message makes it a
    // different one.
    if (*pattern == '\0') {
        return at == line.size();
    }
    if (pattern[0] != '%') {
        return at < line.size() && line[at] == pattern[0] &&
               matches(pattern + 1, line, at + 1, values);
    }
    // A '%' in a pattern has to be followed by one conversion letter, since both are skipped
    // together below. There is no escape for a plain '%': "%%" would act like %s.
    const char conversion = pattern[1];
    size_t longest = at;
    while (longest < line.size() && fits(conversion, line[longest])) {
        ++longest;
    }
    // The value is taken only once the rest matched: copying every candidate
    // would cost the square of the line's length.
    for (size_t end = longest; end > at; --end) {
        const size_t taken = values->size();
        if (matches(pattern + 2, line, end, values)) {
            // The recursion has already added the values to the right of this one, so it goes in
            // at the position noted before, which keeps them in pattern order.
            values->insert(values->begin() + static_cast<long>(taken), line.substr(at, end - at));
            return true;
        }
        values->resize(taken);
    }
    return false;
}

// `words` with each conversion replaced by the next of `values`.
std::string with_values(const char *words, const std::vector<std::string> &values) {
    std::string out;
    size_t next = 0;
    for (const char *c = words; *c != '\0'; ++c) {
        // Once the values are used up, a '%' is copied like any other character. The letter after
        // it is not looked at, as each value is text already.
        if (c[0] == '%' && c[1] != '\0' && next < values.size()) {
            out += values[next++];
            ++c;
        } else {
            out += *c;
        }
    }
    return out;
}

// "0xef\t0xaa\t...": one or more bytes as the trace prints them.
bool is_trace_bytes(const std::string &line) {
    std::vector<uint8_t> bytes;
    // The whole line has to be consumed, including the tab after the last byte; a line that only
    // starts with trace bytes does not count.
    return !line.empty() && read_trace_bytes(line, &bytes) == line.size();
}

// The messages of a call's log that tell why it failed.
std::vector<std::string> failure_messages(const std::string &log) {
    std::vector<std::string> messages = split_library_log(log);
    std::erase_if(messages, is_trace_line);
    return messages;
}

// The value a message carries, as written in hex ("0x5" -> 5).
unsigned long hex_value(const std::vector<std::string> &values) {
    // The "0x" is literal text in the patterns, so the value is bare digits: "1f" gives 31.
    return values.empty() ? 0 : std::strtoul(values.front().c_str(), nullptr, 16);
}

}  // namespace

const char *kind_name(FailureKind kind) { return kKindNames[static_cast<int>(kind)]; }

std::span<const LibraryMessage> library_messages() { return kMessages; }

// On success `values` holds the text of each conversion, left to right; on failure it is empty.
// The pointer leads into the constant table and stays valid for the life of the program.
const LibraryMessage *find_library_message(const std::string &line,
                                           std::vector<std::string> *values) {
    values->clear();
    // Backtracking can try many splits of a line, so the length is checked before a pattern is
    // run.
    if (line.size() > kLongestMessage) {
        return nullptr;
    }
    for (const LibraryMessage &message : kMessages) {
        values->clear();
        if (matches(message.text, line, 0, values)) {
            return &message;
        }
    }
    values->clear();
    return nullptr;
}

std::vector<std::string> split_library_log(const std::string &log) {
    std::vector<std::string> messages;
    auto add = [&](const std::string &text) {
        if (!text.empty()) {
            messages.push_back(text);
        }
    };
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) {
            end = log.size();
        }
        std::string line = log.substr(start, end - start);
        start = end + 1;
        // The marker becomes a message of its own wherever it stands: "abcmodule_recv Errordef"
        // gives "abc", "module_recv Error" and "def". Each round erases at least the marker, so
        // the loop ends.
        for (size_t at; (at = line.find(kReceiveFailed)) != std::string::npos;) {
            add(line.substr(0, at));
            add(kReceiveFailed);
            line.erase(0, at + std::strlen(kReceiveFailed));
        }
        add(line);
    }
    return messages;
}

bool is_trace_line(const std::string &line) {
    std::vector<std::string> values;
    for (const char *pattern : kTraceLines) {
        values.clear();
        if (matches(pattern, line, 0, &values)) {
            return true;
        }
    }
    return is_trace_bytes(line);
}

// Appends the bytes it reads and returns how many characters they took, so a caller can tell a
// whole line from one cut short. "0xef\t0xaa\t" gives two bytes and 10; without the last tab it
// gives one byte and 5, as the second item might still lack a digit.
size_t read_trace_bytes(std::string_view line, std::vector<uint8_t> *bytes) {
    size_t taken = 0;
    for (;;) {
        // With no tab left, find returns npos and the length becomes huge, which substr cuts to
        // the rest of the line. At the end of the line the item is empty and the loop returns.
        const std::string_view item = line.substr(taken, line.find('\t', taken) - taken);
        // "0x", one or two hex digits, then the tab.
        if (item.size() < 3 || item.size() > 4 || item.substr(0, 2) != "0x" ||
            taken + item.size() >= line.size()) {
            return taken;
        }
        int value = 0;
        for (char c : item.substr(2)) {
            const int digit = hex_digit(c);
            if (digit < 0) {
                return taken;
            }
            value = value * 16 + digit;
        }
        bytes->push_back(static_cast<uint8_t>(value));
        taken += item.size() + 1;
    }
}

// The messages "uart write failed with error Bad file descriptor", "56" and "module_recv Error"
// give "uart write failed with error Bad file descriptor; no answer from the module": the first
// entry has no words and shows its line, the second has words, and the echo is skipped.
std::string explain_failure(const std::string &log) {
    std::string out;
    std::vector<std::string> values;
    for (const std::string &line : failure_messages(log)) {
        const LibraryMessage *known = find_library_message(line, &values);
        if (known != nullptr && known->role == kEcho) {
            continue;
        }
        const std::string reason =
            known != nullptr && known->words != nullptr ? with_values(known->words, values) : line;
        out += (out.empty() ? "" : "; ") + reason;
    }
    // Reached with an empty log, or with one of trace and echo lines alone.
    return out.empty() ? "the module refused" : out;
}

FailureReport describe_failure(const std::string &log) {
    FailureReport report;
    report.words = explain_failure(log);
    report.log = failure_messages(log);
    bool cause_found = false;
    std::vector<std::string> values;
    for (const std::string &line : report.log) {
        const LibraryMessage *known = find_library_message(line, &values);
        if (known == nullptr) {
            continue;
        }
        // The stage is taken before the role and cause checks, since the line that carries it need
        // not be the first cause. With the three messages traced at explain_failure the kind is
        // kPort, yet the stage is 1, from "56".
        if (report.stage == 0) {
            report.stage = known->read_stage;
        }
        if (known->role != kCause || cause_found) {
            continue;
        }
        cause_found = true;
        report.kind = known->kind;
        // `values` still belongs to this line's match here; the next search clears it.
        if (known->kind == kModuleError) {
            report.code = hex_value(values);
        } else if (known->kind == kNotReady) {
            report.state = hex_value(values);
        }
    }
    return report;
}

}  // namespace tools
