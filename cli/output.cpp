#include "output.h"

#include <cstdio>
#include <span>
#include <string>

#include "hex.h"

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

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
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
        out = std::string("\"") + name + "\":" + json_string(text) + "," + out;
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
