#include "common/library_messages.h"

#include <cctype>
#include <cstdlib>

#include "common/hex.h"

namespace common {

namespace {

// MessageRole by its own name: clang 14 takes no alias after using enum.
using enum protocol::Role;

// "module_recv Error": the one echo, logged by most commands without a line
// end, so that what runs on after it must be split from it.
constexpr const char *receive_failed() {
    for (const LibraryMessage &message : protocol::kMessages) {
        if (message.role == MessageRole::kEcho) {
            return message.text;
        }
    }
    return nullptr;
}
constexpr const char *kReceiveFailed = receive_failed();
static_assert(kReceiveFailed != nullptr, "the message table has the receive's echo");
// The longest a logged line can be: a message with a path and the system's
// error text. Longer lines (from a file someone sends) are not tried.
constexpr size_t kLongestMessage = size_t{2} * 4096;

constexpr const char *kTraceLines[] = {
    TraceLines::kCommand,   TraceLines::kSendStart, TraceLines::kSendEnd,
    TraceLines::kRecvStart, TraceLines::kRecvEnd,
};

bool fits(char conversion, char c) {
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
    if (*pattern == '\0') {
        return at == line.size();
    }
    if (pattern[0] != '%') {
        return at < line.size() && line[at] == pattern[0] &&
               matches(pattern + 1, line, at + 1, values);
    }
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
    return values.empty() ? 0 : std::strtoul(values.front().c_str(), nullptr, 16);
}

}  // namespace

const char *kind_name(FailureKind kind) { return protocol::kind_row(kind).name; }

std::span<const LibraryMessage> library_messages() { return protocol::kMessages; }

namespace {

const LibraryMessage *first_match(const std::string &line, std::vector<std::string> *values) {
    values->clear();
    if (line.size() > kLongestMessage) {
        return nullptr;
    }
    for (const LibraryMessage &message : protocol::kMessages) {
        values->clear();
        if (matches(message.text, line, 0, values)) {
            return &message;
        }
    }
    values->clear();
    return nullptr;
}

}  // namespace

const LibraryMessage *find_library_message(const std::string &line,
                                           std::vector<std::string> *values) {
    // The echo comes by the thousand from a host that retries: its row and
    // values are looked up once.
    struct Found {
        const LibraryMessage *row = nullptr;
        std::vector<std::string> values;
    };
    static const Found kEcho = [] {
        Found found;
        found.row = first_match(kReceiveFailed, &found.values);
        return found;
    }();
    if (line == kReceiveFailed) {
        *values = kEcho.values;
        return kEcho.row;
    }
    return first_match(line, values);
}

std::string_view receive_echo() { return kReceiveFailed; }

std::vector<std::string> split_library_log(const std::string &log) {
    std::vector<std::string> messages;
    each_library_message(log, [&](std::string_view text) { messages.emplace_back(text); });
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

size_t read_trace_bytes(std::string_view line, std::vector<uint8_t> *bytes) {
    // Item by item: "0x", one or two hex digits, then the tab. Scanned by
    // hand: a trace is mostly such items, four or five characters each.
    bytes->reserve(bytes->size() + line.size() / 4);
    size_t taken = 0;
    for (;;) {
        if (line.size() - taken < 3 || line[taken] != '0' || line[taken + 1] != 'x') {
            return taken;
        }
        size_t at = taken + 2;
        int value = 0;
        for (; at < line.size() && line[at] != '\t'; ++at) {
            const int digit = hex_digit(line[at]);
            if (digit < 0 || at - taken == 4) {
                return taken;
            }
            value = value * 16 + digit;
        }
        if (at == line.size() || at == taken + 2) {
            return taken;  // no tab after it, or no digit
        }
        bytes->push_back(static_cast<uint8_t>(value));
        taken = at + 1;
    }
}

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
        if (report.stage == 0) {
            report.stage = known->stage;
        }
        if (known->role != kCause || cause_found) {
            continue;
        }
        cause_found = true;
        report.kind = known->kind;
        report.cause = known;
        report.cause_values = values;
        if (protocol::kind_row(known->kind).has_code) {
            report.code = hex_value(values);
        } else if (protocol::kind_row(known->kind).has_state) {
            report.state = hex_value(values);
        }
    }
    return report;
}

}  // namespace common
