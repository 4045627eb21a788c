// A strict reader of one JSON text, for checking what the tools print: the
// test suite reads their objects back, the fuzz target requires that every
// line it makes parses.
#ifndef ENROLINK_TESTS_SUPPORT_JSON_VALUE_H
#define ENROLINK_TESTS_SUPPORT_JSON_VALUE_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct JsonValue {
    enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
    Type type = Type::kNull;
    bool boolean = false;
    double number = 0;
    std::string text;  // kString, UTF-8
    std::vector<JsonValue> items;
    std::vector<std::string> keys_in_order;  // kObject: its members, in order
    std::vector<JsonValue> values_in_order;

    // The member of that key, or nullptr.
    const JsonValue *get(const std::string &key) const;
    std::vector<std::string> keys() const;
};

// The value of `text`, which must be exactly one JSON value (RFC 8259:
// strings of valid UTF-8 without raw control characters); nullopt otherwise.
std::optional<JsonValue> parse_json(std::string_view text);
// Whether parse_json() would read `text`, without building its value.
bool is_json(std::string_view text);

#endif
