#include "common/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace common {

namespace {

// The length of the UTF-8 sequence that starts at `at`, or 0 when the bytes
// there are not one (overlong forms, surrogates and cut sequences included).
size_t utf8_length(std::string_view text, size_t at) {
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
unsigned code_point(std::string_view text, size_t at, size_t length) {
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
bool is_control(std::string_view text, size_t at, size_t length) {
    const unsigned code = code_point(text, at, length);
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || is_bidi_control(code);
}

constexpr char kHexDigits[] = "0123456789abcdef";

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
        // As "\\x%02x" would write it: text from outside is often all escapes.
        const char escape[] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
        out->append(escape, sizeof escape);
    }
}

}  // namespace

bool is_utf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8_length(text, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::optional<std::string_view> user_data_text(std::span<const uint8_t> bytes) {
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    if (std::any_of(end, bytes.end(), [](uint8_t byte) { return byte != 0; })) {
        return std::nullopt;
    }
    const std::string_view text(reinterpret_cast<const char *>(bytes.data()),
                                static_cast<size_t>(end - bytes.begin()));
    if (!is_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

namespace {

void append_escaped_with(std::string *out, std::string_view text, bool quote) {
    for (size_t at = 0; at < text.size();) {
        // A run of printable ASCII that needs no escape goes in at once.
        size_t plain = at;
        while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F &&
               text[plain] != '\\' && !(quote && text[plain] == '\'')) {
            ++plain;
        }
        if (plain != at) {
            out->append(text.substr(at, plain - at));
            at = plain;
            continue;
        }
        const size_t length = utf8_length(text, at);
        if (length == 0 || is_control(text, at, length)) {
            // Every byte of a control character, so C1 shows as \xc2\x9b.
            for (size_t i = 0; i < (length == 0 ? 1 : length); ++i) {
                append_byte_escape(out, static_cast<unsigned char>(text[at + i]));
            }
            at += length == 0 ? 1 : length;
            continue;
        }
        if (text[at] == '\\' || (quote && text[at] == '\'')) {
            *out += '\\';
        }
        out->append(text.substr(at, length));
        at += length;
    }
}

std::string escaped_with(const std::string &text, bool quote) {
    std::string out;
    out.reserve(text.size());
    append_escaped_with(&out, text, quote);
    return out;
}

}  // namespace

std::string escaped(const std::string &text) { return escaped_with(text, false); }

void append_escaped(std::string *out, std::string_view text) {
    append_escaped_with(out, text, false);
}

std::string quoted(const std::string &text) {
    std::string out = "'";
    out += escaped_with(text, true);
    out += '\'';
    return out;
}

namespace {

// Printable ASCII that JSON takes as it is: most of what the tools write.
bool is_plain_json(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Whether any of the eight bytes of `word` is not plain (a control
// character, DEL, a byte from 0x80 on, a quote or a backslash): eight bytes
// tried at once, as the decoders' long hex strings and summaries want.
bool has_special_byte(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHighs = 0x8080808080808080;
    const auto has_zero = [](uint64_t w) { return (w - kOnes) & ~w & kHighs; };
    const uint64_t below_space = (word - 0x20 * kOnes) & ~word & kHighs;
    return ((below_space | word | has_zero(word ^ (0x7F * kOnes)) | has_zero(word ^ ('"' * kOnes)) |
             has_zero(word ^ ('\\' * kOnes))) &
            kHighs) != 0;
}

// Where the run of plain characters from `at` ends.
size_t plain_json_end(std::string_view text, size_t at) {
    uint64_t word = 0;
    while (at + sizeof word <= text.size()) {
        std::memcpy(&word, text.data() + at, sizeof word);
        if (has_special_byte(word)) {
            break;
        }
        at += sizeof word;
    }
    if (at + sizeof word > text.size()) {
        // The last few bytes padded with spaces, which are plain.
        word = 0x2020202020202020;
        std::memcpy(&word, text.data() + at, text.size() - at);
        if (!has_special_byte(word)) {
            return text.size();
        }
    }
    while (at < text.size() && is_plain_json(text[at])) {
        ++at;
    }
    return at;
}

}  // namespace

void append_json_string(std::string *out, std::string_view text) {
    *out += '"';
    for (size_t at = 0; at < text.size();) {
        // A run of plain characters goes in at once.
        const size_t plain = plain_json_end(text, at);
        if (plain != at) {
            out->append(text.substr(at, plain - at));
            at = plain;
            continue;
        }
        const size_t length = utf8_length(text, at);
        if (length == 0) {
            *out += "\\ufffd";
            ++at;
            continue;
        }
        if (is_control(text, at, length)) {
            const unsigned code = code_point(text, at, length);
            const char escape[] = {'\\',
                                   'u',
                                   kHexDigits[(code >> 12) & 0xF],
                                   kHexDigits[(code >> 8) & 0xF],
                                   kHexDigits[(code >> 4) & 0xF],
                                   kHexDigits[code & 0xF]};
            out->append(escape, sizeof escape);
        } else {
            if (text[at] == '"' || text[at] == '\\') {
                *out += '\\';
            }
            out->append(text.substr(at, length));
        }
        at += length;
    }
    *out += '"';
}

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(&out, text);
    return out;
}

}  // namespace common
