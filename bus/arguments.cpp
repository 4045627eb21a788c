#include "bus/arguments.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "bus/bus.h"

namespace buslink {

namespace {

// What an argument carries, by its name.
enum class Argument { kName, kData, kAttr, kParam1, kParam2, kId, kIds, kVersion, kText };

struct KnownArgument {
    std::string_view type;
    std::string_view name;
    Argument argument;
};

constexpr KnownArgument kKnown[] = {
    {"s", "name", Argument::kName},     {"ay", "data", Argument::kData},
    {"y", "attr", Argument::kAttr},     {"y", "param1", Argument::kParam1},
    {"y", "param2", Argument::kParam2}, {"q", "id", Argument::kId},
    {"aq", "ids", Argument::kIds},      {"ay", "version", Argument::kVersion},
    {"s", "text", Argument::kText},
};

constexpr std::optional<Argument> argument_of(const protocol::BusArgument &argument) {
    for (const KnownArgument &known : kKnown) {
        if (known.type == argument.type && known.name == argument.name) {
            return known.argument;
        }
    }
    return std::nullopt;
}

constexpr bool every_argument_known() {
    for (const protocol::BusEntry &entry : protocol::kBusEntries) {
        for (const protocol::BusMethod &method : entry.methods) {
            for (const auto *arguments : {&method.in, &method.out}) {
                for (const protocol::BusArgument &argument : *arguments) {
                    if (!argument_of(argument)) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}
static_assert(every_argument_known(),
              "a bus argument of protocol.json is not one this code reads and writes");

constexpr bool every_command_has_a_client_method() {
    for (size_t i = 0; i < std::size(protocol::kBusEntries); ++i) {
        const auto &methods = protocol::kBusEntries[i].methods;
        if (std::count_if(methods.begin(), methods.end(), [&](const protocol::BusMethod &method) {
                return method.python != nullptr &&
                       std::string_view(method.python) == protocol::kCommands[i].name;
            }) != 1) {
            return false;
        }
    }
    return true;
}
static_assert(every_command_has_a_client_method(),
              "every command has one bus method serving its Python method");

Argument known(const protocol::BusArgument &argument) { return *argument_of(argument); }

int append_bytes(sd_bus_message *message, const uint8_t *bytes, size_t size) {
    return sd_bus_message_append_array(message, 'y', bytes, size);
}

int read_user_data(sd_bus_message *call, Argument argument, CallArguments *arguments,
                   std::string *problem) {
    std::vector<uint8_t> bytes;
    int r = 0;
    if (argument == Argument::kName) {
        const char *name = nullptr;
        r = sd_bus_message_read(call, "s", &name);
        if (r >= 0) {
            bytes.assign(name, name + std::strlen(name));
        }
    } else {
        r = read_numbers(call, 'y', &bytes);
    }
    if (r < 0) {
        return r;
    }
    if (bytes.size() > protocol::kUserDataSize) {
        *problem = std::string(argument == Argument::kName ? "the name" : "the user data") +
                   " holds at most " + std::to_string(protocol::kUserDataSize) + " bytes, not " +
                   std::to_string(bytes.size());
        return r;
    }
    arguments->user_data.assign(bytes.begin(), bytes.end());
    return r;
}

template <size_t N>
int read_fixed_bytes(sd_bus_message *reply, std::array<uint8_t, N> *into) {
    std::vector<uint8_t> bytes;
    const int r = read_numbers(reply, 'y', &bytes);
    if (r >= 0) {
        into->fill(0);
        std::copy_n(bytes.begin(), std::min(bytes.size(), N), into->begin());
    }
    return r;
}

}  // namespace

const protocol::BusMethod *find_method(std::string_view member, protocol::CommandId *command) {
    for (const protocol::BusEntry &entry : protocol::kBusEntries) {
        for (const protocol::BusMethod &method : entry.methods) {
            if (member == method.name) {
                *command = entry.command;
                return &method;
            }
        }
    }
    return nullptr;
}

const protocol::BusMethod &client_method(protocol::CommandId command) {
    const std::string_view name = protocol::find_command(command)->name;
    const auto &methods = protocol::bus_entry(command).methods;
    return *std::find_if(methods.begin(), methods.end(), [&](const protocol::BusMethod &method) {
        return method.python != nullptr && name == method.python;
    });
}

int append_arguments(sd_bus_message *call, const protocol::BusMethod &method,
                     const CallArguments &arguments) {
    int r = 0;
    for (const protocol::BusArgument &argument : method.in) {
        switch (known(argument)) {
        case Argument::kName: {
            const std::string text(arguments.user_data.begin(), arguments.user_data.end());
            r = sd_bus_message_append(call, "s", text.c_str());
            break;
        }
        case Argument::kData:
            r = append_bytes(call, arguments.user_data.data(), arguments.user_data.size());
            break;
        case Argument::kAttr:
            r = sd_bus_message_append(call, "y", arguments.attr);
            break;
        case Argument::kParam1:
            r = sd_bus_message_append(call, "y", arguments.param1);
            break;
        case Argument::kParam2:
            r = sd_bus_message_append(call, "y", arguments.param2);
            break;
        case Argument::kId:
            r = sd_bus_message_append(call, "q", arguments.user_id);
            break;
        case Argument::kIds:
        case Argument::kVersion:
        case Argument::kText:
            r = -EINVAL;  // results only
            break;
        }
        if (r < 0) {
            return r;
        }
    }
    return r;
}

int read_arguments(sd_bus_message *call, const protocol::BusMethod &method,
                   CallArguments *arguments, std::string *problem) {
    int r = 0;
    for (const protocol::BusArgument &argument : method.in) {
        switch (const Argument which = known(argument)) {
        case Argument::kName:
        case Argument::kData:
            r = read_user_data(call, which, arguments, problem);
            break;
        case Argument::kAttr:
            r = sd_bus_message_read(call, "y", &arguments->attr);
            break;
        case Argument::kParam1:
            r = sd_bus_message_read(call, "y", &arguments->param1);
            break;
        case Argument::kParam2:
            r = sd_bus_message_read(call, "y", &arguments->param2);
            break;
        case Argument::kId:
            r = sd_bus_message_read(call, "q", &arguments->user_id);
            break;
        case Argument::kIds:
        case Argument::kVersion:
        case Argument::kText:
            r = -EINVAL;
            break;
        }
        if (r < 0) {
            return r;
        }
    }
    return r;
}

int append_results(sd_bus_message *reply, const protocol::BusMethod &method,
                   const CallResults &results) {
    int r = 0;
    for (const protocol::BusArgument &argument : method.out) {
        switch (known(argument)) {
        case Argument::kId:
            r = sd_bus_message_append(reply, "q", results.id);
            break;
        case Argument::kData:
            r = append_bytes(reply, results.data.data(), results.data.size());
            break;
        case Argument::kAttr:
            r = sd_bus_message_append(reply, "y", results.attr);
            break;
        case Argument::kIds:
            r = sd_bus_message_append_array(reply, 'q', results.ids.data(),
                                            results.ids.size() * sizeof results.ids[0]);
            break;
        case Argument::kVersion:
            r = append_bytes(reply, results.version.data(), results.version.size());
            break;
        case Argument::kText:
            r = sd_bus_message_append(
                reply, "s", version_text(results.version.data(), results.version.size()).c_str());
            break;
        case Argument::kName:
        case Argument::kParam1:
        case Argument::kParam2:
            r = -EINVAL;  // arguments only
            break;
        }
        if (r < 0) {
            return r;
        }
    }
    return r;
}

int read_results(sd_bus_message *reply, const protocol::BusMethod &method, CallResults *results) {
    int r = 0;
    for (const protocol::BusArgument &argument : method.out) {
        switch (known(argument)) {
        case Argument::kId:
            r = sd_bus_message_read(reply, "q", &results->id);
            break;
        case Argument::kData:
            r = read_fixed_bytes(reply, &results->data);
            break;
        case Argument::kAttr:
            r = sd_bus_message_read(reply, "y", &results->attr);
            break;
        case Argument::kIds:
            r = read_numbers(reply, 'q', &results->ids);
            break;
        case Argument::kVersion:
            r = read_fixed_bytes(reply, &results->version);
            break;
        case Argument::kText: {
            const char *text = nullptr;
            r = sd_bus_message_read(reply, "s", &text);
            break;
        }
        case Argument::kName:
        case Argument::kParam1:
        case Argument::kParam2:
            r = -EINVAL;
            break;
        }
        if (r < 0) {
            return r;
        }
    }
    return r;
}

std::string version_text(const uint8_t *bytes, size_t size) {
    const size_t end = std::find(bytes, bytes + size, 0) - bytes;
    std::string text;
    size_t i = 0;
    while (i < end) {
        const uint8_t lead = bytes[i];
        const size_t length = lead < 0x80           ? 1
                              : (lead >> 5) == 0x6  ? 2
                              : (lead >> 4) == 0xe  ? 3
                              : (lead >> 3) == 0x1e ? 4
                                                    : 0;
        bool whole = length != 0 && i + length <= end && !(lead == 0xc0 || lead == 0xc1);
        for (size_t k = 1; whole && k < length; ++k) {
            whole = (bytes[i + k] & 0xc0) == 0x80;
        }
        if (whole) {
            text.append(reinterpret_cast<const char *>(bytes + i), length);
            i += length;
        } else {
            text += "\xef\xbf\xbd";
            ++i;
        }
    }
    return text;
}

}  // namespace buslink
