#include "cxx/failure.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/facts.h"

namespace enrolink {

namespace {

// The exception class of each kind, as protocol.json names them (its
// "python" column names the same classes in the Python package).
struct KindClass {
    // Must equal the entry's own position in the table, counted from 0.
    Kind kind;
    protocol::Kind row;
    // Read only by the compile-time check below; no exception takes its text from here.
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
    {Kind::cancelled, protocol::Kind::kCancelled, "Cancelled"},
    {Kind::refused, protocol::Kind::kRefused, "Refused"},
};

// Usable in a constant expression, which `std::strcmp` is not. The loop stops at the first
// difference or at the end of `a`, so the last comparison is true only when both texts end
// together: "Error" against "Errors" compares NUL with 's' and fails.
constexpr bool same_text(const char *a, const char *b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// Every kind of protocol.json, in its order, is a Kind of this interface
// under the exception class name it gives.
constexpr bool kinds_agree() {
    // Checked first, so that the loop's index is valid in both tables.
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

// There is no range check: the assertion above ties every listed `Kind` to its row, so the
// argument has to be one of the enumerators.
const protocol::KindRow &row_of(Kind kind) { return protocol::kKinds[static_cast<size_t>(kind)]; }

// The deleter of a failed call's log, which carries whether its request was
// sent: Error's layout is fixed by the library's interface, and the log's
// shared owner is the one place of its own an exception has for more.
struct SentLog {
    bool sent = false;
    void operator()(const std::vector<std::string> *log) const noexcept { delete log; }
};

}  // namespace

namespace detail {

struct ErrorAccess {
    static void record_sent(Error &error, bool sent) {
        error.log_ = std::shared_ptr<const std::vector<std::string>>(
            new std::vector<std::string>(*error.log_), SentLog{sent});
    }
    static bool sent(const Error &error) noexcept {
        const SentLog *holder = std::get_deleter<SentLog>(error.log_);
        return holder != nullptr && holder->sent;
    }
};

}  // namespace detail

const char *kind_name(Kind kind) noexcept { return row_of(kind).name; }

bool Error::sent() const noexcept { return detail::ErrorAccess::sent(*this); }

Error::Error(const std::string &what, std::vector<std::string> log, int stage)
    : Error(Kind::unknown, what, std::move(log), stage) {}

// The lines are taken by value and moved into one shared, constant vector, which copies of the
// exception then share.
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

Cancelled::Cancelled(const std::string &what, std::vector<std::string> log, bool sent)
    : Error(Kind::cancelled, what, std::move(log), 0), sent_(sent) {
    detail::ErrorAccess::record_sent(*this, sent);
}

namespace detail {

namespace {

// The cause of a failure: its row, and each value of its line as the line
// carries it ("5" for 0x5, a path, a system's error text).
struct Cause {
    const protocol::Message *row = nullptr;
    std::vector<std::string> values;
};

// The text of each of the row's values: the numbers the session recorded, in
// order; the path and the reason, which the library logged as text, from the
// device and the error number.
Cause cause_of(const enrolink_failure &failure, const std::string &device) {
    Cause cause;
    if (failure.message < 0 ||
        failure.message >= static_cast<int>(std::size(protocol::kMessages))) {
        return cause;
    }
    cause.row = &protocol::kMessages[failure.message];
    std::string_view names = cause.row->values;
    int number = 0;
    for (const char *at = cause.row->text; *at != '\0'; ++at) {
        if (at[0] != '%' || at[1] == '\0') {
            continue;
        }
        const char conversion = *++at;
        const std::string_view name = names.substr(0, names.find(' '));
        names.remove_prefix(std::min(names.size(), name.size() + 1));
        char text[16];
        if (conversion == 's') {
            cause.values.emplace_back(name == "path" ? device
                                                     : std::strerror(failure.error_number));
        } else if (number < failure.value_count) {
            const uint32_t value = failure.values[number++];
            (void)std::snprintf(text, sizeof text,
                                conversion == 'x'   ? "%x"
                                : conversion == 'd' ? "%d"
                                                    : "%u",
                                value);
            cause.values.emplace_back(text);
        }
    }
    return cause;
}

// The value named `name` of the cause, as its line carries it.
const std::string *value_named(const Cause &cause, std::string_view name) {
    std::string_view names = cause.row->values;
    for (const std::string &value : cause.values) {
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
                        const Cause &cause) {
    const size_t colon = field.find(':');
    const std::string_view name = field.substr(0, colon);
    if (name == "what") {
        return what;
    }
    if (name == "device") {
        return device;
    }
    const std::string *value = value_named(cause, name);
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

std::string sentence(const std::string &what, const std::string &device, const Cause &cause) {
    std::string out;
    const std::string_view text = cause.row->sentence;
    for (size_t at = 0; at < text.size();) {
        const size_t open = text.find('{', at);
        if (open == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        const size_t close = text.find('}', open);
        out.append(text.substr(at, open - at));
        out += placeholder(text.substr(open + 1, close - open - 1), what, device, cause);
        at = close + 1;
    }
    return out;
}

std::string without_cause(const std::string &what, const std::vector<std::string> &log) {
    if (log.empty()) {
        return what + " failed; the library recorded no reason";
    }
    std::string said;
    for (const std::string &line : log) {
        said += (said.empty() ? "" : "; ") + line;
    }
    return what + " failed: " + said;
}

}  // namespace

namespace {

// The words of a failure of `kind`, and, when the request went out and no
// whole answer came, that the module may have carried it out (as the
// service says it).
std::string told(std::string words, protocol::Kind kind, bool sent) {
    if (protocol::may_have_acted(kind, sent)) {
        words += "; ";
        words += protocol::kBusMaybeDone;
    }
    return words;
}

template <typename Failure>
[[noreturn]] void raise(Failure error, bool sent) {
    ErrorAccess::record_sent(error, sent);
    throw error;
}

}  // namespace

void throw_failure(const std::string &what, const std::string &device,
                   const enrolink_failure &failure, std::vector<std::string> log) {
    const Cause cause = cause_of(failure, device);
    const bool sent = failure.sent != 0;
    const int stage = failure.stage;
    if (cause.row == nullptr || cause.row->sentence == nullptr) {
        std::string words = told(without_cause(what, log), protocol::Kind::kUnknown, sent);
        raise(Error(words, std::move(log), stage), sent);
    }
    const protocol::Kind kind = cause.row->kind;
    std::string words = told(sentence(what, device, cause), kind, sent);
    switch (kind) {
    case protocol::Kind::kPort:
        if (value_named(cause, "path") != nullptr &&
            (failure.error_number == EACCES || failure.error_number == EPERM)) {
            words += kDialoutHint;
        }
        raise(PortError(words, device, failure.error_number, std::move(log), stage), sent);
    case protocol::Kind::kNoAnswer:
        raise(NoAnswer(words, std::move(log), stage), sent);
    case protocol::Kind::kBadFrame:
        raise(BadFrame(words, std::move(log), stage), sent);
    case protocol::Kind::kWrongAnswer:
        raise(WrongAnswer(words, std::move(log), stage), sent);
    case protocol::Kind::kModuleError:
        raise(ModuleRefused(words, std::move(log), stage, static_cast<unsigned>(failure.code)),
              sent);
    case protocol::Kind::kNotReady:
        raise(NotReady(words, std::move(log), stage, static_cast<unsigned>(failure.state)), sent);
    case protocol::Kind::kCancelled:
        throw Cancelled(words, std::move(log), sent);
    case protocol::Kind::kUsage:
    case protocol::Kind::kInterrupted:
    case protocol::Kind::kUnknown:
    case protocol::Kind::kFile:
    case protocol::Kind::kRefused:
        break;
    }
    raise(Error(words, std::move(log), stage), sent);
}

}  // namespace detail

}  // namespace enrolink
