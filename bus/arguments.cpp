/*
 * Carries the arguments and results of bus methods between three forms: a D-Bus message, the
 * CallArguments and CallResults structs, and the raw request and reply bytes of a protocol
 * command. The tables in protocol drive all of it, so the functions loop over a method's arguments
 * or a command's fields and choose what to do by kind. On the message side append_arguments pairs
 * with read_arguments and append_results with read_results; on the byte side request_of pairs with
 * read_request and reply_of with read_reply. Two checks run over the tables at compile time, and
 * the run-time lookups dereference their answers on the strength of them.
 */
#include "bus/arguments.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "bus/bus.h"

namespace buslink {

namespace {

// What an argument carries, by its name; kField: a number field of the
// command's own, named by its key (a request's for an argument in, a
// reply's for one out).
enum class Argument { kName, kData, kAttr, kParam1, kParam2, kId, kIds, kVersion, kText, kField };

// An argument is recognised by its bus type and its name together, so the same name with another
// type is not this argument.
struct KnownArgument {
    std::string_view type;
    std::string_view name;
    Argument argument;
};

// Arguments with a struct member of their own, or, for "text", a form derived from one. Any other
// argument has to be a number field of the command and travels in the `numbers` map under its key.
constexpr KnownArgument kKnown[] = {
    {"s", "name", Argument::kName},     {"ay", "data", Argument::kData},
    {"y", "attr", Argument::kAttr},     {"y", "param1", Argument::kParam1},
    {"y", "param2", Argument::kParam2}, {"q", "id", Argument::kId},
    {"aq", "ids", Argument::kIds},      {"ay", "version", Argument::kVersion},
    {"s", "text", Argument::kText},
};

// A user id counts as a number here, so code that treats it apart has to test for kUserId before
// it asks this.
constexpr bool is_number(protocol::FieldType type) {
    return type == protocol::FieldType::kNumber || type == protocol::FieldType::kCode ||
           type == protocol::FieldType::kCode16 || type == protocol::FieldType::kUserId;
}

// The bus type of a number field: "y" for one byte, "q" for two.
constexpr std::string_view number_type(const protocol::Field &field) {
    // Every size but one byte becomes "q", and read_number and put_number split the same way, so a
    // number field has to be one or two bytes wide.
    return protocol::field_size(field) == 1 ? "y" : "q";
}

// The number field of `fields` that `argument` names, by key and type; nullptr for none.
constexpr const protocol::Field *field_named(std::span<const protocol::Field> fields,
                                             const protocol::BusArgument &argument) {
    for (const protocol::Field &field : fields) {
        // The width has to agree as well as the key: a two-byte field is not found by an argument
        // of the same name typed "y".
        if (is_number(field.type) && std::string_view(field.key) == argument.name &&
            number_type(field) == argument.type) {
            return &field;
        }
    }
    return nullptr;
}

// The fixed table is searched before the command's fields, so "attr" typed "y" gives kAttr even
// where the command also has a number field with that key. The order decides whether a value goes
// to its struct member or to `numbers`.
constexpr std::optional<Argument> argument_of(const protocol::BusArgument &argument,
                                              std::span<const protocol::Field> fields) {
    for (const KnownArgument &known : kKnown) {
        if (known.type == argument.type && known.name == argument.name) {
            return known.argument;
        }
    }
    if (field_named(fields, argument) != nullptr) {
        return Argument::kField;
    }
    return std::nullopt;
}

// Runs argument_of over every method's arguments, those in against the request's fields and those
// out against the reply's. known_in and known_out repeat the same lookups at run time and
// dereference the result untested, which holds because a table that fails here does not compile.
constexpr bool every_argument_known() {
    for (const protocol::BusEntry &entry : protocol::kBusEntries) {
        const protocol::Command &command = *protocol::find_command(entry.command);
        for (const protocol::BusMethod &method : entry.methods) {
            for (const protocol::BusArgument &argument : method.in) {
                if (!argument_of(argument, command.request)) {
                    return false;
                }
            }
            for (const protocol::BusArgument &argument : method.out) {
                if (!argument_of(argument, command.reply)) {
                    return false;
                }
            }
        }
    }
    return true;
}
static_assert(every_argument_known(),
              "a bus argument of protocol.json is neither one this code knows nor a number "
              "field of its command");

// Pairs kBusEntries[i] with kCommands[i] by index, so both tables have to list the commands in the
// same order. Exactly one method of each entry may carry the command's name in `python`;
// client_method relies on this when it dereferences its search result.
constexpr bool every_command_has_a_client_method() {
    for (size_t i = 0; i < std::size(protocol::kBusEntries); ++i) {
        const auto &methods = protocol::kBusEntries[i].methods;
        if (std::count_if(methods.begin(), methods.end(), [&](const protocol::BusMethod &method) {
                // The null test comes first because a string_view cannot be built from a null
                // pointer.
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

// The command each method serves, found once per call.
protocol::CommandId command_of(const protocol::BusMethod &method) {
    for (const protocol::BusEntry &entry : protocol::kBusEntries) {
        for (const protocol::BusMethod &each : entry.methods) {
            // Methods are told apart by address, not by content, so callers have to pass a
            // reference to the table's own element, such as find_method and client_method return.
            // A copy of a method would match nothing here.
            if (&each == &method) {
                return entry.command;
            }
        }
    }
    return protocol::kStatus;  // not reached: every method is an entry's
}

// Gives the kind of an argument in, looked up against the fields of the request of the method's
// command.
Argument known_in(const protocol::BusArgument &argument, const protocol::BusMethod &method) {
    return *argument_of(argument, protocol::find_command(command_of(method))->request);
}

// As known_in, but against the reply's fields, since a key may be a field of one and not of the
// other.
Argument known_out(const protocol::BusArgument &argument, const protocol::BusMethod &method) {
    return *argument_of(argument, protocol::find_command(command_of(method))->reply);
}

// A number field's bytes, high first.
uint32_t read_number(const uint8_t *bytes, size_t size) {
    // For example, the bytes 0x01 0x2c give 1 * 256 + 44 = 300.
    return size == 1 ? bytes[0] : static_cast<uint32_t>(bytes[0] << 8 | bytes[1]);
}

// The reverse of read_number: 300 in two bytes is written as 0x01 0x2c. Only the low bits that fit
// are kept, so 300 in one byte is written as 44.
void put_number(uint32_t value, size_t size, uint8_t *bytes) {
    if (size == 1) {
        bytes[0] = static_cast<uint8_t>(value);
    } else {
        bytes[0] = static_cast<uint8_t>(value >> 8);
        bytes[1] = static_cast<uint8_t>(value);
    }
}

std::string_view key_of(const protocol::Field &field) { return field.key; }

// A number argument of its own field: "y" or "q".
int append_number(sd_bus_message *message, const protocol::BusArgument &argument,
                  const std::map<std::string, uint32_t, std::less<>> &numbers) {
    // The map's std::less<> lets it be searched with a string_view, without building a
    // std::string. A number nobody set is sent as 0, because the message has to hold every
    // argument of the signature.
    const auto found = numbers.find(std::string_view(argument.name));
    const uint32_t value = found == numbers.end() ? 0 : found->second;
    if (std::string_view(argument.type) == "y") {
        return sd_bus_message_append(message, "y", static_cast<uint8_t>(value));
    }
    return sd_bus_message_append(message, "q", static_cast<uint16_t>(value));
}

// Stores the number under the argument's name, which field_named has matched to the field's key,
// so request_of later finds it by that key.
int read_number_argument(sd_bus_message *message, const protocol::BusArgument &argument,
                         std::map<std::string, uint32_t, std::less<>> *numbers) {
    int r = 0;
    uint32_t value = 0;
    if (std::string_view(argument.type) == "y") {
        // sd-bus writes through the pointer with the exact width of the type, one byte for "y" and
        // two for "q", so each type needs a variable of its own size before the value is widened.
        uint8_t byte = 0;
        r = sd_bus_message_read(message, "y", &byte);
        value = byte;
    } else {
        uint16_t pair = 0;
        r = sd_bus_message_read(message, "q", &pair);
        value = pair;
    }
    // A failed read leaves the map without an entry rather than with a false 0.
    if (r >= 0) {
        (*numbers)[argument.name] = value;
    }
    return r;
}

int append_bytes(sd_bus_message *message, const uint8_t *bytes, size_t size) {
    return sd_bus_message_append_array(message, 'y', bytes, size);
}

// A name and raw data both end up in `user_data`. There are two ways to fail: a negative return
// when the message cannot be read, and a text in `problem` when the value is too long.
int read_user_data(sd_bus_message *call, Argument argument, CallArguments *arguments,
                   std::string *problem) {
    std::vector<uint8_t> bytes;
    int r = 0;
    if (argument == Argument::kName) {
        const char *name = nullptr;
        // The string belongs to the message, so its bytes are copied out, without the closing
        // zero.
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
    // A value of exactly kUserDataSize bytes still passes. A longer one is refused whole, not cut,
    // and `user_data` keeps what it held.
    if (bytes.size() > protocol::kUserDataSize) {
        *problem = std::string(argument == Argument::kName ? "the name" : "the user data") +
                   " holds at most " + std::to_string(protocol::kUserDataSize) + " bytes, not " +
                   std::to_string(bytes.size());
        // This is the result of a read that succeeded, so it is not negative: the caller has to
        // look at `problem` as well as at the return value.
        return r;
    }
    arguments->user_data.assign(bytes.begin(), bytes.end());
    return r;
}

// Fits an array of any length into one of N bytes: a shorter one is followed by zeros, and bytes
// past N are dropped. With N = 4, three bytes 1 2 3 give 1 2 3 0. A failed read leaves the target
// as it was.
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

// Searches the methods of all commands by bus name and takes the first match. `command` is written
// only on a match, so after nullptr it still holds the caller's value.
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

// Picks the one method whose `python` name is the command's name. The result is dereferenced
// without a test against end() because every_command_has_a_client_method has counted exactly one.
const protocol::BusMethod &client_method(protocol::CommandId command) {
    const std::string_view name = protocol::find_command(command)->name;
    const auto &methods = protocol::bus_entry(command).methods;
    return *std::find_if(methods.begin(), methods.end(), [&](const protocol::BusMethod &method) {
        return method.python != nullptr && name == method.python;
    });
}

// Appends in the order of `method.in`, which is the order read_arguments takes them out again. It
// stops at the first error and returns it, with the earlier arguments already in the message. A
// method without arguments returns 0.
int append_arguments(sd_bus_message *call, const protocol::BusMethod &method,
                     const CallArguments &arguments) {
    int r = 0;
    for (const protocol::BusArgument &argument : method.in) {
        switch (known_in(argument, method)) {
        case Argument::kName: {
            const std::string text(arguments.user_data.begin(), arguments.user_data.end());
            // The text is passed as a C string, so it ends at the first zero byte in `user_data`.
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
        case Argument::kField:
            r = append_number(call, argument, arguments.numbers);
            break;
        // argument_of does not know the direction, so the compile-time check would accept these
        // kinds among the arguments in. They are turned down here, when the call is made.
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

// Each read moves on through the message, so the arguments have to be taken in the order of
// `method.in`. Members for which the method has no argument keep the values they came with.
int read_arguments(sd_bus_message *call, const protocol::BusMethod &method,
                   CallArguments *arguments, std::string *problem) {
    int r = 0;
    for (const protocol::BusArgument &argument : method.in) {
        switch (const Argument which = known_in(argument, method)) {
        case Argument::kName:
        case Argument::kData:
            // For a value that is too long `problem` is set but `r` is not negative, so the loop
            // goes on to the arguments after it and the function may still return success.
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
        case Argument::kField:
            r = read_number_argument(call, argument, &arguments->numbers);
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

// Builds the reply from `method.out` in the same way as append_arguments builds the call. Several
// arguments may draw on one member: "version" and "text" both come from `results.version`.
int append_results(sd_bus_message *reply, const protocol::BusMethod &method,
                   const CallResults &results) {
    int r = 0;
    for (const protocol::BusArgument &argument : method.out) {
        switch (known_out(argument, method)) {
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
            // sd-bus wants the array's length in bytes, not elements: three ids are 6 bytes.
            // sizeof does not evaluate ids[0], so an empty list is no special case and gives an
            // empty array.
            r = sd_bus_message_append_array(reply, 'q', results.ids.data(),
                                            results.ids.size() * sizeof results.ids[0]);
            break;
        case Argument::kVersion:
            r = append_bytes(reply, results.version.data(), results.version.size());
            break;
        case Argument::kText:
            // The temporary string lives until the end of this statement, and sd-bus copies it
            // into the message before that.
            r = sd_bus_message_append(
                reply, "s", version_text(results.version.data(), results.version.size()).c_str());
            break;
        case Argument::kField:
            r = append_number(reply, argument, results.numbers);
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

// Takes the results in the order of `method.out` and stops at the first error, by which time the
// earlier results have already been stored.
int read_results(sd_bus_message *reply, const protocol::BusMethod &method, CallResults *results) {
    int r = 0;
    for (const protocol::BusArgument &argument : method.out) {
        switch (known_out(argument, method)) {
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
            // The text is read only to move past it, so that a result after it is read from the
            // right place. Nothing is stored, as CallResults takes the version from the "version"
            // argument's bytes.
            r = sd_bus_message_read(reply, "s", &text);
            break;
        }
        case Argument::kField:
            r = read_number_argument(reply, argument, &results->numbers);
            break;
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

// Lays the fields end to end in table order, each starting where the bytes so far end. The special
// cases come before the is_number test, because a user id and a one-byte "attr" are numbers too
// and would otherwise be looked up in `numbers`.
std::vector<uint8_t> request_of(protocol::CommandId command, const CallArguments &arguments) {
    std::vector<uint8_t> request;
    for (const protocol::Field &field : protocol::find_command(command)->request) {
        const size_t at = request.size();
        // Each field is added as zeros at its full width before it is filled. That pads short user
        // data, as a 5-byte name in a field 8 wide ends in three zeros, and leaves a field that no
        // branch handles at zero instead of shifting those after it.
        request.resize(at + protocol::field_size(field), 0);
        if (field.type == protocol::FieldType::kUserData) {
            // User data longer than the field is cut at the field's width, so it cannot run past
            // the bytes just added.
            std::copy_n(arguments.user_data.begin(),
                        std::min(arguments.user_data.size(), field.width), &request[at]);
        } else if (field.type == protocol::FieldType::kUserId) {
            put_number(arguments.user_id, 2, &request[at]);
        } else if (key_of(field) == "attr") {
            request[at] = arguments.attr;
        } else if (key_of(field) == "param1") {
            request[at] = arguments.param1;
        } else if (key_of(field) == "param2") {
            request[at] = arguments.param2;
        } else if (is_number(field.type)) {
            // As in append_number, a number that was not given becomes 0.
            const auto found = arguments.numbers.find(key_of(field));
            put_number(found == arguments.numbers.end() ? 0 : found->second,
                       protocol::field_size(field), &request[at]);
        }
    }
    return request;
}

// Takes a request apart by the same table and the same order of tests as request_of. Members whose
// field the command does not have are left alone.
void read_request(protocol::CommandId command, const std::vector<uint8_t> &request,
                  CallArguments *arguments) {
    size_t at = 0;
    for (const protocol::Field &field : protocol::find_command(command)->request) {
        const size_t size = protocol::field_size(field);
        // A request that ends early is no error: the fields that fit whole have been stored, and
        // the rest of `arguments` stays unchanged.
        if (at + size > request.size()) {
            return;
        }
        const uint8_t *bytes = &request[at];
        if (field.type == protocol::FieldType::kUserData) {
            // The whole field is taken, with any zeros that request_of padded it with, so a short
            // name comes back at the field's full width.
            arguments->user_data.assign(bytes, bytes + size);
        } else if (field.type == protocol::FieldType::kUserId) {
            arguments->user_id = static_cast<uint16_t>(read_number(bytes, 2));
        } else if (key_of(field) == "attr") {
            arguments->attr = bytes[0];
        } else if (key_of(field) == "param1") {
            arguments->param1 = bytes[0];
        } else if (key_of(field) == "param2") {
            arguments->param2 = bytes[0];
        } else if (is_number(field.type)) {
            arguments->numbers[field.key] = read_number(bytes, size);
        }
        // Moves on for every field, also one that no branch stored, to keep the later offsets
        // right.
        at += size;
    }
}

// Walks a reply's fields over `reply`, with each field's bytes (for a list,
// the count byte and the ids after it); stops at the first the reply does
// not hold.
template <typename Visit>
void each_reply_field(protocol::CommandId command, std::span<const uint8_t> reply, Visit visit) {
    size_t at = 0;
    for (const protocol::Field &field : protocol::find_command(command)->reply) {
        size_t size = protocol::field_size(field);
        // A list's fixed part is its count byte, and each id adds two: a count of 3 makes 1 + 2 *
        // 3 = 7 bytes. The test of `at` keeps the count from being read past the end of a reply
        // that stops before it.
        if (field.type == protocol::FieldType::kIdList && at < reply.size()) {
            size += 2 * size_t{reply[at]};
        }
        // A list whose count promises more ids than the reply holds is left out whole, and so is
        // everything after it.
        if (at + size > reply.size()) {
            return;
        }
        visit(field, reply.subspan(at, size));
        at += size;
    }
}

// Fills `results` from a reply's bytes as far as the reply goes. Ids are added to the list already
// there and shorter byte fields leave the rest of their array untouched, so the caller should
// start with fresh results.
void read_reply(protocol::CommandId command, const std::vector<uint8_t> &reply,
                CallResults *results) {
    each_reply_field(
        command, reply, [&](const protocol::Field &field, std::span<const uint8_t> bytes) {
            switch (field.type) {
            case protocol::FieldType::kUserId:
                results->id = static_cast<uint16_t>(read_number(bytes.data(), 2));
                break;
            case protocol::FieldType::kUserData:
                std::copy_n(bytes.begin(), std::min(bytes.size(), results->data.size()),
                            results->data.begin());
                break;
            case protocol::FieldType::kBytes:
                std::copy_n(bytes.begin(), std::min(bytes.size(), results->version.size()),
                            results->version.begin());
                break;
            case protocol::FieldType::kIdList:
                // Starts at 1 to step over the count byte. The bytes 02 00 05 01 00 give 5 at i =
                // 1 and 256 at i = 3, and at i = 5 the loop ends; a count of 0 leaves one byte and
                // no turns.
                for (size_t i = 1; i + 1 < bytes.size(); i += 2) {
                    results->ids.push_back(static_cast<uint16_t>(read_number(&bytes[i], 2)));
                }
                break;
            case protocol::FieldType::kNumber:
            case protocol::FieldType::kCode:
            case protocol::FieldType::kCode16:
                // "attr" has a member of its own and is not put in `numbers`; reply_of makes the
                // same exception when it writes.
                if (key_of(field) == "attr") {
                    results->attr = bytes[0];
                } else {
                    results->numbers[field.key] = read_number(bytes.data(), bytes.size());
                }
                break;
            }
        });
}

// Builds the bytes that read_reply takes apart, zero-filled field by field as in request_of, so
// short data and version bytes are padded with zeros.
std::vector<uint8_t> reply_of(protocol::CommandId command, const CallResults &results) {
    std::vector<uint8_t> reply;
    for (const protocol::Field &field : protocol::find_command(command)->reply) {
        const size_t at = reply.size();
        reply.resize(at + protocol::field_size(field), 0);
        switch (field.type) {
        case protocol::FieldType::kUserId:
            put_number(results.id, 2, &reply[at]);
            break;
        case protocol::FieldType::kUserData:
            std::copy_n(results.data.begin(), std::min(field.width, results.data.size()),
                        &reply[at]);
            break;
        case protocol::FieldType::kBytes:
            std::copy_n(results.version.begin(), std::min(field.width, results.version.size()),
                        &reply[at]);
            break;
        case protocol::FieldType::kIdList:
            // The count goes into the byte already reserved and the ids are appended behind it,
            // high byte first. The next field starts at reply.size(), and so after the last id.
            reply[at] = static_cast<uint8_t>(results.ids.size());
            for (const uint16_t id : results.ids) {
                reply.push_back(static_cast<uint8_t>(id >> 8));
                reply.push_back(static_cast<uint8_t>(id));
            }
            break;
        case protocol::FieldType::kNumber:
        case protocol::FieldType::kCode:
        case protocol::FieldType::kCode16: {
            const auto found = results.numbers.find(key_of(field));
            // The test for "attr" comes first, so an entry of that name in `numbers` has no
            // effect.
            const uint32_t value = key_of(field) == "attr"          ? results.attr
                                   : found == results.numbers.end() ? 0
                                                                    : found->second;
            put_number(value, protocol::field_size(field), &reply[at]);
            break;
        }
        }
    }
    return reply;
}

// Turns version bytes into text for a D-Bus string, which has to be UTF-8. It ends at the first
// zero byte, or at `size` if there is none. For example, 76 c3 a9 ff 00 gives "v", the two-byte
// character c3 a9, one replacement character for ff, and stops at the zero.
std::string version_text(const uint8_t *bytes, size_t size) {
    const size_t end = std::find(bytes, bytes + size, 0) - bytes;
    std::string text;
    size_t i = 0;
    while (i < end) {
        const uint8_t lead = bytes[i];
        // The lead byte's high bits tell the length of the character: 0xc3 >> 5 is 6, so two
        // bytes. A length of 0 marks a byte that cannot start one, such as a continuation byte
        // 0x80 to 0xbf.
        const size_t length = lead < 0x80           ? 1
                              : (lead >> 5) == 0x6  ? 2
                              : (lead >> 4) == 0xe  ? 3
                              : (lead >> 3) == 0x1e ? 4
                                                    : 0;
        // The character has to end before `end`, which also keeps the loop below inside the bytes.
        // 0xc0 and 0xc1 look like two-byte leads but could only encode ASCII in overlong form.
        bool whole = length != 0 && i + length <= end && !(lead == 0xc0 || lead == 0xc1);
        for (size_t k = 1; whole && k < length; ++k) {
            // Every byte after the lead has to be of the form 10xxxxxx.
            whole = (bytes[i + k] & 0xc0) == 0x80;
        }
        if (whole) {
            text.append(reinterpret_cast<const char *>(bytes + i), length);
            i += length;
        } else {
            // This is U+FFFD, the replacement character, in UTF-8. Only one byte is skipped, so a
            // good character right after a broken one is still found.
            text += "\xef\xbf\xbd";
            ++i;
        }
    }
    return text;
}

}  // namespace buslink
