// The reference a service call is measured against: the smallest sd-bus
// service of the status query, one method that calls module_getStatus() on
// the C library's one port. No roles, no queue, no threads.
//
// Usage: minimal_status_service BUS_ADDRESS DEVICE
#include <enrolink.h>
#include <systemd/sd-bus.h>

#include <cstdio>

namespace {

int status(sd_bus_message *call, void *, sd_bus_error *error) {
    if (module_getStatus() != 0) {
        return sd_bus_error_set(error, "org.enrolink1.Error.Unknown", "the status query failed");
    }
    return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Status", "", "", status, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        (void)std::fprintf(stderr, "usage: minimal_status_service BUS_ADDRESS DEVICE\n");
        return 2;
    }
    set_log_level(0);
    if (module_init(argv[2]) != 0) {
        return 1;
    }
    sd_bus *bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/org/enrolink1/modules/door1",
                                 "org.enrolink1.Module", kVtable, nullptr) < 0 ||
        sd_bus_request_name(bus, "org.enrolink1", 0) < 0) {
        return 1;
    }
    (void)std::printf("ready\n");
    (void)std::fflush(stdout);
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            return 0;  // the bus went away
        }
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) {
            return 0;
        }
    }
}
