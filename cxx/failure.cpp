#include "cxx/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "common/library_messages.h"
#include "protocol/facts.h"

namespace enrolink {

namespace {

// The exception class of each kind, as protocol.json names them (its
// "python" column names the same classes in the Python package).
struct KindClass {
    Kind kind;
    protocol::Kind row;
    const char *name;
};
constexpr KindClass kKindClasses[] = {
    {Kind::port, protocol::Kind::kPort, "PortError"},
    {Kind::no_answer, protocol::Kind::kNoAnswer, "NoAnswer"},
    {Kind::bad_frame, protocol::Kind::kBadFrame, "BadFrame"},
    {Kind::wrong_answer, protocol::Kind::kWrongAnswer, "WrongAnswer"},
    {Kind::module_error, protocol::Kind::kModuleError, "ModuleRefused"},
    {Kind::not_ready, protocol::Kind::kNotReady, "NotReady"},
    {Kind::usage, protocol::Kind::kUsage, "ValueError"},
    {Kind::interrupted, protocol::Kind::kInterrupted, "KeyboardInterrupt"},
    {Kind::unknown, protocol::Kind::kUnknown, "Error"},
    {Kind::file, protocol::Kind::kFile, "OSError"},
};

constexpr bool same_text(const char *a, const char *b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// Every kind of protocol.json, in its order, is a Kind of this interface
// under the exception class name it gives.
constexpr bool kinds_agree() {
    if (std::size(kKindClasses) != std::size(protocol::kKinds)) {
        return false;
    }
    for (size_t i = 0; i < std::size(kKindClasses); ++i) {
        const KindClass &ours = kKindClasses[i];
        if (static_cast<size_t>(ours.kind) != i || ours.row != protocol::kKinds[i].kind ||
            !same_text(ours.name, protocol::kKinds[i].python)) {
            return false;
        }
    }
    return true;
}
static_assert(kinds_agree(), "enrolink::Kind and its classes follow the kinds of protocol.json");

const protocol::KindRow &row_of(Kind kind) { return protocol::kKinds[static_cast<size_t>(kind)]; }

}  // namespace

const char *kind_name(Kind kind) noexcept { return row_of(kind).name; }

Error::Error(const std::string &what, std::vector<std::string> log, int stage)
    : Error(Kind::unknown, what, std::move(log), stage) {}

Error::Error(Kind kind, const std::string &what, std::vector<std::string> log, int stage)
    : std::runtime_error(what),
      kind_(kind),
      stage_(stage),
      log_(std::make_shared<const std::vector<std::string>>(std::move(log))) {}

PortError::PortError(const std::string &what, std::string device, int error_number,
                     std::vector<std::string> log, int stage)
    : Error(Kind::port, what, std::move(log), stage),
      device_(std::make_shared<const std::string>(std::move(device))),
      error_number_(error_number) {}

NoAnswer::NoAnswer(const std::string &what, std::vector<std::string> log, int stage)
    : Error(Kind::no_answer, what, std::move(log), stage) {}

BadFrame::BadFrame(const std::string &what, std::vector<std::string> log, int stage)
    : Error(Kind::bad_frame, what, std::move(log), stage) {}

WrongAnswer::WrongAnswer(const std::string &what, std::vector<std::string> log, int stage)
    : Error(Kind::wrong_answer, what, std::move(log), stage) {}

ModuleRefused::ModuleRefused(const std::string &what, std::vector<std::string> log, int stage,
                             unsigned code)
    : Error(Kind::module_error, what, std::move(log), stage), code_(code) {}

NotReady::NotReady(const std::string &what, std::vector<std::string> log, int stage, unsigned state)
    : Error(Kind::not_ready, what, std::move(log), stage), state_(state) {}

namespace detail {

namespace {

// The value named `name` of the cause, as its line carries it.
const std::string *value_named(const common::FailureReport &failure, std::string_view name) {
    std::string_view names = failure.cause->values;
    for (const std::string &value : failure.cause_values) {
        const size_t end = names.find(' ');
        if (names.substr(0, end) == name) {
            return &value;
        }
        names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
    }
    return nullptr;
}

// One placeholder of a sentence: {what}, {device}, {NAME} or {NAME:0Nx}
// (the value as hex, at least N digits; the line carries it in hex).
std::string placeholder(std::string_view field, const std::string &what, const std::string &device,
                        const common::FailureReport &failure) {
    const size_t colon = field.find(':');
    const std::string_view name = field.substr(0, colon);
    if (name == "what") {
        return what;
    }
    if (name == "device") {
        return device;
    }
    const std::string *value = value_named(failure, name);
    if (value == nullptr) {
        std::string unknown = "{";
        unknown += field;
        unknown += '}';
        return unknown;
    }
    if (colon == std::string_view::npos) {
        return *value;
    }
    // "02x" -> "%02lx". Strings here are built by appending: GCC 12 at -O3
    // warns wrongly of overlapping copies in "%" + string.
    std::string format = "%";
    format += field.substr(colon + 1, field.size() - colon - 2);
    format += "lx";
    char text[32];
    (void)std::snprintf(text, sizeof text, format.c_str(),
                        std::strtoul(value->c_str(), nullptr, 16));
    return text;
}

std::string sentence(const std::string &what, const std::string &device,
                     const common::FailureReport &failure) {
    std::string out;
    const std::string_view text = failure.cause->sentence;
    for (size_t at = 0; at < text.size();) {
        const size_t open = text.find('{', at);
        if (open == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        const size_t close = text.find('}', open);
        out.append(text.substr(at, open - at));
        out += placeholder(text.substr(open + 1, close - open - 1), what, device, failure);
        at = close + 1;
    }
    return out;
}

std::string without_cause(const std::string &what, const common::FailureReport &failure) {
    if (failure.log.empty()) {
        return what + " failed; the library logged no reason (its log level is below " +
               std::to_string(protocol::kLogError) + ")";
    }
    std::string said;
    for (const std::string &line : failure.log) {
        said += (said.empty() ? "" : "; ") + line;
    }
    return what + " failed: " + said;
}

}  // namespace

int error_number_of(const std::string &reason) {
    for (int number = 1; number < 134; ++number) {
        if (reason == std::strerror(number)) {
            return number;
        }
    }
    return 0;
}

void throw_failure(const std::string &what, const std::string &device, const std::string &log) {
    common::FailureReport failure = common::describe_failure(log);
    if (failure.cause == nullptr || failure.cause->sentence == nullptr) {
        throw Error(without_cause(what, failure), std::move(failure.log), failure.stage);
    }
    std::string words = sentence(what, device, failure);
    const int stage = failure.stage;
    std::vector<std::string> lines = std::move(failure.log);
    switch (failure.kind) {
    case protocol::Kind::kPort: {
        const std::string *reason = value_named(failure, "reason");
        const int number = reason != nullptr ? error_number_of(*reason) : 0;
        if (value_named(failure, "path") != nullptr && number == EACCES) {
            words += kDialoutHint;
        }
        throw PortError(words, device, number, std::move(lines), stage);
    }
    case protocol::Kind::kNoAnswer:
        throw NoAnswer(words, std::move(lines), stage);
    case protocol::Kind::kBadFrame:
        throw BadFrame(words, std::move(lines), stage);
    case protocol::Kind::kWrongAnswer:
        throw WrongAnswer(words, std::move(lines), stage);
    case protocol::Kind::kModuleError:
        throw ModuleRefused(words, std::move(lines), stage,
                            static_cast<unsigned>(failure.code.value_or(0)));
    case protocol::Kind::kNotReady:
        throw NotReady(words, std::move(lines), stage,
                       static_cast<unsigned>(failure.state.value_or(0)));
    case protocol::Kind::kUsage:
    case protocol::Kind::kInterrupted:
    case protocol::Kind::kUnknown:
    case protocol::Kind::kFile:
        break;
    }
    throw Error(words, std::move(lines), stage);
}

}  // namespace detail

}  // namespace enrolink
