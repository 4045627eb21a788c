/*
 * Derives error names, object paths and client timeouts from the protocol's tables and a module's
 * name.
 */
#include "bus/names.h"

#include <systemd/sd-bus.h>

#include <cctype>
#include <cstdlib>

#include "bus/bus.h"

namespace buslink {

std::string error_name(protocol::Kind kind) {
    std::string name = protocol::kBusErrorPrefix;
    bool word_start = true;
    for (const char *c = protocol::kind_row(kind).name; *c != '\0'; ++c) {
        if (*c == '-') {
            word_start = true;
            continue;
        }
        // The cast keeps a negative char out of toupper, which is undefined for it.
        name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
        word_start = false;
    }
    return name;
}

std::string module_path(const std::string &name) {
    char *raw = nullptr;
    check(sd_bus_path_encode(kBusModulesPath, name.c_str(), &raw), "naming an object");
    std::string path = raw;
    std::free(raw);
    return path;
}

uint64_t call_timeout_us(protocol::CommandId command) {
    constexpr uint64_t kUsPerMs = 1000;
    // The 64-bit 3 widens the sum: a budget of 2000 ms and a margin of 500 ms would give 6500 ms,
    // or 6500000 us.
    return (uint64_t{3} * protocol::find_command(command)->budget_ms + protocol::kBusCallMarginMs) *
           kUsPerMs;
}

}  // namespace buslink
