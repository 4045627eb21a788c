// The library's lines of one call: the C stream `stderr` points at a stream
// of ours while the call runs (descriptor 2 and the real stream untouched),
// so that the lines are the call's own, read for its exception, and passed
// on to the log handler as they come.
#ifndef ENROLINK_CXX_CALL_LOG_H
#define ENROLINK_CXX_CALL_LOG_H

#include <exception>
#include <string>

#include "enrolink.hpp"

namespace enrolink::detail {

// What the library's threshold must be for the level the host asked for:
// never below the error level, so that every failure has its reason.
unsigned library_threshold();

// Whether the calling thread is inside the log handler: a Module call from
// there would wait for the call that runs the handler.
bool in_log_handler();

// In a child made by fork() during a call of another thread: the C stream
// `stderr` is the real one again, and the handler's lock is made anew.
void forget_the_parents_call();

// One at a time, under the port's lock.
class CallLog {
  public:
    CallLog();
    ~CallLog();
    CallLog(const CallLog &) = delete;
    CallLog &operator=(const CallLog &) = delete;

    // Points `stderr` back, hands the rest to the handler and returns
    // everything the call wrote. Rethrows what the handler threw.
    std::string finish();

  private:
    void restore() noexcept;

    bool active_ = true;
};

}  // namespace enrolink::detail

#endif
