#include "service/module_calls.h"

#include <cstring>
#include <functional>

#include "common/library_messages.h"
#include "common/stderr_capture.h"
#include "enrolink.h"

namespace service {

namespace {

Failure failure_of(const common::FailureReport &report) {
    Failure failure;
    failure.kind = report.kind;
    failure.stage = report.stage;
    if (report.code) {
        failure.code = static_cast<int32_t>(*report.code);
    }
    if (report.state) {
        failure.state = static_cast<int32_t>(*report.state);
    }
    failure.set_words(report.words);
    return failure;
}

// Runs `call` with the library's messages collected; the failure they tell
// when it returns a negative result.
std::optional<Failure> collected(const std::function<int()> &call, int *result) {
    common::StderrCapture log;
    *result = call();
    const std::string messages = log.finish();
    if (*result >= 0) {
        return std::nullopt;
    }
    return failure_of(common::describe_failure(messages));
}

// A late answer to a failed command would be read as the next command's own:
// after a failure, what the port holds and what arrives until the line has
// been quiet is discarded first.
constexpr uint32_t kQuietMs = 300;
constexpr int kMostQuietChecks = 20;
bool drain_first = false;

void discard_late_answers() {
    uart_clear();
    for (int check = 0; check < kMostQuietChecks; ++check) {
        uint8_t dropped[protocol::kReceiveBuffer];
        uint32_t count = sizeof dropped;
        if (uart_read(dropped, &count, kQuietMs) != 0 || count == 0) {
            return;
        }
    }
}

// Whether the module sent something back that it meant as an answer.
bool module_answered(protocol::Kind kind) {
    return kind == protocol::Kind::kModuleError || kind == protocol::Kind::kNotReady ||
           kind == protocol::Kind::kWrongAnswer;
}

}  // namespace

void discard_before_next_command() { drain_first = true; }

std::optional<Failure> open_module(const std::string &device) {
    set_log_level(protocol::kLogError);
    int result = 0;
    return collected([&] { return module_init(device.c_str()); }, &result);
}

Event call_module(const Request &request) {
    Event event;
    event.type = Event::Type::kAnswer;
    event.seq = request.seq;
    module_user_info user{};
    uint8_t *data = event.data;
    std::function<int()> call;
    switch (request.command) {
    case protocol::kStatus:
        call = module_getStatus;
        break;
    case protocol::kReset:
        call = module_reset;
        break;
    case protocol::kVersion:
        call = [data] { return module_getVersion(data); };
        event.data_size = protocol::kVersionSize;
        break;
    case protocol::kUserIds:
        call = [data] { return module_getAllUserId(data); };
        break;
    case protocol::kUser:
        user.id_high = static_cast<uint8_t>(request.user_id >> 8);
        user.id_low = static_cast<uint8_t>(request.user_id);
        call = [&user] { return module_getUserInfo(&user); };
        event.data_size = sizeof user;
        break;
    case protocol::kVerify:
        call = [&user] { return module_verify(&user); };
        event.data_size = sizeof user;
        break;
    case protocol::kDelete:
        call = [&request] { return module_deleteUser(request.user_id); };
        break;
    case protocol::kDeleteAll:
        call = module_deleteAll;
        break;
    case protocol::kEnroll:
        call = [&request] {
            module_enroll_data enrolment{};
            enrolment.enroll_attr = request.attr;
            std::memcpy(enrolment.user_data, request.user_data, sizeof enrolment.user_data);
            enrolment.enroll_param1 = request.param1;
            enrolment.enroll_param2 = request.param2;
            return module_enrollSingle(enrolment);
        };
        break;
    }
    int result = 0;
    if (drain_first) {
        common::StderrCapture quiet;
        discard_late_answers();
    }
    const std::optional<Failure> failure = collected(call, &result);
    event.result = result;
    drain_first = failure.has_value();
    if (failure) {
        event.failure = *failure;
        event.answered = module_answered(failure->kind);
        event.data_size = 0;
        return event;
    }
    event.ok = true;
    event.answered = true;
    if (request.command == protocol::kUser || request.command == protocol::kVerify) {
        std::memcpy(data, &user, sizeof user);
    }
    if (request.command == protocol::kUserIds) {
        event.data_size = static_cast<uint16_t>(1 + 2 * result);
    }
    return event;
}

}  // namespace service
