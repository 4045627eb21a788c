#include "common/hex.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace common {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

void append_hex(std::string *out, std::span<const uint8_t> bytes) {
    const size_t start = out->size();
    out->resize(start + 2 * bytes.size());
    char *at = out->data() + start;
    for (const uint8_t byte : bytes) {
        *at++ = kDigits[byte >> 4];
        *at++ = kDigits[byte & 0xF];
    }
}

std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    append_hex(&out, bytes);
    return out;
}

void append_hex_number(std::string *out, unsigned value, int digits) {
    // As "0x%0*x" would write it, without printf's parsing.
    char text[2 + 2 * sizeof value];
    char *end = text + sizeof text;
    char *at = end;
    int written = 0;
    do {
        *--at = kDigits[value & 0xF];
        value >>= 4;
        ++written;
    } while (value != 0 || (written < digits && at > text + 2));
    *--at = 'x';
    *--at = '0';
    out->append(at, static_cast<size_t>(end - at));
}

std::string hex_number(unsigned value, int digits) {
    std::string out;
    append_hex_number(&out, value, digits);
    return out;
}

void append_spaced_hex(std::string *out, std::span<const uint8_t> bytes, size_t limit) {
    const size_t shown = std::min(bytes.size(), limit);
    if (shown == 0) {
        if (!bytes.empty()) {
            out->append(" ...");
        }
        return;
    }
    // Three characters a byte, the first one's space left out.
    const size_t start = out->size();
    out->resize(start + 3 * shown - 1);
    char *at = out->data() + start;
    for (size_t i = 0; i < shown; ++i) {
        if (i != 0) {
            *at++ = ' ';
        }
        *at++ = kDigits[bytes[i] >> 4];
        *at++ = kDigits[bytes[i] & 0xF];
    }
    if (shown < bytes.size()) {
        out->append(" ...");
    }
}

std::string spaced_hex(std::span<const uint8_t> bytes, size_t limit) {
    std::string out;
    append_spaced_hex(&out, bytes, limit);
    return out;
}

namespace {

// Each character's value as a hex digit, or -1: captures are mostly digits.
constexpr std::array<int, 256> kDigitValues = [] {
    std::array<int, 256> values{};
    for (int c = 0; c < 256; ++c) {
        values[static_cast<size_t>(c)] = c >= '0' && c <= '9'   ? c - '0'
                                         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                : -1;
    }
    return values;
}();

}  // namespace

int hex_digit(char c) { return kDigitValues[static_cast<unsigned char>(c)]; }

long parse_hex_bytes(std::string_view text, uint8_t *out) {
    uint8_t *at = out;
    const auto value = [](char c) { return kDigitValues[static_cast<unsigned char>(c)]; };
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        const int high = value(text[i]);
        const int low = i + 1 < text.size() ? value(text[i + 1]) : -1;
        if ((high | low) < 0) {  // either is no digit
            return -1;
        }
        *at++ = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    return at - out;
}

bool parse_hex_bytes(std::string_view text, std::vector<uint8_t> *out) {
    // At most one byte per two characters: the room is made once.
    const size_t start = out->size();
    out->resize(start + text.size() / 2);
    const long read = parse_hex_bytes(text, out->data() + start);
    if (read >= 0) {
        out->resize(start + static_cast<size_t>(read));
        return true;
    }
    out->resize(start);
    return false;
}

std::optional<std::string_view> ascii_text(std::span<const uint8_t> bytes) {
    size_t used = 0;
    while (used < bytes.size() && bytes[used] != 0) {
        if (bytes[used] < 0x20 || bytes[used] > 0x7E) {
            return std::nullopt;
        }
        ++used;
    }
    for (size_t i = used; i < bytes.size(); ++i) {
        if (bytes[i] != 0) {
            return std::nullopt;
        }
    }
    return std::string_view(reinterpret_cast<const char *>(bytes.data()), used);
}

bool as_text(std::span<const uint8_t> bytes, std::string *text) {
    const std::optional<std::string_view> ascii = ascii_text(bytes);
    if (ascii) {
        text->assign(*ascii);
    }
    return ascii.has_value();
}

bool parse_hex(const std::string &digits, std::span<uint8_t> out) {
    if (digits.size() != 2 * out.size()) {
        return false;
    }
    for (size_t i = 0; i < out.size(); ++i) {
        const int high = hex_digit(digits[2 * i]);
        const int low = hex_digit(digits[2 * i + 1]);
        if ((high | low) < 0) {  // either is no digit
            return false;
        }
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

}  // namespace common
