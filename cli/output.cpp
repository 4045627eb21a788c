#include "cli/output.h"

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/json.h"
#include "common/text.h"

namespace cli {

namespace {

// "alice" when the bytes read as text, else their hex digits.
std::string shown_bytes(std::span<const uint8_t> bytes) {
    std::string text;
    return common::as_text(bytes, &text) ? "\"" + text + "\"" : "hex " + common::hex(bytes);
}

// "NAME":"text","NAME_hex":"..." (the text only when the bytes read as text).
std::string json_bytes_fields(const char *name, std::span<const uint8_t> bytes) {
    std::string text;
    std::string out = std::string("\"") + name + "_hex\":\"" + common::hex(bytes) + "\"";
    if (common::as_text(bytes, &text)) {
        out = std::string("\"") + name + "\":" + common::json_string(text) + "," + out;
    }
    return out;
}

std::string failure_json(const Invocation &inv, const common::FailureReport &failure) {
    std::string error = "{\"kind\":" + common::json_string(common::kind_name(failure.kind));
    if (failure.kind == common::FailureKind::kPort) {
        error += ",\"device\":" + common::json_string(inv.device);
    }
    if (failure.stage != 0) {
        error += ",\"stage\":" + std::to_string(failure.stage);
    }
    if (failure.code) {
        error += ",\"code\":" + std::to_string(*failure.code);
    }
    if (failure.state) {
        error += ",\"state\":" + std::to_string(*failure.state);
    }
    error += ",\"message\":" + common::json_string(failure.words) +
             ",\"log\":" + common::json_strings(failure.log) + "}";
    const std::string command = inv.command.empty() ? "null" : common::json_string(inv.command);
    return "{\"ok\":false,\"command\":" + command + ",\"error\":" + error + "}";
}

}  // namespace

void report_failure(const Invocation &inv, const std::string &line,
                    const common::FailureReport &failure) {
    std::fprintf(stderr, "enrolink: %s\n", line.c_str());
    if (inv.json) {
        std::printf("%s\n", failure_json(inv, failure).c_str());
    }
}

void report_failure(const Invocation &inv, const std::string &line, common::FailureKind kind,
                    const std::string &words) {
    common::FailureReport failure;
    failure.kind = kind;
    failure.words = words;
    report_failure(inv, line, failure);
}

std::string done_text(const Invocation &inv, const std::string &human, const char *json) {
    return (inv.json ? std::string(json) : human) + "\n";
}

std::string user_text(const Invocation &inv, const char *lead, const module_user_info &user) {
    const std::string id = std::to_string(user.id_high << 8 | user.id_low);
    const std::string attr = std::to_string(user.user_attr);
    if (inv.json) {
        return "{\"id\":" + id + "," + json_bytes_fields("data", user.user_data) +
               ",\"attr\":" + attr + "}\n";
    }
    return lead + ("user " + id) + ": data " + shown_bytes(user.user_data) + ", attr " + attr +
           "\n";
}

std::string user_ids_text(const Invocation &inv, const uint8_t *list, int count) {
    std::string ids;
    for (int i = 0; i < count; ++i) {
        ids += (i == 0     ? ""
                : inv.json ? ","
                           : ", ") +
               std::to_string(list[1 + 2 * i] << 8 | list[2 + 2 * i]);
    }
    if (inv.json) {
        return "{\"count\":" + std::to_string(count) + ",\"ids\":[" + ids + "]}\n";
    }
    if (count == 0) {
        return "no users\n";
    }
    return std::to_string(count) + (count == 1 ? " user: " : " users: ") + ids + "\n";
}

std::string version_bytes_text(const Invocation &inv, const uint8_t *version, size_t len) {
    const std::span<const uint8_t> bytes(version, len);
    if (inv.json) {
        std::string json = "{";
        json += json_bytes_fields("version", bytes);
        return json + "}\n";
    }
    return "version " + shown_bytes(bytes) + "\n";
}

}  // namespace cli
