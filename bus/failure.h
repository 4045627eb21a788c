// A failed call on the bus as a value: the error's name is its kind's, its
// first argument the words for people, its second a dictionary a{sv} for
// programs: "kind" (s), "stage" (i), "sent" (b: the whole request had been
// written), "code" (u) for module-error, "state" (u) for not-ready and
// "device" (s) for port: the module's device as the service has it.
// The signal WentOffline carries the same three.
#ifndef ENROLINK_BUS_FAILURE_H
#define ENROLINK_BUS_FAILURE_H

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/facts.h"

namespace buslink {

struct BusFailure {
    protocol::Kind kind = protocol::Kind::kUnknown;
    int stage = 0;
    bool sent = false;
    std::optional<uint32_t> code;       // module-error only
    std::optional<uint32_t> state;      // not-ready only
    std::optional<std::string> device;  // port only: the device, as the service has it
    std::string words;
};

// Appends the words and the dictionary to `message` (an error or a signal).
int append_failure(sd_bus_message *message, const BusFailure &failure);

// Answers `call` with the error of `failure`.
int reply_failure(sd_bus_message *call, const BusFailure &failure);

// Answers `call` with the error `name` (Busy): the words and a dictionary
// of kind unknown, nothing sent.
int reply_refusal(sd_bus_message *call, const char *name, const std::string &words);

// The failure an error reply of the service carries; nullopt for an error
// that is not one of the kinds' (Busy, the bus's own) or whose dictionary
// does not agree with its name. A refusal is kind refused with its words
// alone when it has no dictionary: the bus daemon's AccessDenied (its
// policy's), and the service's Refused for a property (sd-bus makes those
// replies).
std::optional<BusFailure> read_failure(sd_bus_message *error_reply);

}  // namespace buslink

#endif
