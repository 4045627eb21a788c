#include "output.h"

#include <cstdio>
#include <span>
#include <string>

#include "hex.h"
#include "json.h"

namespace cli {

namespace {

// "alice" when the bytes read as text, else their hex digits.
std::string shown_bytes(std::span<const uint8_t> bytes) {
    std::string text;
    return tools::as_text(bytes, &text) ? "\"" + text + "\"" : "hex " + tools::hex(bytes);
}

// "NAME":"text","NAME_hex":"..." (the text only when the bytes read as text).
std::string json_bytes_fields(const char *name, std::span<const uint8_t> bytes) {
    std::string text;
    std::string out = std::string("\"") + name + "_hex\":\"" + tools::hex(bytes) + "\"";
    if (tools::as_text(bytes, &text)) {
        out = std::string("\"") + name + "\":" + tools::json_string(text) + "," + out;
    }
    return out;
}

}  // namespace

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
