/*
 * Turns a Failure into the bus error name and message a client sees, copying its fields into the
 * report that the common formatter takes.
 */
#include "service/names.h"

namespace service {

std::string error_name(protocol::Kind kind) { return common::bus_error_name(kind); }

std::string error_message(const Failure &failure) {
    common::FailureReport report;
    report.kind = failure.kind;
    report.stage = failure.stage;
    // A negative code or state is left out of the report; zero is copied.
    if (failure.code >= 0) {
        report.code = static_cast<unsigned long>(failure.code);
    }
    if (failure.state >= 0) {
        report.state = static_cast<unsigned long>(failure.state);
    }
    report.words = failure.text();
    return common::bus_error_message(report);
}

Failure usage_failure(const std::string &words) {
    Failure failure;
    failure.kind = protocol::Kind::kUsage;
    failure.set_words(words);
    return failure;
}

}  // namespace service
