// One configured module on the bus: its object (methods, properties,
// signals), its queue of calls and the line (a thread of its own) that holds
// its port.
//
// Calls run one at a time, each client's in the order it made them, the
// clients taking turns (service/fair_queue.h); at most `queue` calls of one
// client wait, and its call beyond that bound fails at once with
// org.enrolink1.Error.Busy. A waiting call whose client leaves the bus
// is dropped unsent. While the module is offline (its device gone or
// unusable) every call fails at once with the port error that says why.
#ifndef ENROLINK_SERVICE_MODULE_OBJECT_H
#define ENROLINK_SERVICE_MODULE_OBJECT_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/arguments.h"
#include "bus/bus.h"
#include "bus/failure.h"
#include "service/access.h"
#include "service/config.h"
#include "service/counters.h"
#include "service/fair_queue.h"
#include "service/log.h"
#include "service/module_line.h"

namespace service {

// What every module's object shares.
struct ServiceContext {
    sd_bus *bus = nullptr;
    sd_event *event = nullptr;
    AccessGroups groups;
    Callers callers;
    // Called when a module goes online or offline, or starts or stops
    // answering.
    std::function<void()> state_changed = [] {};
};

class ModuleObject {
  public:
    // `counters` outlive it: a reload that makes the module again keeps them.
    ModuleObject(ServiceContext &context, ModuleConfig config, Counters &counters);
    ~ModuleObject();
    ModuleObject(const ModuleObject &) = delete;
    ModuleObject &operator=(const ModuleObject &) = delete;

    // Starts the line, which opens the port.
    void start();
    // Served no more: its waiting calls fail with `why` (nothing sent), the
    // one in progress ends at the line's next step and is answered as it
    // ended, and the port is closed.
    void retire(const std::string &why);
    // Online, and its last exchange was answered.
    bool answering() const { return state_ == State::kOnline && answered_; }
    // The client of that unique name has left the bus: its waiting calls go.
    void client_gone(const std::string &unique_name);

    const std::string &name() const { return config_.name; }
    const std::string &path() const { return path_; }

    // Called by the bus's method table for each method of protocol.json's
    // bus entries: reads the arguments and queues the call when the caller
    // may make it.
    int accept(sd_bus_message *call);
    // Cancels every call of `sender` on this module: the waiting ones fail
    // at once (nothing sent), the one in progress ends at the line's next
    // step. How many there were.
    uint32_t cancel_calls_of(const std::string &sender);
    // Answers GetCallerAccess: the caller's roles, and each role's group.
    int tell_caller_access(sd_bus_message *call) const;
    // Fails unless the caller of the message being handled may observe.
    int check_observer(sd_bus *bus, sd_bus_error *error) const;
    const ModuleConfig &config() const { return config_; }
    bool online() const { return state_ == State::kOnline; }
    uint64_t last_answer_us() const { return last_answer_us_; }
    const Counters &counters() const { return counters_; }

  private:
    enum class State { kStarting, kOnline, kOffline };
    struct Pending {
        buslink::Message call;
        protocol::CommandId command;
        const protocol::BusMethod *method;
        Job job;
        Caller caller;
        std::string sender;
        uint64_t accepted_us = 0;  // when the call came (monotonic)
    };

    void pump();
    void on_outcome(Outcome &outcome);
    void on_answer(const Outcome &outcome);
    void on_online(common::UniqueFd watch);
    void on_hang_up();
    void on_deadline();
    void go_offline(const buslink::BusFailure &failure);
    void set_answered(bool answered);
    // What an exchange (a call's or a probe's) says of the module: when it
    // last answered, and whether it answers.
    void note_exchange(const Outcome &outcome);
    void emit_changed(const char *property) const;
    // Counts a call that ended: "ok" or its failure's kind.
    void count(const Pending &pending, const std::string &outcome);
    void fail(Pending &pending, const buslink::BusFailure &failure);
    // What a failed call is told: the line's failure, or why it was ended.
    buslink::BusFailure failure_told(const buslink::BusFailure &failure) const;
    // An audit line: a manage call done, refused, or that may have been done.
    void audit(const Pending &pending, const std::string &outcome,
               Event event = Event::kManage) const;
    void emit_went_offline(const buslink::BusFailure &failure);

    static int on_wake(sd_event_source *source, int fd, uint32_t events, void *self);
    static int on_watch(sd_event_source *source, int fd, uint32_t events, void *self);
    static int on_timer(sd_event_source *source, uint64_t usec, void *self);
    static int on_probe_timer(sd_event_source *source, uint64_t usec, void *self);
    // With probe = SECONDS: a status query once the module has been idle
    // that long, so that Answering tells whether it still answers.
    void arm_probe();
    void probe();
    // LastAnswer changes with every answer: its PropertiesChanged goes out
    // at most once a second, always with the latest value, so that a busy
    // module does not cost a broadcast signal per call.
    void tell_last_answer();
    static int on_last_answer_timer(sd_event_source *source, uint64_t usec, void *self);

    ServiceContext &context_;
    ModuleConfig config_;
    std::string path_;
    buslink::Slot object_;
    State state_ = State::kStarting;
    buslink::BusFailure offline_why_;
    uint64_t last_answer_us_ = 0;
    uint64_t last_answer_told_at_ = 0;        // CLOCK_MONOTONIC, µs; 0 for never
    buslink::EventSource last_answer_timer_;  // armed while a change waits
    bool answered_ = false;                   // the last exchange was answered
    Counters &counters_;

    std::unique_ptr<ModuleLine> line_;
    buslink::EventSource wake_source_;
    common::UniqueFd watch_;
    buslink::EventSource watch_source_;
    buslink::EventSource deadline_;
    buslink::EventSource probe_timer_;
    std::optional<uint64_t> probe_seq_;  // the probe's job, while it runs
    bool cancelled_for_deadline_ = false;

    uint64_t next_seq_ = 0;
    std::optional<Pending> in_flight_;
    FairQueue<Pending> waiting_;
};

}  // namespace service

#endif
