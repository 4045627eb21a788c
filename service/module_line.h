// A module's line: a thread of its own that holds the module's session (its
// port, opened and locked) and runs the service's calls on it one at a
// time, so that a module that hangs up, sends garbage or goes silent delays
// no other. The main loop hands it jobs and reads what it did from a queue
// it is woken for by an eventfd.
//
// The thread opens the port, trying again every kReopenMs while it cannot
// (telling each new reason once), and says online. After a failed call it
// first discards what a late answer may leave on the line; after the port
// itself failed it opens the port again first.
#ifndef ENROLINK_SERVICE_MODULE_LINE_H
#define ENROLINK_SERVICE_MODULE_LINE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bus/arguments.h"
#include "bus/failure.h"
#include "common/descriptor.h"
#include "protocol/facts.h"

struct enrolink_session;

namespace service {

constexpr int kReopenMs = 100;

struct Job {
    uint64_t seq = 0;
    protocol::CommandId command = protocol::kStatus;
    buslink::CallArguments arguments;
};

struct Outcome {
    enum class Type : uint8_t {
        kAnswer,   // to the job of `seq`
        kOnline,   // the port is open; `watch` shows its hang-up
        kOffline,  // the port cannot be opened: `failure` says why
    };
    Type type = Type::kAnswer;
    uint64_t seq = 0;
    bool ok = false;        // kAnswer: the command succeeded
    bool answered = false;  // kAnswer: the module answered (success or a refusal)
    buslink::CallResults results;
    buslink::BusFailure failure;
    common::UniqueFd watch;  // kOnline: a descriptor of the device of its own
};

class ModuleLine {
  public:
    explicit ModuleLine(std::string device);
    ~ModuleLine();  // ends the call in progress at its next step, and the thread
    ModuleLine(const ModuleLine &) = delete;
    ModuleLine &operator=(const ModuleLine &) = delete;

    // Ends the call in progress at its next step and the thread, and closes
    // the port; what the thread did that was not taken yet.
    std::deque<Outcome> stop();

    // Readable when outcomes wait; take() empties it.
    int wake_fd() const { return wake_.get(); }
    std::deque<Outcome> take();

    void submit(Job job);
    // Ends the call in progress at its next 10 ms step, as cancelled.
    void cancel();
    // The device hung up: the call in progress ends (its outcome still
    // comes), a job not yet begun is dropped, and the port is opened again
    // (from the start: its path may name a new device by then). Whether a
    // job was dropped unsent.
    bool reopen();

  private:
    void run();
    void post(Outcome outcome);
    bool open_port(std::string *last_said);
    Outcome call(const Job &job);
    void close_session();
    // Waits until a job, a reopen or the end comes, or `ms` passes (-1: no end).
    std::optional<Job> next_job(int ms);

    const std::string device_;
    common::UniqueFd wake_;

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::deque<Outcome> outcomes_;
    bool stopping_ = false;
    bool reopen_due_ = false;
    enrolink_session *session_ = nullptr;  // the thread's; cancel() reaches it under lock_
    bool in_call_ = false;

    // The thread's alone.
    bool drain_due_ = false;
    std::thread thread_;
};

}  // namespace service

#endif
