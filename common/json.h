// JSON objects and arrays for the tools' --json output (strings are
// written by json_string, in text.h): a small builder that keeps every
// object's keys in the order they are added.
#ifndef ENROLINK_COMMON_JSON_H
#define ENROLINK_COMMON_JSON_H

#include <cstdint>
#include <string>
#include <vector>

namespace common {

// One JSON object, written as {"key":value,...} in the order of the calls.
class JsonObject {
  public:
    JsonObject &text(const char *key, const std::string &value);
    JsonObject &number(const char *key, long long value);
    // A number with `decimals` digits after the point: 1.250.
    JsonObject &decimal(const char *key, double value, int decimals);
    JsonObject &boolean(const char *key, bool value);
    JsonObject &null(const char *key);
    // `json` is already JSON: an object, an array, a number.
    JsonObject &raw(const char *key, const std::string &json);
    bool empty() const { return body_.empty(); }
    std::string str() const { return "{" + body_ + "}"; }

  private:
    JsonObject &add(const char *key, const std::string &json);
    std::string body_;
};

// [{...},{...}]: values that are already JSON, in order.
std::string json_array(const std::vector<std::string> &values);
// [1,2,3]
std::string json_numbers(const std::vector<long long> &values);
// ["a","b"]
std::string json_strings(const std::vector<std::string> &values);

}  // namespace common

#endif
