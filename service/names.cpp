#include "service/names.h"

#include <cctype>

namespace service {

std::string error_name(protocol::Kind kind) {
    std::string name = "org.enrolink1.Error.";
    bool word_start = true;
    for (const char *c = protocol::kind_row(kind).name; *c != '\0'; ++c) {
        if (*c == '-') {
            word_start = true;
            continue;
        }
        name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
        word_start = false;
    }
    return name;
}

std::string error_message(const Failure &failure) {
    const protocol::KindRow &row = protocol::kind_row(failure.kind);
    std::string message =
        std::string("kind=") + row.name + " stage=" + std::to_string(failure.stage);
    if (row.has_code && failure.code >= 0) {
        message += " code=" + std::to_string(failure.code);
    }
    if (row.has_state && failure.state >= 0) {
        message += " state=" + std::to_string(failure.state);
    }
    return message + ": " + failure.text();
}

Failure usage_failure(const std::string &words) {
    Failure failure;
    failure.kind = protocol::Kind::kUsage;
    failure.set_words(words);
    return failure;
}

}  // namespace service
