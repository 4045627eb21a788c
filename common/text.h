// Text from outside (arguments, paths, the library's messages) made safe to
// show: in messages for people, and in JSON strings.
#ifndef ENROLINK_COMMON_TEXT_H
#define ENROLINK_COMMON_TEXT_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common {

// `text` with control characters (C0, DEL and C1), bytes that are not UTF-8
// and backslashes escaped (\n, \t, \r, \x1b, \\), so that it cannot act on
// a terminal; printable UTF-8 stays as it is.
std::string escaped(const std::string &text);
// The same, added to the end of `out`.
void append_escaped(std::string *out, std::string_view text);

// Whether `text` is valid UTF-8 throughout (no overlong forms, surrogates
// or cut sequences); control characters are valid.
bool is_utf8(std::string_view text);

// A user's data as text, the one rule every tool shows it by: valid UTF-8
// up to its first zero byte, and nothing but zeros after it (the field's
// padding); nullopt otherwise. Control characters are kept, to be escaped
// where the text is shown (escaped(), a JSON string).
std::optional<std::string_view> user_data_text(std::span<const uint8_t> bytes);

// escaped(), also escaping single quotes, in single quotes: 'don\'t'.
std::string quoted(const std::string &text);

// A JSON string literal: valid UTF-8 whatever `text` holds (a byte that is
// not UTF-8 becomes U+FFFD), control characters as \uXXXX.
std::string json_string(std::string_view text);
// The same literal, added to the end of `out`.
void append_json_string(std::string *out, std::string_view text);

}  // namespace common

#endif
