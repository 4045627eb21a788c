#include "diagnostics/capture.h"

#include <algorithm>
#include <cstdio>

#include "common/hex.h"

namespace diagnostics {

namespace {

// Reads the decimal digits that lead `text` into `value`, at most `limit`
// (up to 18) of them; false when there are none or too many.
bool take_digits(std::string_view *text, size_t limit, int64_t *value, size_t *count) {
    const size_t most = std::min(text->size(), limit + 1);
    uint64_t sum = 0;
    size_t at = 0;
    for (; at < most; ++at) {
        const unsigned digit = static_cast<unsigned char>((*text)[at]) - unsigned{'0'};
        if (digit > 9) {
            break;
        }
        sum = sum * 10 + digit;
    }
    if (at == 0 || at > limit) {
        return false;
    }
    *value = static_cast<int64_t>(sum);
    *count = at;
    text->remove_prefix(at);
    return true;
}

}  // namespace

std::string capture_line(const CaptureRecord &record) {
    char time[40];
    // The zero padding matters: 1000005 becomes "1.000005", and the parser demands exactly six
    // digits after the point.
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

namespace {

// A record's line read into `record`, its bytes into the room of
// record->bytes (grown as needed, never shrunk: it may hold more than the
// line's) and counted in `count`.
bool read_record(std::string_view line, CaptureRecord *record, size_t *count) {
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
    if (record->bytes.size() < line.size() / 2) {
        record->bytes.resize(line.size() / 2);
    }
    const long read = common::parse_hex_bytes(line, record->bytes.data());
    *count = read > 0 ? static_cast<size_t>(read) : 0;
    return read > 0;
}

}  // namespace

bool parse_capture_line(std::string_view line, CaptureRecord *record) {
    size_t count = 0;
    record->bytes.clear();
    const bool read = read_record(line, record, &count);
    record->bytes.resize(count);
    return read;
}

std::optional<CaptureRecord> parse_capture_line(std::string_view line) {
    CaptureRecord record;
    if (!parse_capture_line(line, &record)) {
        return std::nullopt;
    }
    return record;
}

void CaptureReader::read_line(std::string_view line, const EventSink &out) {
    size_t count = 0;
    if (read_record(line, &record_, &count)) {
        last_us_ = std::max(last_us_, record_.time_us);
        monitor_.bytes(record_.time_us, record_.direction,
                       std::span<const uint8_t>(record_.bytes).first(count), out);
        return;
    }
    if (line.empty() || line[0] == '#' || line == "\r") {
        return;
    }
    text_.reset();
    text_.text = line;
    out(std::move(text_));
}

void CaptureReader::finish(const EventSink &out) { monitor_.finish(last_us_, out); }

std::vector<LineEvent> CaptureReader::read_line(std::string_view line) {
    std::vector<LineEvent> events;
    read_line(line, append_to(&events));
    return events;
}

std::vector<LineEvent> CaptureReader::finish() {
    std::vector<LineEvent> events;
    finish(append_to(&events));
    return events;
}

}  // namespace diagnostics
