// Bytes as hex digits, for people and for the simulator's store file.
#ifndef ENROLINK_COMMON_HEX_H
#define ENROLINK_COMMON_HEX_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Two lower-case digits per byte, nothing between them: "ef00aa".
std::string hex(std::span<const uint8_t> bytes);
// The same digits, added to the end of `out`.
void append_hex(std::string *out, std::span<const uint8_t> bytes);

// A number as 0x and at least `digits` lower-case digits: "0x0a", "0x0102".
std::string hex_number(unsigned value, int digits);
// The same, added to the end of `out`.
void append_hex_number(std::string *out, unsigned value, int digits);

// Two digits per byte, a space between bytes, and " ..." after the first
// `limit` bytes when there are more: "ef 00 aa ...".
std::string spaced_hex(std::span<const uint8_t> bytes, size_t limit);
// The same, added to the end of `out`.
void append_spaced_hex(std::string *out, std::span<const uint8_t> bytes, size_t limit);

// The bytes as text, when they read as such: printable ASCII up to the
// first zero, and nothing but zeros after it (a fixed field's padding).
bool as_text(std::span<const uint8_t> bytes, std::string *text);
// The same text as a view into the bytes; nullopt when they hold none.
std::optional<std::string_view> ascii_text(std::span<const uint8_t> bytes);

// The value of a hex digit (either case), or -1.
int hex_digit(char c);

// Appends the bytes of `text`, pairs of hex digits with or without spaces
// between them ("ef aa 11", "efaa11"); false, appending none, on anything
// else.
bool parse_hex_bytes(std::string_view text, std::vector<uint8_t> *out);
// The same into `out`, which has room for text.size() / 2 bytes: how many
// it read; -1 on anything else.
long parse_hex_bytes(std::string_view text, uint8_t *out);

// Reads exactly out.size() bytes written as by hex(); false, with `out` in
// an unspecified state, when `digits` is anything else.
bool parse_hex(const std::string &digits, std::span<uint8_t> out);

}  // namespace common

#endif
