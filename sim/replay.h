// A capture played back: the module's bytes of a capture made by `enrolink
// sniff --raw`, answered to the host request by request, with the pauses
// the capture shows (or a fraction of them).
#ifndef ENROLINK_SIM_REPLAY_H
#define ENROLINK_SIM_REPLAY_H

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/virtual_module.h"

namespace vmod {

// A capture that cannot be played; what() names the line and why.
class ReplayError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One request of the capture and what the module sent after it, until the
// next request: each piece as it was read, after the pause before it.
struct ReplayStep {
    Bytes request;  // the whole request frame
    Script answer;
};

struct CaptureSteps {
    std::vector<ReplayStep> steps;
    size_t bytes_before = 0;  // module bytes before the first request: not played
};

// The steps of a capture's text (its first line the capture header), the
// pauses divided by `speed`. Throws ReplayError "line N: WHY" for a line that
// is neither a record nor a comment, or for a capture without a request.
CaptureSteps read_capture(const std::string &text, double speed);

// Answers each request with the next step's bytes when it is the captured
// request; a request that differs is reported and, by choice, refused (no
// answer; the capture waits for its request) or answered as captured.
class Replayer {
  public:
    enum class OnMismatch { kRefuse, kAnswer };
    using Report = std::function<void(const std::string &line)>;

    Replayer(std::vector<ReplayStep> steps, OnMismatch on_mismatch, Report report);

    Script handle(const Frame &request);
    // Steps played so far, of how many.
    size_t played() const { return next_; }
    size_t steps() const { return steps_.size(); }

  private:
    std::vector<ReplayStep> steps_;
    OnMismatch on_mismatch_;
    Report report_;
    size_t next_ = 0;
    size_t requests_ = 0;
};

}  // namespace vmod

#endif
