// JSON objects and arrays for the tools' --json output (strings are
// written by json_string, in text.h): a small builder that keeps every
// object's keys in the order they are added.
#ifndef ENROLINK_COMMON_JSON_H
#define ENROLINK_COMMON_JSON_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

// One JSON object, written as {"key":value,...} in the order of the calls.
// Keys are the program's own names and are written as they are; values
// from outside go through text(), which escapes them.
// Each value is written straight into the object's text as it is added:
// the decoders write one object per frame, many thousands a second.
class JsonObject {
  public:
    JsonObject() = default;
    // Written after what `text` holds, in its room: str() && gives both.
    explicit JsonObject(std::string &&text) : body_(std::move(text)) { body_ += '{'; }

    JsonObject &text(const char *key, std::string_view value);
    // The bytes as a string of hex digits: "ef00aa".
    JsonObject &hex(const char *key, std::span<const uint8_t> bytes);
    JsonObject &number(const char *key, long long value);
    // value / 1000, exactly, with three digits after the point: 1250 is
    // 1.250 (microseconds as milliseconds).
    JsonObject &thousandths(const char *key, long long value);
    JsonObject &boolean(const char *key, bool value);
    JsonObject &null(const char *key);
    // `json` is already JSON: an object, an array, a number.
    JsonObject &raw(const char *key, std::string_view json);
    // An object as the value, written in place: the members added until
    // end_object() are that object's.
    JsonObject &begin_object(const char *key);
    JsonObject &end_object();
    // Where to write a value of one's own after the key: the object's text.
    std::string *value_of(std::string_view key);
    bool empty() const { return body_.back() == '{'; }
    std::string str() const & { return body_ + '}'; }
    // The text, taking the object's over: return std::move(object).str().
    std::string str() && {
        body_ += '}';
        return std::move(body_);
    }

  private:
    std::string body_ = "{";
};

// [{...},{...}]: values that are already JSON, in order.
std::string json_array(const std::vector<std::string> &values);
// [1,2,3]
std::string json_numbers(const std::vector<long long> &values);
// ["a","b"]
std::string json_strings(const std::vector<std::string> &values);

}  // namespace common

#endif
