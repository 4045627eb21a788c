// The C++ interface's fixture: a virtual module on the far end of a real
// pseudo-terminal, answering from the simulator's module model or, when a
// test queued one, with a scripted answer; the lines handed to the log
// handler, collected.
#ifndef ENROLINK_TESTS_CXX_FIXTURE_H
#define ENROLINK_TESTS_CXX_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/descriptor.h"
#include "enrolink.hpp"
#include "frame_helpers.h"
#include "sim/module_model.h"
#include "sim/virtual_module.h"

// A line handed to the log handler.
using LogLine = std::pair<int, std::string>;

class CxxModuleTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The next request is answered by `script` instead of the model.
    void answer_script(const vmod::Script &script);
    void answer(const vmod::Bytes &bytes) { answer_script({{0, bytes}}); }
    void stay_silent() { answer_script({}); }

    // Request `index` as it was on the line.
    vmod::Bytes request(size_t index);
    size_t request_count() const { return device_->request_count(); }

    std::vector<LogLine> log_lines();
    void clear_log();

    const std::string &path() const { return pty_->slave_path(); }

    std::unique_ptr<common::Pty> pty_;
    vmod::ModuleModel model_;
    std::unique_ptr<vmod::Device> device_;

  private:
    vmod::Script next(const vmod::Frame &request);

    std::mutex mutex_;
    std::deque<vmod::Script> scripts_;
    std::vector<LogLine> lines_;
};

// What an exception thrown by the interface says: the class it was thrown
// as (by the kind its class stands for) and what that class carries.
struct Thrown {
    bool thrown = false;                            // an enrolink::Error at all
    enrolink::Kind as = enrolink::Kind::unknown;    // the kind of its most derived class
    enrolink::Kind kind = enrolink::Kind::unknown;  // what kind() says
    std::string what;
    std::vector<std::string> log;
    int stage = 0;
    unsigned code_or_state = 0;  // ModuleRefused::code(), NotReady::state()
    int error_number = 0;        // PortError::error_number()
    bool sent = false;           // Error::sent()
};

Thrown thrown_by(const std::function<void()> &call);

#endif
