#include "output.h"

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "hex.h"
#include "text.h"

namespace cli {

namespace {

bool printable(std::span<const uint8_t> bytes) {
    for (uint8_t byte : bytes) {
        if (byte < 0x20 || byte > 0x7E) {
            return false;
        }
    }
    return true;
}

// Bytes up to the first zero, when that part is printable and the rest zero.
bool as_text(std::span<const uint8_t> bytes, std::string *text) {
    size_t used = 0;
    while (used < bytes.size() && bytes[used] != 0) {
        ++used;
    }
    for (size_t i = used; i < bytes.size(); ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    if (!printable(bytes.first(used))) {
        return false;
    }
    text->assign(reinterpret_cast<const char *>(bytes.data()), used);
    return true;
}

// "alice" when the bytes read as text, else their hex digits.
std::string shown_bytes(std::span<const uint8_t> bytes) {
    std::string text;
    return as_text(bytes, &text) ? "\"" + text + "\"" : "hex " + tools::hex(bytes);
}

// "NAME":"text","NAME_hex":"..." (the text only when the bytes read as text).
std::string json_bytes_fields(const char *name, std::span<const uint8_t> bytes) {
    std::string text;
    std::string out = std::string("\"") + name + "_hex\":\"" + tools::hex(bytes) + "\"";
    if (as_text(bytes, &text)) {
        out = std::string("\"") + name + "\":" + tools::json_string(text) + "," + out;
    }
    return out;
}

std::string json_list(const std::vector<std::string> &items) {
    std::string out = "[";
    for (const std::string &item : items) {
        out += (out.size() > 1 ? "," : "") + tools::json_string(item);
    }
    return out + "]";
}

std::string failure_json(const Invocation &inv, const tools::FailureReport &failure) {
    std::string error = "{\"kind\":" + tools::json_string(tools::kind_name(failure.kind));
    if (failure.kind == tools::FailureKind::kPort) {
        error += ",\"device\":" + tools::json_string(inv.device);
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
    error += ",\"message\":" + tools::json_string(failure.words) +
             ",\"log\":" + json_list(failure.log) + "}";
    const std::string command = inv.command.empty() ? "null" : tools::json_string(inv.command);
    return "{\"ok\":false,\"command\":" + command + ",\"error\":" + error + "}";
}

}  // namespace

void report_failure(const Invocation &inv, const std::string &line,
                    const tools::FailureReport &failure) {
    std::fprintf(stderr, "enrolink: %s\n", line.c_str());
    if (inv.json) {
        std::printf("%s\n", failure_json(inv, failure).c_str());
    }
}

void report_failure(const Invocation &inv, const std::string &line, tools::FailureKind kind,
                    const std::string &words) {
    tools::FailureReport failure;
    failure.kind = kind;
    failure.words = words;
    report_failure(inv, line, failure);
}

void print_done(const Invocation &inv, const char *human, const char *json) {
    std::printf("%s\n", inv.json ? json : human);
}

void print_user(const Invocation &inv, const char *lead, const module_user_info &user) {
    const unsigned id = static_cast<unsigned>(user.id_high << 8 | user.id_low);
    if (inv.json) {
        std::printf("{\"id\":%u,%s,\"attr\":%u}\n", id,
                    json_bytes_fields("data", user.user_data).c_str(),
                    static_cast<unsigned>(user.user_attr));
    } else {
        std::printf("%suser %u: data %s, attr %u\n", lead, id, shown_bytes(user.user_data).c_str(),
                    static_cast<unsigned>(user.user_attr));
    }
}

void print_user_ids(const Invocation &inv, const uint8_t *list, int count) {
    std::string ids;
    for (int i = 0; i < count; ++i) {
        ids += (i == 0     ? ""
                : inv.json ? ","
                           : ", ") +
               std::to_string(list[1 + 2 * i] << 8 | list[2 + 2 * i]);
    }
    if (inv.json) {
        std::printf("{\"count\":%d,\"ids\":[%s]}\n", count, ids.c_str());
    } else if (count == 0) {
        std::printf("no users\n");
    } else {
        std::printf("%d user%s: %s\n", count, count == 1 ? "" : "s", ids.c_str());
    }
}

void print_version(const Invocation &inv, const uint8_t *version, size_t len) {
    const std::span<const uint8_t> bytes(version, len);
    if (inv.json) {
        std::printf("{%s}\n", json_bytes_fields("version", bytes).c_str());
    } else {
        std::printf("version %s\n", shown_bytes(bytes).c_str());
    }
}

}  // namespace cli
