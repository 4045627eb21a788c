// The library's lines of one call, as the session hands them to its sink:
// passed on to the log handler as they come (or written to standard error
// as the C library would write them), and the failure lines kept for the
// call's exception.
#ifndef ENROLINK_CXX_CALL_LOG_H
#define ENROLINK_CXX_CALL_LOG_H

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "enrolink.hpp"
#include "enrolink_session.h"

namespace enrolink::detail {

// What the library's threshold must be for the level the host asked for:
// never below the error level, so that every failure has its reason.
unsigned library_threshold();

// Whether the calling thread is inside the log handler: a Module call from
// there would wait for the call that runs it.
bool in_log_handler();

// One call's lines. Made for a session, it is the session's sink until
// finish() (or its end); made for none, it is a sink to hand to the
// session's opening.
class CallLog {
  public:
    explicit CallLog(enrolink_session *session = nullptr);
    ~CallLog();
    CallLog(const CallLog &) = delete;
    CallLog &operator=(const CallLog &) = delete;

    // The sink: `context` is a CallLog.
    static void sink(void *context, int level, const char *text);

    // Hands on the rest and returns the call's failure lines, without line
    // ends. Rethrows what the handler threw.
    std::vector<std::string> finish();

  private:
    void take(int level, std::string_view text);
    void end_line();
    void hand_on(int level, const std::string &line);

    enrolink_session *session_;
    LogHandler handler_;   // empty: the lines go to standard error as they come
    unsigned level_;       // the host's
    std::string pending_;  // the part of a line not yet ended
    int pending_level_ = 0;
    std::vector<std::string> failure_lines_;
    std::exception_ptr failed_;  // what the handler threw
};

}  // namespace enrolink::detail

#endif
