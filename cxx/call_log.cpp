#include "cxx/call_log.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "protocol/facts.h"

namespace enrolink::detail {

namespace {

// The host's handler and level, and the lock set_log_handler takes. The
// handler is called one line at a time, whichever Module's call it comes
// from, under a lock of its own (so that it may set the handler itself).
// Both are made anew in a child made by fork(), where another thread may
// have held them.
std::unique_ptr<std::mutex> handler_mutex = std::make_unique<std::mutex>();
std::unique_ptr<std::mutex> calling_mutex = std::make_unique<std::mutex>();
LogHandler handler;  // empty: the default, the library's own text to standard error
std::atomic<unsigned> level{protocol::kLogError};

thread_local bool inside_handler = false;

void forget_the_parents_locks() {
    // Perhaps held by a thread that is not in this process.
    (void)handler_mutex.release();
    handler_mutex = std::make_unique<std::mutex>();
    (void)calling_mutex.release();
    calling_mutex = std::make_unique<std::mutex>();
}

void watch_forks() {
    static const bool watched = pthread_atfork(nullptr, nullptr, forget_the_parents_locks) == 0;
    (void)watched;
}

std::mutex &the_handler_mutex() {
    watch_forks();
    return *handler_mutex;
}

std::mutex &the_calling_mutex() {
    watch_forks();
    return *calling_mutex;
}

}  // namespace

unsigned library_threshold() {
    const unsigned asked = level.load();
    return asked > static_cast<unsigned>(protocol::kLogError) ? asked : protocol::kLogError;
}

bool in_log_handler() { return inside_handler; }

CallLog::CallLog(enrolink_session *session) : session_(session), level_(level.load()) {
    {
        const std::lock_guard<std::mutex> hold(the_handler_mutex());
        handler_ = handler;
    }
    if (session_ != nullptr) {
        enrolink_session_set_log_level(session_, library_threshold());
        enrolink_session_set_log(session_, sink, this);
    }
}

CallLog::~CallLog() {
    if (session_ != nullptr) {
        // Lines outside a call (there are none) would find no CallLog.
        enrolink_session_set_log(
            session_, [](void *, int, const char *) {}, nullptr);
    }
}

void CallLog::sink(void *context, int level, const char *text) {
    static_cast<CallLog *>(context)->take(level, text);
}

void CallLog::take(int message_level, std::string_view text) {
    const bool shown = static_cast<unsigned>(message_level) <= level_;
    if (!handler_ && shown) {
        // As the library would have written it, at once.
        (void)std::fwrite(text.data(), 1, text.size(), stderr);
        (void)std::fflush(stderr);
    }
    // A message runs on into the next one of its level ("0x%x\t" items, and
    // "module_recv Error", which has no line end of its own, is one line).
    if (!pending_.empty() && message_level != pending_level_) {
        end_line();
    }
    pending_level_ = message_level;
    for (size_t end; (end = text.find('\n')) != std::string_view::npos;) {
        pending_.append(text.substr(0, end));
        end_line();
        text.remove_prefix(end + 1);
    }
    pending_.append(text);
}

void CallLog::end_line() {
    if (!pending_.empty()) {
        hand_on(pending_level_, pending_);
        if (pending_level_ <= protocol::kLogError) {
            failure_lines_.push_back(pending_);
        }
    }
    pending_.clear();
}

void CallLog::hand_on(int line_level, const std::string &line) {
    if (!handler_ || static_cast<unsigned>(line_level) > level_ || failed_) {
        return;
    }
    const std::lock_guard<std::mutex> hold(the_calling_mutex());
    inside_handler = true;
    try {
        handler_(line_level, line);
    } catch (...) {
        failed_ = std::current_exception();
    }
    inside_handler = false;
}

std::vector<std::string> CallLog::finish() {
    end_line();
    if (failed_) {
        std::rethrow_exception(std::exchange(failed_, nullptr));
    }
    return std::move(failure_lines_);
}

}  // namespace enrolink::detail

namespace enrolink {

void set_log_handler(LogHandler new_handler) {
    const std::lock_guard<std::mutex> hold(detail::the_handler_mutex());
    detail::handler = std::move(new_handler);
}

void set_log_level(unsigned new_level) noexcept { detail::level.store(new_level); }

}  // namespace enrolink
