#include "diagnostics/capture.h"

#include <algorithm>
#include <cstdio>

#include "common/hex.h"

namespace diagnostics {

namespace {

// Reads the decimal digits that lead `text` into `value`, at most `limit`
// of them; false when there are none or too many.
bool take_digits(std::string_view *text, size_t limit, int64_t *value, size_t *count) {
    *value = 0;
    *count = 0;
    while (*count < text->size() && (*text)[*count] >= '0' && (*text)[*count] <= '9') {
        if (*count == limit) {
            return false;
        }
        *value = *value * 10 + ((*text)[*count] - '0');
        ++*count;
    }
    text->remove_prefix(*count);
    return *count != 0;
}

}  // namespace

std::string capture_line(const CaptureRecord &record) {
    char time[40];
    std::snprintf(time, sizeof time, "%lld.%06lld",
                  static_cast<long long>(record.time_us / 1000000),
                  static_cast<long long>(record.time_us % 1000000));
    return std::string(time) + (record.direction == Direction::kHost ? " > " : " < ") +
           common::spaced_hex(record.bytes, record.bytes.size()) + "\n";
}

bool is_capture(std::string_view first_line) {
    if (!first_line.empty() && first_line.back() == '\r') {
        first_line.remove_suffix(1);
    }
    return first_line == kCaptureHeader;
}

bool parse_capture_line(std::string_view line, CaptureRecord *record) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    int64_t whole = 0;
    int64_t micro = 0;
    size_t digits = 0;
    // Up to 12 digits of seconds: no overflow, and far beyond any clock.
    if (!take_digits(&line, 12, &whole, &digits) || line.empty() || line[0] != '.') {
        return false;
    }
    line.remove_prefix(1);
    if (!take_digits(&line, 6, &micro, &digits) || digits != 6) {
        return false;
    }
    record->time_us = whole * 1000000 + micro;
    if (line.size() < 3 || line[0] != ' ' || line[2] != ' ' || (line[1] != '>' && line[1] != '<')) {
        return false;
    }
    record->direction = line[1] == '>' ? Direction::kHost : Direction::kModule;
    line.remove_prefix(3);
    record->bytes.clear();
    return common::parse_hex_bytes(line, &record->bytes) && !record->bytes.empty();
}

std::optional<CaptureRecord> parse_capture_line(std::string_view line) {
    CaptureRecord record;
    if (!parse_capture_line(line, &record)) {
        return std::nullopt;
    }
    return record;
}

std::vector<LineEvent> CaptureReader::read_line(std::string_view line) {
    if (parse_capture_line(line, &record_)) {
        last_us_ = std::max(last_us_, record_.time_us);
        return monitor_.bytes(record_.time_us, record_.direction, record_.bytes);
    }
    if (line.empty() || line[0] == '#' || line == "\r") {
        return {};
    }
    LineEvent text;
    text.text = line;
    return {text};
}

std::vector<LineEvent> CaptureReader::finish() { return monitor_.finish(last_us_); }

}  // namespace diagnostics
