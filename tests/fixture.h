// Test fixture: a virtual module on the far end of a real pseudo-terminal,
// a capture of everything the library logs on standard error, and a caller
// area that shows every byte a call wrote.
#ifndef ENROLINK_TESTS_FIXTURE_H
#define ENROLINK_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "caller_area.h"
#include "cases.h"
#include "common/stderr_capture.h"
#include "enrolink.h"
#include "frame_helpers.h"
#include "protocol/facts.h"
#include "sim/virtual_module.h"

using common::StderrCapture;

// The module answers each request with the next queued script; with none
// queued it stays silent. Every queued script must be used by the end of the
// test.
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

    std::unique_ptr<common::Pty> pty_;
    std::unique_ptr<vmod::Device> device_;
    std::unique_ptr<StderrCapture> capture_;

  private:
    static void expect_only_table_lines(const std::string &log);
    vmod::Script next_script();
    size_t scripts_left();

    std::mutex scripts_mutex_;
    std::deque<vmod::Script> scripts_;
};

// Bytes of a printable text, e.g. user data.
vmod::Bytes bytes_of(const std::string &text, size_t size);

#endif
