// A method's arguments and results, read and written by their names as
// protocol.json gives them (the "bus" entry of each command), by the service
// and by its clients alike. Every argument name of the table is one of
// Argument's: one that is not stops the build.
#ifndef ENROLINK_BUS_ARGUMENTS_H
#define ENROLINK_BUS_ARGUMENTS_H

#include <systemd/sd-bus.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/facts.h"

namespace buslink {

// What a call asks for.
struct CallArguments {
    std::vector<uint8_t> user_data;  // "name" or "data": at most 32 bytes, zero padded
    uint8_t attr = 0;
    uint8_t param1 = 0;
    uint8_t param2 = 0;
    uint16_t user_id = 0;  // "id" in: the user asked for
    // Any other field of the request, by its key: a number (one or two bytes).
    std::map<std::string, uint32_t, std::less<>> numbers;
};

// What it got.
struct CallResults {
    uint16_t id = 0;  // "id" out: the new user's, or the record's
    std::array<uint8_t, protocol::kUserDataSize> data{};
    uint8_t attr = 0;
    std::vector<uint16_t> ids;
    std::array<uint8_t, protocol::kVersionSize> version{};
    // Any other field of the reply, by its key: a number (one or two bytes).
    std::map<std::string, uint32_t, std::less<>> numbers;
};

// The request's data of `command` as its fields lay it out, from the
// arguments (a field no argument gives is zero).
std::vector<uint8_t> request_of(protocol::CommandId command, const CallArguments &arguments);
// The arguments a request's data of `command` carries, by its fields: the
// other way round.
void read_request(protocol::CommandId command, const std::vector<uint8_t> &request,
                  CallArguments *arguments);
// The reply's data of `command` read into the results by its fields, and
// the same results laid out as a reply again.
void read_reply(protocol::CommandId command, const std::vector<uint8_t> &reply,
                CallResults *results);
std::vector<uint8_t> reply_of(protocol::CommandId command, const CallResults &results);

// The method called `member`, with its command; nullptr for none.
const protocol::BusMethod *find_method(std::string_view member, protocol::CommandId *command);

// The method the clients call for `command`: the one serving the Python
// method of the command's name.
const protocol::BusMethod &client_method(protocol::CommandId command);

int append_arguments(sd_bus_message *call, const protocol::BusMethod &method,
                     const CallArguments &arguments);
// Reads the call's arguments; what is wrong with them (user data longer
// than the record holds) in `problem`, to be told as a usage failure.
int read_arguments(sd_bus_message *call, const protocol::BusMethod &method,
                   CallArguments *arguments, std::string *problem);

int append_results(sd_bus_message *reply, const protocol::BusMethod &method,
                   const CallResults &results);
int read_results(sd_bus_message *reply, const protocol::BusMethod &method, CallResults *results);

// The version bytes up to the first NUL as UTF-8, a byte that is not part
// of a character replaced by U+FFFD (the "text" result).
std::string version_text(const uint8_t *bytes, size_t size);

}  // namespace buslink

#endif
