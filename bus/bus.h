// sd-bus and sd-event objects owned by C++ objects: each reference is
// dropped when its owner goes, and every failing call throws.
#ifndef ENROLINK_BUS_BUS_H
#define ENROLINK_BUS_BUS_H

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <memory>
#include <string>
#include <vector>

namespace buslink {

namespace detail {
struct BusUnref {
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
    void operator()(sd_bus_slot *slot) const { sd_bus_slot_unref(slot); }
};
struct CredsUnref {
    void operator()(sd_bus_creds *creds) const { sd_bus_creds_unref(creds); }
};
struct EventUnref {
    void operator()(sd_event *event) const { sd_event_unref(event); }
};
struct SourceUnref {
    void operator()(sd_event_source *source) const { sd_event_source_disable_unref(source); }
};
}  // namespace detail

using Bus = std::unique_ptr<sd_bus, detail::BusUnref>;
using Message = std::unique_ptr<sd_bus_message, detail::MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, detail::SlotUnref>;
using Creds = std::unique_ptr<sd_bus_creds, detail::CredsUnref>;
using EventLoop = std::unique_ptr<sd_event, detail::EventUnref>;
using EventSource = std::unique_ptr<sd_event_source, detail::SourceUnref>;

// A reference of its own to `message` (the bus's callbacks lend theirs).
inline Message keep(sd_bus_message *message) { return Message{sd_bus_message_ref(message)}; }

// `result` when it is not negative; throws std::system_error for -result
// saying what failed otherwise (sd-bus and sd-event give -errno).
int check(int result, const std::string &what);

// An sd_bus_error freed when it goes.
class BusError {
  public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error_); }
    BusError(const BusError &) = delete;
    BusError &operator=(const BusError &) = delete;
    sd_bus_error *get() { return &error_; }
    bool is_set() const { return sd_bus_error_is_set(&error_) != 0; }
    std::string name() const { return error_.name != nullptr ? error_.name : ""; }
    std::string message() const { return error_.message != nullptr ? error_.message : ""; }

  private:
    sd_bus_error error_{nullptr, nullptr, 0};  // SD_BUS_ERROR_NULL, which is C
};

// Sends `call` and waits up to `timeout_us` for its answer: the reply, or
// the error reply itself (sd_bus_call keeps only an error's name and first
// argument); nullptr with `error` set when none came in time.
Message call_for_reply(sd_bus *bus, sd_bus_message *call, uint64_t timeout_us, sd_bus_error *error);

// Reads an array of numbers of D-Bus type `type` ('y', 'q', 'u', 't') into
// `into`, one at a time: sd-bus converts each number of a message written in
// the other byte order, but reads no whole array of one (-EOPNOTSUPP). That
// happens where the bus daemon or the client is of the other byte order: a
// big-endian target's program under an emulator on a little-endian machine.
// sd-bus's result (0 when no array is there to read).
template <typename Number>
int read_numbers(sd_bus_message *message, char type, std::vector<Number> *into) {
    const char element[2] = {type, '\0'};
    int r = sd_bus_message_enter_container(message, 'a', element);
    if (r <= 0) {
        return r;
    }
    into->clear();
    Number number{};
    while ((r = sd_bus_message_read_basic(message, type, &number)) > 0) {
        into->push_back(number);
    }
    return r < 0 ? r : sd_bus_message_exit_container(message);
}

// Which bus to connect to: "system", "session" or a D-Bus address
// ("unix:path=/run/test/bus").
Bus connect_bus(const std::string &which, const std::string &description);

}  // namespace buslink

#endif
