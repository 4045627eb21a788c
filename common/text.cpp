#include "common/text.h"

#include <cstdint>
#include <cstdio>

namespace common {

namespace {

// The length of the UTF-8 sequence that starts at `at`, or 0 when the bytes
// there are not one (overlong forms, surrogates and cut sequences included).
size_t utf8_length(const std::string &text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    unsigned low = 0x80;  // the range of the second byte
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// The code point of the UTF-8 sequence of `length` bytes at `at`.
unsigned code_point(const std::string &text, size_t at, size_t length) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (length == 1) {
        return byte(0);
    }
    unsigned code = byte(0) & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) {
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    return code;
}

// The bidirectional formatting characters: they reorder what a terminal
// shows after them ("Trojan Source"), so a name or a path could read as
// another.
bool is_bidi_control(unsigned code) {
    return code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// C0, DEL, C1 (U+0080..U+009F, CSI among them) and the bidirectional
// formatting characters, in their UTF-8 form.
bool is_control(const std::string &text, size_t at, size_t length) {
    const unsigned code = code_point(text, at, length);
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || is_bidi_control(code);
}

void append_byte_escape(std::string *out, unsigned char byte) {
    switch (byte) {
    case '\n':
        *out += "\\n";
        return;
    case '\t':
        *out += "\\t";
        return;
    case '\r':
        *out += "\\r";
        return;
    default:
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x", byte);
        *out += escape;
    }
}

}  // namespace

bool is_utf8(const std::string &text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8_length(text, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

namespace {

std::string escaped_with(const std::string &text, bool quote) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8_length(text, at);
        if (length == 0 || is_control(text, at, length)) {
            // Every byte of a control character, so C1 shows as \xc2\x9b.
            for (size_t i = 0; i < (length == 0 ? 1 : length); ++i) {
                append_byte_escape(&out, static_cast<unsigned char>(text[at + i]));
            }
            at += length == 0 ? 1 : length;
            continue;
        }
        if (text[at] == '\\' || (quote && text[at] == '\'')) {
            out += '\\';
        }
        out.append(text, at, length);
        at += length;
    }
    return out;
}

}  // namespace

std::string escaped(const std::string &text) { return escaped_with(text, false); }

std::string quoted(const std::string &text) {
    std::string out = "'";
    out += escaped_with(text, true);
    out += '\'';
    return out;
}

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8_length(text, at);
        if (length == 0) {
            out += "\\ufffd";
            ++at;
            continue;
        }
        if (is_control(text, at, length)) {
            const unsigned code = code_point(text, at, length);
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", code);
            out += escape;
        } else {
            if (text[at] == '"' || text[at] == '\\') {
                out += '\\';
            }
            out.append(text, at, length);
        }
        at += length;
    }
    return out + "\"";
}

}  // namespace common
