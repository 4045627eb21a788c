/*
 * Opens a bus connection by name or by address and turns sd-bus's negative results into
 * exceptions. The connection comes back owned by a Bus, which flushes and closes it when it goes.
 */
#include "common/bus.h"

#include <system_error>

namespace common {

int check(int result, const std::string &what) {
    if (result < 0) {
        throw std::system_error(-result, std::generic_category(), what);
    }
    return result;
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
    // Owned from here on, so a check() that throws below releases it. The settings have to come
    // before sd_bus_start(), which begins the connection with them.
    Bus bus{raw};
    check(sd_bus_set_description(bus.get(), description.c_str()), "naming the bus connection");
    check(sd_bus_set_address(bus.get(), which.c_str()), "bus address " + which);
    check(sd_bus_set_bus_client(bus.get(), 1), "bus address " + which);
    check(sd_bus_set_trusted(bus.get(), 0), "bus address " + which);
    check(sd_bus_start(bus.get()), "connecting to the bus at " + which);
    return bus;
}

}  // namespace common
