#include "cli/output.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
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
void add_bytes_fields(const char *name, std::span<const uint8_t> bytes,
                      common::JsonObject *object) {
    std::string text;
    if (common::as_text(bytes, &text)) {
        object->text(name, text);
    }
    object->text((std::string(name) + "_hex").c_str(), common::hex(bytes));
}

// A user's data as text: valid UTF-8 up to its first zero byte, and nothing
// but zeros after it (the field's padding). Control characters are kept,
// to be escaped where shown.
std::optional<std::string> user_data_text(std::span<const uint8_t> bytes) {
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    if (std::any_of(end, bytes.end(), [](uint8_t byte) { return byte != 0; })) {
        return std::nullopt;
    }
    std::string text(bytes.begin(), end);
    return common::is_utf8(text) ? std::optional<std::string>(text) : std::nullopt;
}

std::string failure_json(const Invocation &inv, const common::FailureReport &failure) {
    common::JsonObject error;
    error.text("kind", common::kind_name(failure.kind));
    if (failure.kind == common::FailureKind::kPort) {
        error.text("device", inv.device);
    }
    if (failure.stage != 0) {
        error.number("stage", failure.stage);
    }
    // The library logs both as an int in hex: they fit.
    if (failure.code) {
        error.number("code", static_cast<long long>(*failure.code));
    }
    if (failure.state) {
        error.number("state", static_cast<long long>(*failure.state));
    }
    error.text("message", failure.words).raw("log", common::json_strings(failure.log));
    common::JsonObject object;
    object.boolean("ok", false);
    if (inv.command.empty()) {
        object.null("command");
    } else {
        object.text("command", inv.command);
    }
    return object.raw("error", error.str()).str();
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

std::string done_text(const Invocation &inv, const std::string &human,
                      const common::JsonObject &json) {
    return (inv.json ? json.str() : human) + "\n";
}

std::string user_text(const Invocation &inv, const char *lead, const module_user_info &user) {
    const auto id = static_cast<int>(common::be16(user.id_high, user.id_low));
    if (inv.json) {
        common::JsonObject object;
        object.boolean("ok", true).number("id", id);
        const std::optional<std::string> text = user_data_text(user.user_data);
        if (text) {
            object.text("data", *text);
        }
        object.text("data_hex", common::hex(user.user_data));
        return object.number("attr", user.user_attr).str() + "\n";
    }
    const std::optional<std::string> text = user_data_text(user.user_data);
    // Appended piece by piece: GCC 12 at -O3 takes "\"" + a moved string for
    // an overlapping copy (-Wrestrict).
    std::string line = std::string(lead) + "user " + std::to_string(id) + ": data ";
    if (text) {
        line.append(1, '"').append(common::escaped(*text)).append(1, '"');
    } else {
        line.append("hex ").append(common::hex(user.user_data));
    }
    return line.append(", attr ").append(std::to_string(user.user_attr)).append("\n");
}

std::string user_ids_text(const Invocation &inv, const uint8_t *list, int count) {
    std::vector<long long> ids;
    ids.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        ids.push_back(common::be16(list[1 + 2 * i], list[2 + 2 * i]));
    }
    if (inv.json) {
        common::JsonObject object;
        object.boolean("ok", true).number("count", count).raw("ids", common::json_numbers(ids));
        return object.str() + "\n";
    }
    if (count == 0) {
        return "no users\n";
    }
    std::string shown;
    for (const long long id : ids) {
        shown += (shown.empty() ? "" : ", ") + std::to_string(id);
    }
    return std::to_string(count) + (count == 1 ? " user: " : " users: ") + shown + "\n";
}

std::string version_bytes_text(const Invocation &inv, const uint8_t *version, size_t len) {
    const std::span<const uint8_t> bytes(version, len);
    if (inv.json) {
        common::JsonObject object;
        object.boolean("ok", true);
        add_bytes_fields("version", bytes, &object);
        return object.str() + "\n";
    }
    return "version " + shown_bytes(bytes) + "\n";
}

}  // namespace cli
