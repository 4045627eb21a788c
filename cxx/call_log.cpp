#include "cxx/call_log.h"

#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/library_messages.h"
#include "protocol/facts.h"

namespace enrolink::detail {

namespace {

// The host's handler and level. The handler is read by the call that runs
// it, under the port's lock; set_log_handler takes the same small lock.
// Made anew in a child made by fork(), where another thread may have held it.
std::unique_ptr<std::mutex> handler_mutex = std::make_unique<std::mutex>();
LogHandler handler;  // empty: the default, the library's own text to standard error
std::atomic<unsigned> level{protocol::kLogError};

thread_local bool inside_handler = false;

// The one call being captured (the port's lock keeps it one), written by
// the stream's write function.
struct Capture {
    FILE *real = nullptr;  // the real standard error stream, while capturing
    std::string text;      // everything the call wrote
    std::string pending;   // the part of the last line not yet handed on
    LogHandler handler;    // the handler for this call, or empty
    unsigned level = protocol::kLogError;
    std::exception_ptr failed;  // what the handler threw
};
Capture capture;

void hand_on(const std::string &line) {
    const bool trace = common::is_trace_line(line);
    const int line_level = trace ? protocol::kLogTrace : protocol::kLogError;
    if (static_cast<unsigned>(line_level) > capture.level || capture.failed) {
        return;
    }
    inside_handler = true;
    try {
        capture.handler(line_level, line);
    } catch (...) {
        capture.failed = std::current_exception();
    }
    inside_handler = false;
}

// Each complete line, split as the library's messages run on into each
// other ("module_recv Error" has no line end of its own).
void hand_on_lines(bool all) {
    for (size_t end; (end = capture.pending.find('\n')) != std::string::npos;) {
        for (const std::string &message :
             common::split_library_log(capture.pending.substr(0, end))) {
            hand_on(message);
        }
        capture.pending.erase(0, end + 1);
    }
    if (all) {
        for (const std::string &message : common::split_library_log(capture.pending)) {
            hand_on(message);
        }
        capture.pending.clear();
    }
}

// The stream's write function: called with each message as the library
// flushes it.
ssize_t write_captured(void *, const char *bytes, size_t size) {
    const std::string_view written(bytes, size);
    capture.text.append(written);
    if (capture.handler) {
        capture.pending.append(written);
        hand_on_lines(false);
    } else if (capture.level >= static_cast<unsigned>(protocol::kLogError) &&
               capture.real != nullptr) {
        // As the library would have written it, at once.
        (void)std::fwrite(bytes, 1, size, capture.real);
        (void)std::fflush(capture.real);
    }
    return static_cast<ssize_t>(size);
}

// The one stream, opened on first use and never closed: C code in another
// thread that picked it up while a call ran never writes to a closed one.
FILE *captured_stream() {
    static FILE *const stream = [] {
        cookie_io_functions_t functions{};
        functions.write = write_captured;
        return fopencookie(nullptr, "w", functions);
    }();
    return stream;
}

}  // namespace

unsigned library_threshold() {
    const unsigned asked = level.load();
    return asked > static_cast<unsigned>(protocol::kLogError) ? asked : protocol::kLogError;
}

bool in_log_handler() { return inside_handler; }

void forget_the_parents_call() {
    (void)handler_mutex.release();  // perhaps held by a thread that is not in this process
    handler_mutex = std::make_unique<std::mutex>();
    if (capture.real != nullptr) {
        stderr = capture.real;  // NOLINT: the C stream is a variable on purpose
        capture.real = nullptr;
    }
    capture.handler = nullptr;
}

CallLog::CallLog() {
    FILE *stream = captured_stream();
    if (stream == nullptr) {
        throw Error("cannot capture the library's messages: no memory for a stream");
    }
    {
        const std::lock_guard<std::mutex> hold(*handler_mutex);
        capture.handler = handler;
    }
    capture.level = level.load();
    capture.text.clear();
    capture.pending.clear();
    capture.failed = nullptr;
    (void)std::fflush(stderr);
    capture.real = stderr;
    stderr = stream;  // NOLINT: the C stream is a variable on purpose
}

CallLog::~CallLog() { restore(); }

void CallLog::restore() noexcept {
    if (!active_) {
        return;
    }
    active_ = false;
    (void)std::fflush(stderr);
    stderr = capture.real;  // NOLINT
    capture.real = nullptr;
}

std::string CallLog::finish() {
    restore();
    if (capture.handler) {
        hand_on_lines(true);
    }
    capture.handler = nullptr;
    if (capture.failed) {
        std::rethrow_exception(std::exchange(capture.failed, nullptr));
    }
    return std::move(capture.text);
}

}  // namespace enrolink::detail

namespace enrolink {

void set_log_handler(LogHandler new_handler) {
    const std::lock_guard<std::mutex> hold(*detail::handler_mutex);
    detail::handler = std::move(new_handler);
}

void set_log_level(unsigned new_level) noexcept { detail::level.store(new_level); }

}  // namespace enrolink
