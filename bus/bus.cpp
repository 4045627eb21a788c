/*
 * Turns sd-bus's negative results into exceptions, opens connections and makes calls that wait for
 * their own answer. The functions pass their sd-bus results through check, so a failing step
 * leaves as std::system_error, while a mere timeout comes back as a null message with the error
 * filled in. The connection is driven from inside the wait, without an event loop.
 */
#include "bus/bus.h"

#include <time.h>

#include <cerrno>
#include <system_error>

namespace buslink {

int check(int result, const std::string &what) {
    if (result < 0) {
        throw std::system_error(-result, std::generic_category(), what);
    }
    return result;
}

namespace {

uint64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

bool answers(sd_bus_message *message, uint64_t cookie) {
    uint64_t replied_to = 0;
    return sd_bus_message_get_reply_cookie(message, &replied_to) >= 0 && replied_to == cookie;
}

}  // namespace

Message call_for_reply(sd_bus *bus, sd_bus_message *call, uint64_t timeout_us,
                       sd_bus_error *error) {
    uint64_t cookie = 0;
    check(sd_bus_send(bus, call, &cookie), "making the call");
    const uint64_t deadline = monotonic_us() + timeout_us;
    for (;;) {
        sd_bus_message *raw = nullptr;
        const int r = check(sd_bus_process(bus, &raw), "waiting for the answer");
        Message message{raw};
        // A message that is not the answer, such as a signal, is dropped by its owner at the end
        // of this turn.
        if (message && answers(message.get(), cookie)) {
            return message;
        }
        if (r > 0) {
            continue;
        }
        // The clock is read only when nothing is left to process, so an answer already queued is
        // still taken after the deadline.
        const uint64_t now = monotonic_us();
        if (now >= deadline) {
            sd_bus_error_set_errno(error, ETIMEDOUT);
            return nullptr;
        }
        check(sd_bus_wait(bus, deadline - now), "waiting for the answer");
    }
}

Bus connect_bus(const std::string &which, const std::string &description) {
    sd_bus *raw = nullptr;
    if (which == "system") {
        check(sd_bus_open_system_with_description(&raw, description.c_str()),
              "connecting to the system bus");
        return Bus{raw};
    }
    if (which == "session") {
        check(sd_bus_open_user_with_description(&raw, description.c_str()),
              "connecting to the session bus");
        return Bus{raw};
    }
    check(sd_bus_new(&raw), "creating a bus connection");
    // Owned from here on, so a throw from a setter still releases it; the setters must come before
    // sd_bus_start.
    Bus bus{raw};
    check(sd_bus_set_description(bus.get(), description.c_str()), "naming the bus connection");
    check(sd_bus_set_address(bus.get(), which.c_str()), "bus address " + which);
    check(sd_bus_set_bus_client(bus.get(), 1), "bus address " + which);
    check(sd_bus_set_trusted(bus.get(), 0), "bus address " + which);
    check(sd_bus_start(bus.get()), "connecting to the bus at " + which);
    return bus;
}

}  // namespace buslink
