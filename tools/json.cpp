/*
 * Builds JSON text by appending to strings. json_string quotes and escapes arbitrary bytes into
 * valid UTF-8, and keys and text values go through it. The JsonObject methods turn a value into
 * JSON and end in `add`, which joins the members and returns the object so that calls can be
 * chained.
 */
#include "json.h"

#include <cstdio>

namespace tools {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at `at`, or 0.
size_t utf8_length(const std::string &text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    unsigned int low = 0x80;
    unsigned int high = 0xBF;
    // Leads 0xC0 and 0xC1 are left out because they could only start overlong forms, and those
    // above 0xF4 because they would pass U+10FFFF. `low` and `high` bound just the second byte;
    // later ones take 0x80 to 0xBF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string json_string(const std::string &text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        // A run of plain characters goes in whole.
        size_t plain = i;
        // A byte from 0x80 up ends the run whether char is signed (negative, so below 0x20) or
        // not.
        while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F &&
               text[plain] != '"' && text[plain] != '\\') {
            ++plain;
        }
        out.append(text, i, plain - i);
        if (plain == text.size()) {
            break;
        }
        i = plain;
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += text[i];
        } else if (byte < 0x80) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else if (const size_t length = utf8_length(text, i); length != 0) {
            out.append(text, i, length);
            // The loop's own ++i steps over the last byte.
            i += length - 1;
        } else {
            // One bad byte is replaced at a time, so the bytes after it are examined afresh and a
            // good character there survives.
            out += kReplacement;
        }
    }
    return out + "\"";
}

JsonObject &JsonObject::add(const char *key, const std::string &json) {
    // `json` goes in unescaped, so it must already be a complete JSON value; a key given twice
    // appears twice.
    body_ += (body_.empty() ? "" : ",") + json_string(key) + ":" + json;
    return *this;
}

JsonObject &JsonObject::text(const char *key, const std::string &value) {
    return add(key, json_string(value));
}

JsonObject &JsonObject::number(const char *key, long long value) {
    return add(key, std::to_string(value));
}

JsonObject &JsonObject::decimal(const char *key, double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return add(key, text);
}

JsonObject &JsonObject::boolean(const char *key, bool value) {
    return add(key, value ? "true" : "false");
}

JsonObject &JsonObject::null(const char *key) { return add(key, "null"); }

JsonObject &JsonObject::raw(const char *key, const std::string &json) { return add(key, json); }

std::string json_numbers(const std::vector<long long> &values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        out += (i == 0 ? "" : ",") + std::to_string(values[i]);
    }
    return out + "]";
}

std::string json_strings(const std::vector<std::string> &values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        out += (i == 0 ? "" : ",") + json_string(values[i]);
    }
    return out + "]";
}

}  // namespace tools
