#include "library_messages.h"

#include <cctype>
#include <cstring>

namespace tools {

namespace {

using enum FailureKind;
using enum MessageRole;

constexpr char kReceiveFailed[] = "module_recv Error";

constexpr LibraryMessage kMessages[] = {
    // A failed receive: its stage number, then the command's own message.
    {"56", kNoAnswer, kCause, 1, "no answer from the module"},
    {"62", kBadFrame, kCause, 1, "the answer did not start with the sync bytes"},
    {"72", kBadFrame, kCause, 2, "the answer's header was incomplete"},
    {"78", kBadFrame, kCause, 2, "the answer announced more data than a frame can hold"},
    {"83", kBadFrame, kCause, 3, "the answer's data was incomplete"},
    {"incomplete frame: %u of %u bytes", kBadFrame, kCause, 0, nullptr},
    {"check sum error", kBadFrame, kCause, 0, "the answer's check byte was wrong"},
    {kReceiveFailed, kBadFrame, kEcho, 0, nullptr},
    // A whole frame that is not the answer asked for.
    {"msgId Error", kWrongAnswer, kCause, 0, "the answer was not a reply to this command"},
    {"cmd Error", kWrongAnswer, kCause, 0, "the answer was neither a reply nor a notice"},
    {"id error", kWrongAnswer, kCause, 0, "the answer named another user"},
    {"answer too short: %u data bytes", kWrongAnswer, kCause, 0, nullptr},
    {"answer too long: %u data bytes", kWrongAnswer, kCause, 0, nullptr},
    {"nid error = 0x%x", kWrongAnswer, kNote, 0, nullptr},
    // The module's own verdict.
    {"error code = 0x%x", kModuleError, kCause, 0, "the module answered error code = 0x%x"},
    {"state code = 0x%x", kNotReady, kCause, 0, nullptr},
    {"state error = 0x%x", kNotReady, kCause, 0, nullptr},
    // The serial port.
    {"uart_init: no device path given", kPort, kCause, 0, nullptr},
    {"uart_init: unable to open device %s, error is %s", kPort, kCause, 0, nullptr},
    {"uart_init: fcntl failed with error %s", kPort, kCause, 0, nullptr},
    {"Baudrate fail!current = %d", kPort, kCause, 0, nullptr},
    {"uart_init: set uart parameter failed", kPort, kCause, 0, nullptr},
    {"uart write failed with error %s", kPort, kCause, 0, nullptr},
    {"uart read failed with error %s", kPort, kCause, 0, nullptr},
};

constexpr const char *kKindNames[] = {
    "port", "no-answer", "bad-frame", "wrong-answer", "module-error", "not-ready", "usage",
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
    for (size_t end = longest; end > at; --end) {
        values->push_back(line.substr(at, end - at));
        if (matches(pattern + 2, line, end, values)) {
            return true;
        }
        values->pop_back();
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

}  // namespace

const char *kind_name(FailureKind kind) { return kKindNames[static_cast<int>(kind)]; }

std::span<const LibraryMessage> library_messages() { return kMessages; }

const LibraryMessage *find_library_message(const std::string &line,
                                           std::vector<std::string> *values) {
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
        for (size_t at; (at = line.find(kReceiveFailed)) != std::string::npos;) {
            add(line.substr(0, at));
            add(kReceiveFailed);
            line.erase(0, at + std::strlen(kReceiveFailed));
        }
        add(line);
    }
    return messages;
}

std::string explain_failure(const std::string &log) {
    std::string out;
    std::vector<std::string> values;
    for (const std::string &line : split_library_log(log)) {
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

}  // namespace tools
