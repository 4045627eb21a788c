/*
 * Builds JSON text by appending, with no tree in between. Each typed method of JsonObject turns
 * its value into JSON and passes it to add(), which returns the object so that calls can be
 * chained; the braces are added when str() is called.
 */
#include "common/json.h"

#include <cstdio>

#include "common/text.h"

namespace common {

// An empty body means this is the first member, which takes no comma. The key is escaped here but
// `json` goes in as it is, so callers must pass complete JSON. Keys are not compared: adding one
// twice writes it twice.
JsonObject &JsonObject::add(const char *key, const std::string &json) {
    if (!body_.empty()) {
        body_ += ',';
    }
    body_ += json_string(key);
    body_ += ':';
    body_ += json;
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
