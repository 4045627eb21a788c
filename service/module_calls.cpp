/*
 * Turns a worker's requests into calls of the C++ interface on the one open module and packs what
 * comes back into an Event. open_module has to succeed first, because call_module dereferences the
 * module without checking it. call_module starts the Event, discards old input if that was asked
 * for, lets run fill in the result, and turns an enrolink::Error or std::invalid_argument into a
 * failure in the Event instead of letting it out.
 */
#include "service/module_calls.h"

#include <algorithm>
#include <cstring>
#include <enrolink.hpp>

#include "common/library_messages.h"
#include "service/names.h"

namespace service {

namespace {

// The worker's one module: a worker process serves one module.
std::optional<enrolink::Module> module;
bool drain_first = false;

// A failure in the vocabulary's terms, in the words the tool uses for it.
Failure failure_of(const enrolink::Error &error) {
    Failure failure;
    // enrolink::Kind follows the kinds of protocol.json in their order.
    failure.kind = protocol::kKinds[static_cast<size_t>(error.kind())].kind;
    failure.stage = error.stage();
    // The casts pick up what only two error types carry, a refusal code or the module's state. A
    // pointer cast gives null for another type, so the field then keeps its initial value.
    if (const auto *refused = dynamic_cast<const enrolink::ModuleRefused *>(&error)) {
        failure.code = static_cast<int32_t>(refused->code());
    }
    if (const auto *not_ready = dynamic_cast<const enrolink::NotReady *>(&error)) {
        failure.state = static_cast<int32_t>(not_ready->state());
    }
    std::string log;
    for (const std::string &line : error.log()) {
        log += line + "\n";
    }
    failure.set_words(log.empty() ? error.what() : common::explain_failure(log));
    return failure;
}

// Whether the module sent something back that it meant as an answer.
bool module_answered(protocol::Kind kind) {
    return kind == protocol::Kind::kModuleError || kind == protocol::Kind::kNotReady ||
           kind == protocol::Kind::kWrongAnswer;
}

void copy_user(const enrolink::User &user, Event &event) {
    // The record is the id, high byte first, then the user data, then the attribute: id 300
    // (0x012C) gives bytes 1 and 44. The attribute's place is fixed, so user.data has to be
    // kUserDataSize bytes long.
    event.data[0] = static_cast<uint8_t>(user.id.value() >> 8);
    event.data[1] = static_cast<uint8_t>(user.id.value());
    std::copy(user.data.begin(), user.data.end(), event.data + 2);
    event.data[2 + protocol::kUserDataSize] = user.attr;
    event.data_size = protocol::kUserRecordSize;
}

// Runs the request on the module, filling in what it read.
void run(const Request &request, Event &event) {
    switch (request.command) {
    case protocol::kStatus:
        module->status();
        return;
    case protocol::kReset:
        module->reset();
        return;
    case protocol::kVersion: {
        const auto version = module->version();
        std::copy(version.begin(), version.end(), event.data);
        event.data_size = protocol::kVersionSize;
        return;
    }
    case protocol::kUserIds: {
        const std::vector<enrolink::UserId> ids = module->user_ids();
        // The list is packed as a count byte and two bytes for each id, high byte first. Ids 3 and
        // 300 give result 2, the bytes 2, 0, 3, 1, 44 and the size 1 + 2 * 2 = 5.
        event.result = static_cast<int32_t>(ids.size());
        event.data[0] = static_cast<uint8_t>(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            event.data[1 + 2 * i] = static_cast<uint8_t>(ids[i].value() >> 8);
            event.data[2 + 2 * i] = static_cast<uint8_t>(ids[i].value());
        }
        event.data_size = static_cast<uint16_t>(1 + 2 * ids.size());
        return;
    }
    case protocol::kUser:
        copy_user(module->user(request.user_id), event);
        return;
    case protocol::kVerify:
        copy_user(module->verify(), event);
        return;
    case protocol::kDelete:
        module->remove_user(request.user_id);
        return;
    case protocol::kDeleteAll:
        module->remove_all_users();
        return;
    case protocol::kEnroll: {
        const std::vector<uint8_t> data(request.user_data,
                                        request.user_data + protocol::kUserDataSize);
        event.result = module->enroll(data, request.attr, request.param1, request.param2).value();
        return;
    }
    }
}

}  // namespace

void discard_before_next_command() { drain_first = true; }

std::optional<Failure> open_module(const std::string &device) {
    // The callers get each failure with its words; the library's own lines
    // stay out of the service's log.
    enrolink::set_log_handler([](int, std::string_view) {});
    try {
        // If the constructor throws, emplace leaves the optional empty, so no command may be run
        // after a returned Failure.
        module.emplace(device);
        return std::nullopt;
    } catch (const enrolink::Error &error) {
        return failure_of(error);
    }
}

Event call_module(const Request &request) {
    Event event;
    event.type = Event::Type::kAnswer;
    event.seq = request.seq;
    try {
        if (drain_first) {
            // The flag is cleared before the drain, so one request to discard leads to one
            // attempt. If the drain throws, the command is not run and that error becomes the
            // answer.
            drain_first = false;
            module->drain();
        }
        run(request, event);
        event.ok = true;
        event.answered = true;
    } catch (const enrolink::Error &error) {
        event.failure = failure_of(error);
        event.answered = module_answered(event.failure.kind);
        event.data_size = 0;
    } catch (const std::invalid_argument &error) {
        event.failure = usage_failure(error.what());
    }
    return event;
}

}  // namespace service
