// Test fixture: a virtual module on the far end of a real pseudo-terminal,
// and a capture of everything the library logs on standard error.
#ifndef ENROLINK_TESTS_FIXTURE_H
#define ENROLINK_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "enrolink.h"
#include "virtual_module.h"

// Redirects file descriptor 2 to a temporary file while it lives.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Everything written since the capture started or was last cleared.
    std::string text();
    void clear();

  private:
    int file_ = -1;
    int saved_ = -1;
};

// The module answers each request with the next queued script; with none
// queued it stays silent.
class ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    void answer(const vmod::Bytes &bytes);
    void answer_script(const vmod::Script &script);
    void stay_silent();
    // Bytes written by the module outside any request, e.g. a stale frame;
    // returns once they are queued on the host's side.
    void send_unasked(const vmod::Bytes &bytes);

    vmod::Bytes request(size_t index);
    std::string log() { return capture_->text(); }
    void clear_log() { capture_->clear(); }

    std::unique_ptr<vmod::Pty> pty_;
    std::unique_ptr<vmod::Device> device_;
    std::unique_ptr<StderrCapture> capture_;

  private:
    vmod::Script next_script();

    std::mutex scripts_mutex_;
    std::deque<vmod::Script> scripts_;
};

// Milliseconds taken by a call.
template <typename F>
long elapsed_ms(F &&call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// Bytes of a printable text, e.g. user data.
vmod::Bytes bytes_of(const std::string &text, size_t size);

#endif
