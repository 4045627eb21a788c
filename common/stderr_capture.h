// Collects what the process writes to standard error (descriptor 2), e.g.
// the library's messages of one call, so that they can be read back; with
// echo, it also passes everything on to the standard error as it comes (a
// trace that stays live while the tool still learns why a call failed).
#ifndef ENROLINK_COMMON_STDERR_CAPTURE_H
#define ENROLINK_COMMON_STDERR_CAPTURE_H

#include <string>
#include <thread>

#include "common/descriptor.h"

namespace common {

class StderrCapture {
  public:
    enum class Echo { kNo, kYes };

    // Starts collecting; throws std::system_error when it cannot.
    explicit StderrCapture(Echo echo = Echo::kNo);
    // Gives descriptor 2 back, if finish() has not.
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Everything written since the start or the last clear(); with echo,
    // what has been passed on so far.
    std::string text() const;
    // Not with echo.
    void clear();
    // Gives descriptor 2 back and returns what was collected.
    std::string finish();
    // The standard error in place before the capture (a terminal, say), to
    // write to while collecting.
    int original() const { return saved_.valid() ? saved_.get() : 2; }

  private:
    void restore();
    // With echo: reads the pipe to its end, into the file and on to the
    // original standard error.
    void pass_on(UniqueFd pipe);

    UniqueFd file_;
    UniqueFd saved_;    // the original standard error, while capturing
    std::thread echo_;  // with echo: from the pipe on descriptor 2 to both
};

}  // namespace common

#endif
