/*
 * Converts bytes to lower-case hex text and back; both writers share one helper for a byte's two
 * digits, and the parser accepts upper case as well.
 */
#include "hex.h"

namespace tools {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

void append_byte(std::string *out, uint8_t byte) {
    *out += kDigits[byte >> 4];
    *out += kDigits[byte & 0xF];
}

int nibble(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (uint8_t byte : bytes) {
        append_byte(&out, byte);
    }
    return out;
}

std::string spaced_hex(std::span<const uint8_t> bytes, size_t limit) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Checked before the next byte is written, so exactly `limit` bytes get no mark: with
        // limit 3, three bytes give "ef 00 aa" and four give "ef 00 aa ...".
        if (i == limit) {
            out += " ...";
            break;
        }
        if (i != 0) {
            out += ' ';
        }
        append_byte(&out, bytes[i]);
    }
    return out;
}

bool parse_hex(const std::string &digits, std::span<uint8_t> out) {
    if (digits.size() != 2 * out.size()) {
        return false;
    }
    for (size_t i = 0; i < out.size(); ++i) {
        const int high = nibble(digits[2 * i]);
        const int low = nibble(digits[2 * i + 1]);
        // The bytes before a bad pair are already in `out`; a -1 has to be caught before the
        // shift.
        if (high < 0 || low < 0) {
            return false;
        }
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

}  // namespace tools
