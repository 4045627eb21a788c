// Collects what the process writes to standard error (descriptor 2), e.g.
// the library's messages of one call, so that they can be read back.
#ifndef ENROLINK_TOOLS_STDERR_CAPTURE_H
#define ENROLINK_TOOLS_STDERR_CAPTURE_H

#include <string>

namespace tools {

class StderrCapture {
  public:
    // Starts collecting; throws std::system_error when it cannot.
    StderrCapture();
    // Gives descriptor 2 back, if finish() has not.
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Everything written since the start or the last clear().
    std::string text() const;
    void clear();
    // Gives descriptor 2 back and returns what was collected.
    std::string finish();
    // The standard error in place before the capture (a terminal, say), to
    // write to while collecting.
    int original() const { return saved_ >= 0 ? saved_ : 2; }

  private:
    void restore();

    int file_ = -1;
    int saved_ = -1;
};

}  // namespace tools

#endif
