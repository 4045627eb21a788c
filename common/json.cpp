#include "common/json.h"

#include <charconv>
#include <iterator>

#include "common/hex.h"
#include "common/numbers.h"
#include "common/text.h"

namespace common {

std::string *JsonObject::value_of(std::string_view key) {
    if (body_.back() != '{') {
        body_ += ',';
    }
    // Keys are the program's own names (letters, digits, underscores), never
    // text from outside: they go in as they are.
    body_ += '"';
    body_ += key;
    body_ += "\":";
    return &body_;
}

JsonObject &JsonObject::text(const char *key, std::string_view value) {
    append_json_string(value_of(key), value);
    return *this;
}

JsonObject &JsonObject::hex(const char *key, std::span<const uint8_t> bytes) {
    std::string *out = value_of(key);
    *out += '"';
    append_hex(out, bytes);
    *out += '"';
    return *this;
}

JsonObject &JsonObject::number(const char *key, long long value) {
    char digits[24];
    const char *end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    return raw(key, std::string_view(digits, static_cast<size_t>(end - digits)));
}

JsonObject &JsonObject::thousandths(const char *key, long long value) {
    char text[32];
    char *const end = text + sizeof text;
    const unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                                   : static_cast<unsigned long long>(value);
    char *at = write_fixed_point(end, magnitude, 3);
    if (value < 0) {
        *--at = '-';
    }
    return raw(key, std::string_view(at, static_cast<size_t>(end - at)));
}

JsonObject &JsonObject::boolean(const char *key, bool value) {
    return raw(key, value ? "true" : "false");
}

JsonObject &JsonObject::null(const char *key) { return raw(key, "null"); }

JsonObject &JsonObject::raw(const char *key, std::string_view json) {
    value_of(key)->append(json);
    return *this;
}

JsonObject &JsonObject::begin_object(const char *key) {
    *value_of(key) += '{';
    return *this;
}

JsonObject &JsonObject::end_object() {
    body_ += '}';
    return *this;
}

// The values are not quoted or escaped here; json_strings() does that before it calls this. An
// empty list gives "[]".
std::string json_array(const std::vector<std::string> &values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        out += i == 0 ? "" : ",";
        out += values[i];
    }
    return out + "]";
}

std::string json_numbers(const std::vector<long long> &values) {
    std::vector<std::string> numbers;
    numbers.reserve(values.size());
    for (const long long value : values) {
        numbers.push_back(std::to_string(value));
    }
    return json_array(numbers);
}

std::string json_strings(const std::vector<std::string> &values) {
    std::vector<std::string> strings;
    strings.reserve(values.size());
    for (const std::string &value : values) {
        strings.push_back(json_string(value));
    }
    return json_array(strings);
}

}  // namespace common
