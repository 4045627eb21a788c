// One configured module on the bus: its object (methods, properties,
// signals), its queue of calls and the worker process that holds its port.
//
// Calls run one at a time in the order they arrived; at most `queue` wait
// behind the one in progress, and a call beyond that bound fails at once
// with org.enrolink1.Error.Busy. A waiting call whose client leaves the bus
// is dropped unsent. While the module is offline (its device gone or
// unusable) every call fails at once with the port error that says why.
#ifndef ENROLINK_SERVICE_MODULE_OBJECT_H
#define ENROLINK_SERVICE_MODULE_OBJECT_H

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "common/bus.h"
#include "common/descriptor.h"
#include "service/access.h"
#include "service/config.h"
#include "service/worker_link.h"

namespace service {

// What every module's object shares.
struct ServiceContext {
    sd_bus *bus = nullptr;
    sd_event *event = nullptr;
    AccessGroups groups;
    std::string program;  // this program's path, run again for each worker
};

class ModuleObject {
  public:
    ModuleObject(ServiceContext &context, ModuleConfig config);
    ~ModuleObject();
    ModuleObject(const ModuleObject &) = delete;
    ModuleObject &operator=(const ModuleObject &) = delete;

    // Starts the worker.
    void start();
    // The client of that unique name has left the bus: its waiting calls go.
    void client_gone(const std::string &unique_name);

    const std::string &name() const { return config_.name; }
    const std::string &path() const { return path_; }

    // Called by the bus's method table: queues the request when the caller
    // may make it; `problem`, when not empty, is what is wrong with its
    // arguments (a usage error, after the role is checked).
    int accept(sd_bus_message *call, const Request &request, sd_bus_error *error,
               const std::string &problem = "");
    // Fails unless the caller of the message being handled may observe.
    int check_observer(sd_bus *bus, sd_bus_error *error) const;
    const ModuleConfig &config() const { return config_; }
    bool online() const { return state_ == State::kOnline; }
    uint64_t last_answer_us() const { return last_answer_us_; }

  private:
    enum class State { kStarting, kOnline, kOffline };
    struct Pending {
        common::Message call;
        Request request;
        Caller caller;
        std::string sender;
    };

    // With `cut_short`, its first command discards a late answer first.
    void spawn_worker(bool cut_short);
    void schedule_restart(uint64_t delay_us);
    void pump();
    void on_event(const Event &event);
    void on_answer(const Event &event);
    void on_worker_exit(const siginfo_t &info);
    void on_deadline();
    void go_offline(const Failure &failure);
    void fail(Pending &pending, const Failure &failure);
    void audit(const Pending &pending, const std::string &outcome) const;

    static int on_socket(sd_event_source *source, int fd, uint32_t events, void *self);
    static int on_child(sd_event_source *source, const siginfo_t *info, void *self);
    static int on_timer(sd_event_source *source, uint64_t usec, void *self);
    static int on_restart(sd_event_source *source, uint64_t usec, void *self);

    ServiceContext &context_;
    ModuleConfig config_;
    std::string path_;
    common::Slot object_;
    State state_ = State::kStarting;
    Failure offline_why_;
    uint64_t last_answer_us_ = 0;

    pid_t worker_ = -1;
    common::UniqueFd socket_;
    common::EventSource socket_source_;
    common::EventSource child_source_;
    common::EventSource deadline_;
    common::EventSource restart_;
    bool worker_hung_ = false;
    bool restart_cut_short_ = false;  // the worker ended during a command
    bool worker_reported_ = false;    // it said online or offline at least once
    uint64_t restart_delay_us_ = 0;
    uint64_t started_at_us_ = 0;

    uint32_t next_seq_ = 0;
    std::optional<Pending> in_flight_;
    std::deque<Pending> waiting_;
};

}  // namespace service

#endif
