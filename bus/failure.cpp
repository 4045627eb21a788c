/*
 * Writes a failure into a D-Bus message and reads one back out. On the way out, the words become
 * the first argument and the dictionary is appended after them, both for error replies and for
 * other messages. On the way back, the same fields are read by key, and the kind is accepted only
 * if it also gives the error's name. Builders stop at the first negative sd-bus result and return
 * it, so here errors travel as return values and not as exceptions.
 */
#include "bus/failure.h"

#include <cstring>
#include <string_view>

#include "bus/bus.h"
#include "bus/names.h"

namespace buslink {

namespace {

// The value goes through C varargs, so its type must be the one that `type` names: a C string for
// "s", 32 bits for "i" and "u", and an int, not a bool, for "b".
int append_entry(sd_bus_message *message, const char *key, const char *type, auto value) {
    int r = sd_bus_message_open_container(message, 'e', "sv");
    if (r >= 0) {
        r = sd_bus_message_append(message, "s", key);
    }
    if (r >= 0) {
        r = sd_bus_message_append(message, "v", type, value);
    }
    return r < 0 ? r : sd_bus_message_close_container(message);
}

// The dictionary of `failure`.
int append_fields(sd_bus_message *message, const BusFailure &failure) {
    int r = sd_bus_message_open_container(message, 'a', "{sv}");
    if (r >= 0) {
        r = append_entry(message, "kind", "s", protocol::kind_row(failure.kind).name);
    }
    if (r >= 0) {
        r = append_entry(message, "stage", "i", static_cast<int32_t>(failure.stage));
    }
    if (r >= 0) {
        r = append_entry(message, "sent", "b", static_cast<int>(failure.sent));
    }
    if (r >= 0 && failure.code) {
        r = append_entry(message, "code", "u", *failure.code);
    }
    if (r >= 0 && failure.state) {
        r = append_entry(message, "state", "u", *failure.state);
    }
    if (r >= 0 && failure.device) {
        r = append_entry(message, "device", "s", failure.device->c_str());
    }
    return r < 0 ? r : sd_bus_message_close_container(message);
}

int send_error(sd_bus_message *call, const std::string &name, const BusFailure &failure) {
    // The struct only borrows the two strings, which outlive it here; the 0 says that it owns
    // nothing to free.
    const sd_bus_error error{name.c_str(), failure.words.c_str(), 0};
    sd_bus_message *raw = nullptr;
    // Made with the words as its first argument; the dictionary follows.
    int r = sd_bus_message_new_method_error(call, &raw, &error);
    const Message reply{raw};
    if (r >= 0) {
        r = append_fields(raw, failure);
    }
    // With no bus given, sd-bus sends on the bus the message belongs to.
    return r < 0 ? r : sd_bus_send(nullptr, raw, nullptr);
}

// Reads the dictionary into `failure`; false when it is not one.
bool read_fields(sd_bus_message *reply, BusFailure *failure, std::string *kind) {
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") <= 0) {
        return false;
    }
    // Turns false at the first entry that does not read as expected, which ends the loop. If
    // entering an entry fails instead, the array is not at its end and leaving it below fails, so
    // the result is false as well.
    bool whole = true;
    while (whole && sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char *key = nullptr;
        whole = sd_bus_message_read(reply, "s", &key) >= 0;
        const std::string_view name = whole ? key : "";
        const char *text = nullptr;
        int32_t number = 0;
        int flag = 0;
        uint32_t value = 0;
        if (name == "kind") {
            whole = sd_bus_message_read(reply, "v", "s", &text) >= 0;
            *kind = whole ? text : "";
        } else if (name == "stage") {
            whole = sd_bus_message_read(reply, "v", "i", &number) >= 0;
            failure->stage = number;
        } else if (name == "sent") {
            whole = sd_bus_message_read(reply, "v", "b", &flag) >= 0;
            failure->sent = flag != 0;
        } else if (name == "device") {
            whole = sd_bus_message_read(reply, "v", "s", &text) >= 0;
            failure->device = whole ? text : "";
        } else if (name == "code" || name == "state") {
            whole = sd_bus_message_read(reply, "v", "u", &value) >= 0;
            (name == "code" ? failure->code : failure->state) = value;
        } else {
            whole = whole && sd_bus_message_skip(reply, "v") >= 0;  // a later version's
        }
        whole = whole && sd_bus_message_exit_container(reply) >= 0;
    }
    return whole && sd_bus_message_exit_container(reply) >= 0;
}

}  // namespace

int append_failure(sd_bus_message *message, const BusFailure &failure) {
    const int r = sd_bus_message_append(message, "s", failure.words.c_str());
    return r < 0 ? r : append_fields(message, failure);
}

int reply_failure(sd_bus_message *call, const BusFailure &failure) {
    return send_error(call, error_name(failure.kind), failure);
}

int reply_refusal(sd_bus_message *call, const char *name, const std::string &words) {
    BusFailure refusal;
    refusal.words = words;
    return send_error(call, name, refusal);
}

namespace {

// A refusal told in words alone, by its error's name.
std::optional<BusFailure> refusal_in_words(const sd_bus_error &error) {
    if (std::strcmp(error.name, kBusAccessDeniedError) != 0 &&
        error_name(protocol::Kind::kRefused) != error.name) {
        return std::nullopt;
    }
    BusFailure failure;
    failure.kind = protocol::Kind::kRefused;
    failure.words = error.message != nullptr ? error.message : "";
    return failure;
}

}  // namespace

std::optional<BusFailure> read_failure(sd_bus_message *error_reply) {
    const sd_bus_error *error = sd_bus_message_get_error(error_reply);
    if (error == nullptr || error->name == nullptr) {
        return std::nullopt;
    }
    BusFailure failure;
    std::string kind;
    const char *words = nullptr;
    // Back to the very start, so that the words are found whatever has been read from the message
    // before.
    sd_bus_message_rewind(error_reply, 1);
    if (sd_bus_message_read(error_reply, "s", &words) < 0 ||
        !read_fields(error_reply, &failure, &kind)) {
        // Fields read so far are dropped with `failure`; the refusal is built afresh from the name
        // and words alone.
        return refusal_in_words(*error);
    }
    failure.words = words;
    // Name and dictionary must agree: kind "no-answer" passes only under the error name ending in
    // NoAnswer. A dictionary without a kind leaves `kind` empty and a Busy refusal carries a kind
    // that does not give its name, so both end in nullopt.
    for (const protocol::KindRow &row : protocol::kKinds) {
        if (row.name == kind && error_name(row.kind) == error->name) {
            failure.kind = row.kind;
            return failure;
        }
    }
    return std::nullopt;
}

}  // namespace buslink
