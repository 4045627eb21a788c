// The simulator's own line, without the library: a device thread answering
// from the module model on the master side of a pseudo-terminal, and the
// host's raw end of the line, written and read by the test itself.
#ifndef ENROLINK_TESTS_MODULE_LINE_H
#define ENROLINK_TESTS_MODULE_LINE_H

#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "sim/module_model.h"
#include "sim/virtual_module.h"

// The parts one after another, e.g. frames as they follow on the line.
vmod::Bytes joined(std::initializer_list<vmod::Bytes> parts);

class ModuleLine {
  public:
    // The module waits answer_delay_ms before each answer.
    explicit ModuleLine(int answer_delay_ms = 0);

    // Writes every byte to the module.
    void send(const vmod::Bytes &bytes) const;
    // The next `count` bytes from the module; fewer when they do not all
    // come within timeout_ms.
    vmod::Bytes receive(size_t count, int timeout_ms) const;
    // The sizes of the partial requests the device dropped so far.
    std::vector<size_t> drops() const;
    // Waits until `count` partial requests were dropped; false on timeout.
    bool wait_drops(size_t count, int timeout_ms) const;

    vmod::Device &device() { return device_; }

  private:
    common::Pty pty_;
    vmod::ModuleModel model_;
    mutable std::mutex drops_mutex_;
    mutable std::condition_variable dropped_;
    std::vector<size_t> drops_;
    vmod::Device device_;  // last: its thread uses everything above
};

#endif
