/*
 * Translates failures to and from their form as D-Bus errors, and module names to object paths.
 * The service's side writes a name and a message with bus_error_name() and bus_error_message();
 * read_bus_error() takes both and rebuilds the report, so the message format and the regular
 * expression must change together.
 */
#include "common/bus_names.h"

#include <systemd/sd-bus.h>

#include <cctype>
#include <cstdlib>
#include <regex>

#include "common/bus.h"

namespace common {

std::string bus_error_name(FailureKind kind) {
    std::string name = "org.enrolink1.Error.";
    bool word_start = true;
    for (const char *c = kind_name(kind); *c != '\0'; ++c) {
        if (*c == '-') {
            word_start = true;
            continue;
        }
        // toupper() is undefined for negative values other than EOF, hence the cast to unsigned
        // char first.
        name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
        word_start = false;
    }
    return name;
}

std::string bus_error_message(const FailureReport &failure) {
    const protocol::KindRow &row = protocol::kind_row(failure.kind);
    std::string message =
        std::string("kind=") + row.name + " stage=" + std::to_string(failure.stage);
    if (row.has_code && failure.code) {
        message += " code=" + std::to_string(*failure.code);
    }
    if (row.has_state && failure.state) {
        message += " state=" + std::to_string(*failure.state);
    }
    return message + ": " + failure.words;
}

std::optional<FailureReport> read_bus_error(const std::string &name, const std::string &message) {
    // Built once, on the first call. The words are matched with [\s\S]* because a dot would stop
    // at a line end. "kind=not-ready stage=2 state=3: wait" gives stage 2, no code, state 3 and
    // the words "wait".
    static const std::regex form{
        R"(kind=(\S+) stage=(\d+)(?: code=(\d+))?(?: state=(\d+))?: ([\s\S]*))"};
    std::smatch fields;
    if (!std::regex_match(message, fields, form)) {
        return std::nullopt;
    }
    for (const protocol::KindRow &row : protocol::kKinds) {
        // The kind stands in both the error's name and its message; when the two disagree, no row
        // fits and the result is nullopt.
        if (row.name != fields[1].str() || bus_error_name(row.kind) != name) {
            continue;
        }
        FailureReport failure;
        failure.kind = row.kind;
        failure.stage = std::stoi(fields[2].str());
        if (fields[3].matched) {
            failure.code = std::stoul(fields[3].str());
        }
        if (fields[4].matched) {
            failure.state = std::stoul(fields[4].str());
        }
        failure.words = fields[5].str();
        return failure;
    }
    return std::nullopt;
}

std::string module_path(const std::string &name) {
    char *raw = nullptr;
    check(sd_bus_path_encode(kModulesPath, name.c_str(), &raw), "naming an object");
    // sd-bus allocates the encoded path and leaves it to the caller, so it is copied before it is
    // freed.
    std::string path = raw;
    std::free(raw);
    return path;
}

}  // namespace common
