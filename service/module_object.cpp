/*
 * Serves one module as a bus object on the main loop and decides which call goes to its ModuleLine
 * and when. accept checks the caller's role, the arguments, the state and the caller's share of
 * the queue, then puts the call in waiting_; pump moves one call at a time into in_flight_ and
 * submits it. Outcomes come back through on_wake to on_answer, which replies, counts, arms the
 * idle probe and pumps again. Calls and probes share the line, so at most one of in_flight_ and
 * probe_seq_ is set.
 */
#include "service/module_object.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bus/names.h"
#include "common/text.h"
#include "service/log.h"

namespace service {

namespace {

constexpr uint64_t kUsPerMs = 1000;
// Past its three budgets a command has ended in the library whatever came:
// a call still in progress by then is cancelled, and a line that does not
// end it either is stuck in our own code.
constexpr uint64_t kDeadlineMarginUs = 2000 * kUsPerMs;

uint64_t now_us(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// A command with a budget of 1000 ms, say, gets 3 * 1000 * 1000 + 2000000 = 5000000 us, so its
// call is cancelled after about 5 s. The command has to be in the table, as the row found is used
// unchecked.
uint64_t deadline_of(protocol::CommandId command) {
    return uint64_t{3} * protocol::find_command(command)->budget_ms * kUsPerMs + kDeadlineMarginUs;
}

// `wording` with {user} (the id asked for) and {id} (the id answered) filled in.
std::string filled(std::string wording, const Job &job, uint16_t answered_id) {
    for (const auto &[field, value] :
         {std::pair<std::string_view, uint16_t>{"{user}", job.arguments.user_id},
          {"{id}", answered_id}}) {
        // The search starts over after each replacement and ends because a decimal number contains
        // no field. With user_id 3, "delete user {user}" becomes "delete user 3". to_do and
        // maybe_done pass 0 for {id}, so their wordings should not use that field.
        for (size_t at; (at = wording.find(field)) != std::string::npos;) {
            wording.replace(at, field.size(), std::to_string(value));
        }
    }
    return wording;
}

// What a call does, for the audit lines and refusals: to do ("delete user
// 3") and done ("deleted user 3").
std::string to_do(protocol::CommandId command, const Job &job) {
    return filled(protocol::bus_entry(command).to_do, job, 0);
}
std::string done(protocol::CommandId command, const Job &job, uint16_t answered_id) {
    return filled(protocol::bus_entry(command).done, job, answered_id);
}
std::string maybe_done(protocol::CommandId command, const Job &job) {
    return filled(protocol::bus_entry(command).maybe, job, 0);
}

buslink::BusFailure failure_of_kind(protocol::Kind kind, const std::string &words) {
    buslink::BusFailure failure;
    failure.kind = kind;
    failure.words = words;
    return failure;
}

// Answers `call` with a refusal (kind refused, nothing sent) in `words`,
// which name the group to join; 1: the call is answered.
int refuse(sd_bus_message *call, const std::string &words) {
    const int r = buslink::reply_failure(call, failure_of_kind(protocol::Kind::kRefused, words));
    // sd-bus takes a positive return as handled, while a negative one makes it send an error reply
    // itself.
    return r < 0 ? r : 1;
}

// A port failure names the module's device.
buslink::BusFailure with_device(buslink::BusFailure failure, const std::string &device) {
    if (failure.kind == protocol::Kind::kPort) {
        failure.device = device;
    }
    return failure;
}

ModuleObject &self_of(void *userdata) { return *static_cast<ModuleObject *>(userdata); }

int method_call(sd_bus_message *m, void *u, sd_bus_error *) { return self_of(u).accept(m); }

int method_caller_access(sd_bus_message *m, void *u, sd_bus_error *) {
    return self_of(u).tell_caller_access(m);
}

int method_cancel(sd_bus_message *m, void *u, sd_bus_error *) {
    // The sender is the unique name the bus gives a connection, so a client reaches only its own
    // calls.
    return sd_bus_reply_method_return(m, "u",
                                      self_of(u).cancel_calls_of(sd_bus_message_get_sender(m)));
}

// Every property getter below goes through here, so the observe role is checked before a value is
// read. On a refusal `read` is not run and `e` holds the words for the caller.
template <typename Read>
int observed(sd_bus *bus, sd_bus_message *reply, void *u, sd_bus_error *e, Read read) {
    const int r = self_of(u).check_observer(bus, e);
    return r < 0 ? r : read(reply, self_of(u));
}

int property_name(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                  void *u, sd_bus_error *e) {
    return observed(bus, reply, u, e, [](sd_bus_message *out, const ModuleObject &module) {
        return sd_bus_message_append(out, "s", module.config().name.c_str());
    });
}
int property_device(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                    void *u, sd_bus_error *e) {
    return observed(bus, reply, u, e, [](sd_bus_message *out, const ModuleObject &module) {
        return sd_bus_message_append(out, "s", module.config().device.c_str());
    });
}
int property_queue(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                   void *u, sd_bus_error *e) {
    return observed(bus, reply, u, e, [](sd_bus_message *out, const ModuleObject &module) {
        return sd_bus_message_append(out, "u", static_cast<uint32_t>(module.config().queue));
    });
}
int property_online(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                    void *u, sd_bus_error *e) {
    return observed(bus, reply, u, e, [](sd_bus_message *out, const ModuleObject &module) {
        return sd_bus_message_append(out, "b", static_cast<int>(module.online()));
    });
}
int property_answering(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                       void *u, sd_bus_error *e) {
    return observed(bus, reply, u, e, [](sd_bus_message *out, const ModuleObject &module) {
        return sd_bus_message_append(out, "b", static_cast<int>(module.answering()));
    });
}
int property_last_answer(sd_bus *bus, const char *, const char *, const char *,
                         sd_bus_message *reply, void *u, sd_bus_error *e) {
    return observed(bus, reply, u, e, [](sd_bus_message *out, const ModuleObject &module) {
        return sd_bus_message_append(out, "t", module.last_answer_us());
    });
}

int append_calls(sd_bus_message *out, const Counters &counters) {
    // Writes a dictionary of dictionaries: a method with 5 calls "ok" and 1 "busy" becomes one
    // outer entry holding two inner ones. The first error stays in r and skips the steps after it,
    // so the caller gets the original error. The containers have to be closed in reverse order,
    // the inner array before the entry around it.
    int r = sd_bus_message_open_container(out, 'a', "{sa{st}}");
    for (const auto &[method, outcomes] : counters.calls) {
        if (r >= 0) {
            r = sd_bus_message_open_container(out, 'e', "sa{st}");
        }
        if (r >= 0) {
            r = sd_bus_message_append(out, "s", method.c_str());
        }
        if (r >= 0) {
            r = sd_bus_message_open_container(out, 'a', "{st}");
        }
        for (const auto &[outcome, calls] : outcomes) {
            if (r >= 0) {
                r = sd_bus_message_append(out, "{st}", outcome.c_str(), calls);
            }
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(out);
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(out);
        }
    }
    return r < 0 ? r : sd_bus_message_close_container(out);
}

int property_calls(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                   void *u, sd_bus_error *e) {
    return observed(bus, reply, u, e, [](sd_bus_message *out, const ModuleObject &module) {
        return append_calls(out, module.counters());
    });
}
int property_latency_bounds(sd_bus *bus, const char *, const char *, const char *,
                            sd_bus_message *reply, void *u, sd_bus_error *e) {
    return observed(bus, reply, u, e, [](sd_bus_message *out, const ModuleObject &) {
        // sd-bus wants the array's size in bytes here, hence sizeof and not the number of
        // elements.
        return sd_bus_message_append_array(out, 'u', kLatencyBoundsMs.data(),
                                           sizeof kLatencyBoundsMs);
    });
}
int property_latency(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                     void *u, sd_bus_error *e) {
    return observed(bus, reply, u, e, [](sd_bus_message *out, const ModuleObject &module) {
        const auto &buckets = module.counters().latency;
        return sd_bus_message_append_array(out, 't', buckets.data(), sizeof buckets);
    });
}
int property_latency_total(sd_bus *bus, const char *, const char *, const char *,
                           sd_bus_message *reply, void *u, sd_bus_error *e) {
    return observed(bus, reply, u, e, [](sd_bus_message *out, const ModuleObject &module) {
        return sd_bus_message_append(out, "t", module.counters().latency_total_us);
    });
}
int property_offline_transitions(sd_bus *bus, const char *, const char *, const char *,
                                 sd_bus_message *reply, void *u, sd_bus_error *e) {
    return observed(bus, reply, u, e, [](sd_bus_message *out, const ModuleObject &module) {
        return sd_bus_message_append(out, "t", module.counters().offline_transitions);
    });
}
int property_last_failure(sd_bus *bus, const char *, const char *, const char *,
                          sd_bus_message *reply, void *u, sd_bus_error *e) {
    return observed(bus, reply, u, e, [](sd_bus_message *out, const ModuleObject &module) {
        return sd_bus_message_append(out, "(st)", module.counters().last_failure_kind.c_str(),
                                     module.counters().last_failure_us);
    });
}

// A method of protocol.json's bus entries, served by method_call.
sd_bus_vtable method_entry(const protocol::BusMethod &method) {
    // Every method is unprivileged to sd-bus: the service checks each
    // caller's role itself (accept), and the bus policy before it.
    sd_bus_vtable entry =
        SD_BUS_METHOD_WITH_NAMES("", "", "", "", "", method_call, SD_BUS_VTABLE_UNPRIVILEGED);
    // The macro sets the handler and the flags; names and signatures are filled in from the table.
    // The entry keeps only pointers, so the table's strings have to live as long as the vtable.
    entry.x.method.member = method.name;
    entry.x.method.signature = method.in_signature;
    entry.x.method.result = method.out_signature;
    entry.x.method.names = method.names;
    return entry;
}

const sd_bus_vtable *module_vtable() {
    // sd-bus keeps the pointer it is given and does not copy the table, so the vector is static
    // and is not changed once built. The start entry has to come first and the end entry last; new
    // methods and properties belong between them.
    static const std::vector<sd_bus_vtable> vtable = [] {
        std::vector<sd_bus_vtable> table{SD_BUS_VTABLE_START(0)};
        for (const protocol::BusEntry &entry : protocol::kBusEntries) {
            for (const protocol::BusMethod &method : entry.methods) {
                table.push_back(method_entry(method));
            }
        }
        const sd_bus_vtable rest[] = {
            // Any caller may ask what it may do, and the group of each role.
            SD_BUS_METHOD_WITH_ARGS("GetCallerAccess", SD_BUS_NO_ARGS,
                                    SD_BUS_RESULT("as", roles, "a{ss}", groups),
                                    method_caller_access, SD_BUS_VTABLE_UNPRIVILEGED),
            // Any caller may cancel its own calls: it needs no role.
            SD_BUS_METHOD_WITH_ARGS("Cancel", SD_BUS_NO_ARGS, SD_BUS_RESULT("u", cancelled),
                                    method_cancel, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_PROPERTY("Name", "s", property_name, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Device", "s", property_device, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("QueueLimit", "u", property_queue, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Online", "b", property_online, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_PROPERTY("Answering", "b", property_answering, 0,
                            SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_PROPERTY("LastAnswer", "t", property_last_answer, 0,
                            SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            // Counters: read when wanted (each call changes them, so no
            // signal tells their changes).
            SD_BUS_PROPERTY("Calls", "a{sa{st}}", property_calls, 0, 0),
            SD_BUS_PROPERTY("LatencyBoundsMs", "au", property_latency_bounds, 0,
                            SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Latency", "at", property_latency, 0, 0),
            SD_BUS_PROPERTY("LatencyTotalUs", "t", property_latency_total, 0, 0),
            SD_BUS_PROPERTY("OfflineTransitions", "t", property_offline_transitions, 0, 0),
            SD_BUS_PROPERTY("LastFailure", "(st)", property_last_failure, 0, 0),
            SD_BUS_SIGNAL("WentOnline", "", 0),
            SD_BUS_SIGNAL_WITH_ARGS("WentOffline",
                                    SD_BUS_ARGS("s", error, "s", message, "a{sv}", fields), 0),
            SD_BUS_SIGNAL("UsersChanged", "", 0),
            SD_BUS_VTABLE_END,
        };
        table.insert(table.end(), std::begin(rest), std::end(rest));
        return table;
    }();
    return vtable.data();
}

int reply_success(sd_bus_message *call, const protocol::BusMethod &method,
                  const buslink::CallResults &results) {
    sd_bus_message *raw = nullptr;
    int r = sd_bus_message_new_method_return(call, &raw);
    // The wrapper takes the message before r is looked at, so it is released on the error paths
    // too. A null bus in sd_bus_send means the bus the message belongs to.
    const buslink::Message reply{raw};
    if (r >= 0) {
        r = buslink::append_results(raw, method, results);
    }
    return r < 0 ? r : sd_bus_send(nullptr, raw, nullptr);
}

}  // namespace

ModuleObject::ModuleObject(ServiceContext &context, ModuleConfig config, Counters &counters)
    : context_(context), config_(std::move(config)), counters_(counters) {
    path_ = buslink::module_path(config_.name);
    sd_bus_slot *slot = nullptr;
    // `this` becomes the userdata that self_of casts back, so the object has to stay at its
    // address while the slot in object_ keeps it registered.
    buslink::check(sd_bus_add_object_vtable(context_.bus, &slot, path_.c_str(),
                                            buslink::kBusInterface, module_vtable(), this),
                   "adding the object of " + config_.name);
    object_.reset(slot);
    // A reason has to stand before the line reports for the first time, because accept answers
    // with offline_why_ while the state is offline.
    offline_why_ = failure_of_kind(protocol::Kind::kPort, "starting");
}

ModuleObject::~ModuleObject() {
    // The line's thread ends first: its outcomes are not read any more.
    wake_source_.reset();
    line_.reset();
}

// Takes the module out of service and answers every call it still holds. The state changes first,
// so that pump sends nothing when on_answer calls it below. Waiting calls fail at once; the call
// in flight is left until the line has stopped, since its real outcome may still turn up.
void ModuleObject::retire(const std::string &why) {
    const buslink::BusFailure removed = failure_of_kind(protocol::Kind::kInterrupted, why);
    const bool was_online = state_ == State::kOnline;
    state_ = State::kOffline;  // nothing more is sent
    offline_why_ = removed;
    waiting_.drain([&](Pending &pending) { fail(pending, removed); });
    wake_source_.reset();
    watch_source_.reset();
    deadline_.reset();
    if (line_) {
        // stop blocks until the thread has ended and returns what on_wake had not taken yet. Only
        // answers are used: an online outcome handled now would put the retired module back in
        // service.
        for (Outcome &outcome : line_->stop()) {
            if (outcome.type == Outcome::Type::kAnswer) {
                on_answer(outcome);
            }
        }
    }
    if (in_flight_) {
        fail(*in_flight_, removed);  // its outcome never came
        in_flight_.reset();
    }
    if (was_online) {
        emit_went_offline(removed);
    }
}

void ModuleObject::start() {
    line_ = std::make_unique<ModuleLine>(config_.device);
    sd_event_source *source = nullptr;
    buslink::check(
        sd_event_add_io(context_.event, &source, line_->wake_fd(), EPOLLIN, on_wake, this),
        "watching " + config_.name + "'s line");
    wake_source_.reset(source);
}

int ModuleObject::check_observer(sd_bus *bus, sd_bus_error *error) const {
    sd_bus_message *message = sd_bus_get_current_message(bus);
    if (message == nullptr) {
        // Read by the service itself for PropertiesChanged, which like every
        // signal of the service carries no personal data.
        return 0;
    }
    // A property's error carries the words only: sd-bus makes the reply.
    const std::string refused = buslink::error_name(protocol::Kind::kRefused);
    const std::optional<Caller> caller = context_.callers.of(message);
    if (!caller) {
        return sd_bus_error_set(error, refused.c_str(), kNoCredential);
    }
    if (!may(*caller, Role::kObserve, context_.groups)) {
        return sd_bus_error_setf(error, refused.c_str(),
                                 "uid %u may not observe %s (the observe role: join %s)",
                                 static_cast<unsigned>(caller->uid), config_.name.c_str(),
                                 context_.groups.observe.name.c_str());
    }
    return 0;
}

int ModuleObject::accept(sd_bus_message *call) {
    protocol::CommandId command = protocol::kStatus;
    const protocol::BusMethod *method =
        buslink::find_method(sd_bus_message_get_member(call), &command);
    if (method == nullptr) {
        return -EBADMSG;  // not reached: the table holds only these methods
    }
    // Holds the call message so that the reply can be sent long after this handler returns. The
    // time is taken before the checks and the queue, so the latency counted later includes the
    // wait.
    Pending pending{
        buslink::keep(call),    command, method, Job{}, Caller{}, sd_bus_message_get_sender(call),
        now_us(CLOCK_MONOTONIC)};
    pending.job.command = command;
    std::string problem;
    // The arguments are read before the role is checked, because the refusal and its audit line
    // name the user asked for. What is wrong with them is told only after the role check, so a
    // caller without the role hears of the refusal first. A negative r is left for sd-bus to
    // answer.
    const int r = buslink::read_arguments(call, *method, &pending.job.arguments, &problem);
    if (r < 0) {
        return r;
    }
    const std::optional<Caller> caller = context_.callers.of(call);
    if (!caller) {
        return refuse(call, kNoCredential);
    }
    pending.caller = *caller;
    const Role role = role_of(command);
    if (!may(*caller, role, context_.groups)) {
        if (role == Role::kManage) {
            audit(pending, "was refused: " + to_do(command, pending.job) + " on " + config_.name,
                  Event::kRefused);
        }
        count(pending, protocol::kind_row(protocol::Kind::kRefused).name);
        return refuse(call, "uid " + std::to_string(caller->uid) + " may not " +
                                to_do(command, pending.job) + " on " + config_.name + " (the " +
                                role_name(role) + " role: join " + context_.groups.of(role).name +
                                ")");
    }
    if (!problem.empty()) {
        buslink::reply_failure(call, failure_of_kind(protocol::Kind::kUsage, problem));
        count(pending, "usage");
        return 1;
    }
    if (state_ == State::kOffline) {
        buslink::reply_failure(call, with_device(offline_why_, config_.device));
        count(pending, protocol::kind_row(offline_why_.kind).name);
        return 1;
    }
    // Counts this sender's waiting calls only, not the one in flight. With a limit of 2, a client
    // may have one call running and two waiting; its next one is answered as busy. Other clients'
    // calls do not use up its share.
    if (const size_t own = waiting_.waiting_of(pending.sender); own >= config_.queue) {
        buslink::reply_refusal(call, buslink::kBusBusyError,
                               "you have " + std::to_string(own) + " calls waiting for " +
                                   config_.name + ", your bound: try again later");
        count(pending, "busy");
        return 1;
    }
    // Probes draw from the same counter, so an outcome's seq matches either one call or one probe.
    pending.job.seq = ++next_seq_;
    // A copy, because the push also moves `pending`, which would empty the name passed beside it.
    std::string sender = pending.sender;
    waiting_.push(sender, std::move(pending));
    pump();
    return 1;
}

// Sends the next waiting call if the line is free and the port open, and otherwise does nothing,
// so it may be called after any change. Whatever clears in_flight_ or probe_seq_ while the module
// is online has to lead back here, or the waiting calls stay where they are.
void ModuleObject::pump() {
    if (in_flight_ || probe_seq_ || state_ != State::kOnline || waiting_.empty()) {
        return;
    }
    in_flight_ = waiting_.pop();
    // The line gets a copy of the job; in_flight_ keeps its own for matching the seq and for the
    // audit words.
    line_->submit(in_flight_->job);
    cancelled_for_deadline_ = false;
    sd_event_source *source = nullptr;
    if (sd_event_add_time_relative(context_.event, &source, CLOCK_MONOTONIC,
                                   deadline_of(in_flight_->command), 0, on_timer, this) >= 0) {
        deadline_.reset(source);
    }
}

// Drops the waiting calls of a client that left the bus, without a reply, as nobody is there to
// read it. A call of its in flight runs on, and on_answer still audits and counts it.
void ModuleObject::client_gone(const std::string &unique_name) {
    waiting_.remove_client(unique_name, [&](const Pending &pending) {
        if (role_of(pending.command) == Role::kManage) {
            audit(pending, "left before: " + to_do(pending.command, pending.job) + " on " +
                               config_.name + " (not sent)");
        }
    });
}

int ModuleObject::tell_caller_access(sd_bus_message *call) const {
    const std::optional<Caller> caller = context_.callers.of(call);
    if (!caller) {
        return refuse(call, kNoCredential);
    }
    sd_bus_message *raw = nullptr;
    int r = sd_bus_message_new_method_return(call, &raw);
    const buslink::Message reply{raw};
    if (r >= 0) {
        r = sd_bus_message_open_container(raw, 'a', "s");
    }
    for (const Role role : roles_of(*caller, context_.groups)) {
        if (r >= 0) {
            r = sd_bus_message_append(raw, "s", role_name(role));
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(raw);
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(raw, 'a', "{ss}");
    }
    for (const Role role : kRoles) {
        if (r >= 0) {
            r = sd_bus_message_append(raw, "{ss}", role_name(role),
                                      context_.groups.of(role).name.c_str());
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(raw);
    }
    return r < 0 ? r : sd_bus_send(nullptr, raw, nullptr);
}

// Returns how many calls it reached: two waiting and one in flight give 3. The waiting ones are
// answered here; the one in flight is answered by on_answer when its outcome comes, which may
// still be a success if it ended first.
uint32_t ModuleObject::cancel_calls_of(const std::string &sender) {
    uint32_t cancelled = 0;
    const buslink::BusFailure unsent = failure_of_kind(
        protocol::Kind::kCancelled, "the call was cancelled before its request was sent");
    waiting_.remove_client(sender, [&](Pending &pending) {
        fail(pending, unsent);
        ++cancelled;
    });
    if (in_flight_ && in_flight_->sender == sender) {
        // It ends at the line's next step, as cancelled; its answer says
        // whether the module had the request.
        line_->cancel();
        ++cancelled;
    }
    return cancelled;
}

// For uid 1000 and pid 42 on a module named "front", a finished delete reads "uid 1000 (pid 42)
// deleted user 3 on front".
void ModuleObject::audit(const Pending &pending, const std::string &outcome, Event event) const {
    log_line(std::string("uid ") + std::to_string(pending.caller.uid) + " (pid " +
                 std::to_string(pending.caller.pid) + ") " + outcome,
             event, {config_.name, config_.device, pending.caller.uid});
}

void ModuleObject::count(const Pending &pending, const std::string &outcome) {
    // The duration comes from the monotonic clock, so setting the system time cannot distort it;
    // the wall clock only dates the event.
    counters_.count(pending.method->name, outcome, now_us(CLOCK_MONOTONIC) - pending.accepted_us,
                    now_us(CLOCK_REALTIME));
}

// Counts, audits and answers a call that did not succeed; taking it out of waiting_ or in_flight_
// is left to the method that calls this. may_have_acted decides from the kind and from whether the
// request was sent. If the module cannot have acted, the audit says "could not ..." and the reply
// goes out as it is. Otherwise the audit uses the "maybe" wording and the reply gets a note that
// the command may have been carried out.
void ModuleObject::fail(Pending &pending, const buslink::BusFailure &failure) {
    count(pending, protocol::kind_row(failure.kind).name);
    const bool maybe = protocol::may_have_acted(failure.kind, failure.sent);
    if (role_of(pending.command) == Role::kManage) {
        audit(pending, (maybe ? maybe_done(pending.command, pending.job)
                              : "could not " + to_do(pending.command, pending.job)) +
                           " on " + config_.name + ": " + failure.words);
    }
    if (!maybe) {
        buslink::reply_failure(pending.call.get(), with_device(failure, config_.device));
        return;
    }
    buslink::BusFailure told = with_device(failure, config_.device);
    told.words += std::string("; ") + protocol::kBusMaybeDone;
    buslink::reply_failure(pending.call.get(), told);
    if (protocol::bus_entry(pending.command).changes_users) {
        // The users may have changed: whoever shows them reads them again.
        sd_bus_emit_signal(context_.bus, path_.c_str(), buslink::kBusInterface, "UsersChanged", "");
    }
}

int ModuleObject::on_wake(sd_event_source *, int, uint32_t, void *self) {
    auto *object = static_cast<ModuleObject *>(self);
    // take empties the queue in one go, and the outcomes are handled in the order the thread
    // posted them, so a port's loss and return are seen in sequence.
    for (Outcome &outcome : object->line_->take()) {
        object->on_outcome(outcome);
    }
    return 0;
}

void ModuleObject::on_outcome(Outcome &outcome) {
    switch (outcome.type) {
    case Outcome::Type::kOnline:
        on_online(std::move(outcome.watch));
        return;
    case Outcome::Type::kOffline:
        go_offline(outcome.failure);
        return;
    case Outcome::Type::kAnswer:
        on_answer(outcome);
        return;
    }
}

void ModuleObject::on_online(common::UniqueFd watch) {
    // The event source goes before its descriptor is replaced, so the loop is not left watching a
    // closed one.
    watch_source_.reset();
    watch_ = std::move(watch);
    sd_event_source *source = nullptr;
    // No events asked for: a hang-up is told whatever is asked.
    if (sd_event_add_io(context_.event, &source, watch_.get(), 0, on_watch, this) >= 0) {
        watch_source_.reset(source);
    }
    // The line also reports online after it reopened a port without the module having gone offline
    // here. Then only the watch is new, and nothing is logged or signalled.
    if (state_ != State::kOnline) {
        state_ = State::kOnline;
        log_line(
            "enrolinkd: " + config_.name + " is online (" + common::quoted(config_.device) + ")",
            Event::kOnline, {config_.name, config_.device, std::nullopt});
        sd_bus_emit_signal(context_.bus, path_.c_str(), buslink::kBusInterface, "WentOnline", "");
        emit_changed("Online");
        context_.state_changed();
    }
    arm_probe();
    pump();
}

int ModuleObject::on_watch(sd_event_source *, int, uint32_t, void *self) {
    static_cast<ModuleObject *>(self)->on_hang_up();
    return 0;
}

void ModuleObject::on_hang_up() {
    // A hang-up stays pending on the descriptor, so the watch is removed at once; otherwise the
    // loop would keep coming back here. on_online sets up a new one.
    watch_source_.reset();
    watch_.reset();
    const bool unsent = line_->reopen();
    go_offline(failure_of_kind(protocol::Kind::kPort,
                               common::quoted(config_.device) + " hung up (the device went away)"));
    // The dropped job was the call in flight, which the thread had not begun, so no outcome will
    // come and it is answered here. If nothing was dropped, the line still posts an outcome and
    // on_answer answers the call. go_offline has to run first, since it sets the offline_why_ used
    // here.
    if (unsent && in_flight_) {
        deadline_.reset();
        fail(*in_flight_, offline_why_);
        in_flight_.reset();
    }
    if (unsent) {
        probe_seq_.reset();  // its outcome will not come
    }
}

void ModuleObject::emit_went_offline(const buslink::BusFailure &failure) {
    sd_bus_message *raw = nullptr;
    if (sd_bus_message_new_signal(context_.bus, &raw, path_.c_str(), buslink::kBusInterface,
                                  "WentOffline") < 0) {
        return;
    }
    const buslink::Message signal{raw};
    if (sd_bus_message_append(raw, "s", buslink::error_name(failure.kind).c_str()) >= 0 &&
        buslink::append_failure(raw, failure) >= 0) {
        sd_bus_send(context_.bus, raw, nullptr);
    }
}

void ModuleObject::set_answered(bool answered) {
    if (answered == answered_) {
        return;
    }
    answered_ = answered;
    emit_changed("Answering");
    context_.state_changed();
}

void ModuleObject::go_offline(const buslink::BusFailure &failure) {
    const bool was_online = state_ == State::kOnline;
    // While the port stays closed the line may report one new reason after another. Each is logged
    // once and replaces offline_why_, but the transition count and the signals are for the step
    // from online to offline only.
    if (state_ != State::kOffline || failure.words != offline_why_.words) {
        log_line("enrolinkd: " + config_.name + " is offline: " + failure.words, Event::kOffline,
                 {config_.name, config_.device, std::nullopt});
    }
    // State and reason change before anything is signalled, because sd-bus reads a property's
    // value at the moment its change is emitted.
    state_ = State::kOffline;
    offline_why_ = failure;
    set_answered(false);
    // A call in progress ends at the line's next step, which answers it.
    waiting_.drain([&](Pending &pending) { fail(pending, failure); });
    if (was_online) {
        ++counters_.offline_transitions;
        emit_went_offline(with_device(failure, config_.device));
        emit_changed("Online");
        context_.state_changed();
    }
}

// Starts the idle time again from zero, replacing a timer already set. It runs after each
// exchange, so a probe goes out only when the module has been left alone for probe_seconds; 0
// turns probing off.
void ModuleObject::arm_probe() {
    if (config_.probe_seconds == 0) {
        return;
    }
    sd_event_source *source = nullptr;
    if (sd_event_add_time_relative(context_.event, &source, CLOCK_MONOTONIC,
                                   uint64_t{config_.probe_seconds} * 1000000, 0, on_probe_timer,
                                   this) >= 0) {
        probe_timer_.reset(source);
    }
}

int ModuleObject::on_probe_timer(sd_event_source *, uint64_t, void *self) {
    static_cast<ModuleObject *>(self)->probe();
    return 0;
}

void ModuleObject::probe() {
    if (state_ != State::kOnline || in_flight_ || probe_seq_ || !waiting_.empty()) {
        return;  // not idle: the call that ends arms it again
    }
    Job job;
    job.seq = ++next_seq_;
    job.command = protocol::kStatus;
    // Marks the line as taken, so that pump holds back calls arriving meanwhile until on_answer
    // has seen the probe's outcome.
    probe_seq_ = job.seq;
    line_->submit(std::move(job));
}

// Updates what is known of the module from a call or a probe. A success or a refusal by the module
// moves LastAnswer and sets Answering; a failure without an answer clears Answering; a cancelled
// call without one leaves both alone.
void ModuleObject::note_exchange(const Outcome &outcome) {
    if (outcome.answered) {
        last_answer_us_ = now_us(CLOCK_REALTIME);
        tell_last_answer();
    }
    // A cancel says nothing of the module; every other end of an exchange does.
    if (outcome.ok || outcome.failure.kind != protocol::Kind::kCancelled) {
        set_answered(outcome.answered);
    }
}

// Tells LastAnswer's changes at most about once a second without losing the last one. If it was
// told at 10.0 s, an answer at 10.3 s sets a timer for 11.0 s and one at 10.6 s finds that timer
// and returns; when it fires, the value read is the one from 10.6 s. A told-at time of 0 means
// nothing has been told yet.
void ModuleObject::tell_last_answer() {
    constexpr uint64_t kSpacingUs = 1000000;
    if (last_answer_timer_) {
        return;  // the change waiting goes out with the latest value
    }
    const uint64_t now = now_us(CLOCK_MONOTONIC);
    if (last_answer_told_at_ == 0 || now - last_answer_told_at_ >= kSpacingUs) {
        last_answer_told_at_ = now;
        emit_changed("LastAnswer");
        return;
    }
    sd_event_source *source = nullptr;
    if (sd_event_add_time(context_.event, &source, CLOCK_MONOTONIC,
                          last_answer_told_at_ + kSpacingUs, 0, on_last_answer_timer, this) >= 0) {
        last_answer_timer_.reset(source);
    }
}

int ModuleObject::on_last_answer_timer(sd_event_source *, uint64_t, void *self) {
    auto *module = static_cast<ModuleObject *>(self);
    // The timer fires once. Its pointer has to be cleared, or tell_last_answer would take it for a
    // change still waiting and tell no more.
    module->last_answer_timer_.reset();
    module->last_answer_told_at_ = now_us(CLOCK_MONOTONIC);
    module->emit_changed("LastAnswer");
    return 0;
}

void ModuleObject::emit_changed(const char *property) const {
    sd_bus_emit_properties_changed(context_.bus, path_.c_str(), buslink::kBusInterface, property,
                                   nullptr);
}

void ModuleObject::on_answer(const Outcome &outcome) {
    if (probe_seq_ && *probe_seq_ == outcome.seq) {
        probe_seq_.reset();
        note_exchange(outcome);
        arm_probe();
        pump();
        return;
    }
    if (!in_flight_ || in_flight_->job.seq != outcome.seq) {
        return;  // a call already failed (the port hung up meanwhile)
    }
    deadline_.reset();
    // The call is moved out and in_flight_ cleared before the reply, so that the pump at the end
    // finds the line free.
    Pending finished = std::move(*in_flight_);
    in_flight_.reset();
    note_exchange(outcome);
    if (outcome.ok) {
        if (role_of(finished.command) == Role::kManage) {
            audit(finished,
                  done(finished.command, finished.job, outcome.results.id) + " on " + config_.name);
        }
        reply_success(finished.call.get(), *finished.method, outcome.results);
        count(finished, "ok");
        if (protocol::bus_entry(finished.command).changes_users) {
            sd_bus_emit_signal(context_.bus, path_.c_str(), buslink::kBusInterface, "UsersChanged",
                               "");
        }
    } else {
        fail(finished, failure_told(outcome.failure));
    }
    arm_probe();
    pump();
}

// Picks the reason the caller hears. Offline goes first: the line may report only that the call
// was cancelled, while the cause was the port's loss or the module's removal. Next comes our own
// cancel at the deadline; otherwise the line's failure stands. `sent` is always the line's, since
// fail needs it to tell whether the module may have acted.
buslink::BusFailure ModuleObject::failure_told(const buslink::BusFailure &failure) const {
    buslink::BusFailure told = failure;
    if (state_ == State::kOffline) {
        // The port hung up during the call, which the line then ended.
        told = offline_why_;
    } else if (cancelled_for_deadline_) {
        told = failure_of_kind(
            protocol::Kind::kInterrupted,
            "the call on " + config_.name + " went on past its budgets and was cancelled");
    } else {
        return told;
    }
    told.sent = failure.sent;
    return told;
}

int ModuleObject::on_timer(sd_event_source *, uint64_t, void *self) {
    static_cast<ModuleObject *>(self)->on_deadline();
    return 0;
}

// Runs up to twice for one call. With a budget of 1000 ms, the first run cancels after about 5 s
// and sets a second timer; if no outcome has come some 2 s later, the second run ends the process.
// An outcome in between resets deadline_ in on_answer, and pump clears the flag for the next call.
void ModuleObject::on_deadline() {
    if (!cancelled_for_deadline_) {
        // The library bounds every wait: a call still going on past its
        // three budgets is stuck in our own code. Cancel it, and give it a
        // margin to end.
        cancelled_for_deadline_ = true;
        log_line("enrolinkd: " + config_.name + "'s call is past its budgets: cancelling it",
                 Event::kNote, {config_.name, config_.device, std::nullopt});
        line_->cancel();
        sd_event_source *source = nullptr;
        if (sd_event_add_time_relative(context_.event, &source, CLOCK_MONOTONIC, kDeadlineMarginUs,
                                       0, on_timer, this) >= 0) {
            deadline_.reset(source);
        }
        return;
    }
    // Its thread does not come back: only a new process frees the module.
    // The unit's Restart=on-failure starts the service again.
    log_line("enrolinkd: " + config_.name +
                 "'s line is stuck; ending so that the service is started again",
             Event::kStuck, {config_.name, config_.device, std::nullopt});
    // abort runs no destructors, so the log has to be finished before it.
    finish_log();
    std::abort();
}

}  // namespace service
