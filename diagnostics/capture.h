// The capture file of `enrolink sniff --raw`, read back by `enrolink decode
// --raw`. Text, one record per line, so that it survives mail and editors:
//
//   # enrolink capture v1
//   1766075040.123456 > ef aa 11 00 00 11
//   1766075040.124702 < ef aa 00 00 03 11 00 00 12
//
// The first line names the format. Each record is the time the bytes were
// read (seconds since 1970, UTC, with microseconds), the direction (">" from
// the host to the module, "<" from the module to the host) and the bytes in
// hex, as they were read in one go. Lines starting with "#" are comments.
#ifndef ENROLINK_DIAGNOSTICS_CAPTURE_H
#define ENROLINK_DIAGNOSTICS_CAPTURE_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/frame_decoder.h"
#include "diagnostics/line_events.h"
#include "diagnostics/line_monitor.h"

namespace diagnostics {

constexpr char kCaptureHeader[] = "# enrolink capture v1";

struct CaptureRecord {
    int64_t time_us = 0;
    Direction direction = Direction::kUnknown;
    Bytes bytes;
};

// The record's line, with its line end.
std::string capture_line(const CaptureRecord &record);

// Whether a file that starts with `first_line` is a capture.
bool is_capture(std::string_view first_line);

// The record of one line; nullopt when the line is no record (a comment
// included).
std::optional<CaptureRecord> parse_capture_line(std::string_view line);
// The same into `record`, whose bytes are reused; false when the line is no
// record, with `record` in an unspecified state.
bool parse_capture_line(std::string_view line, CaptureRecord *record);

// Reads a capture line by line (after its first line) through a line
// monitor, as the sniffer saw the line; a line that is no record is shown
// as it is.
class CaptureReader {
  public:
    std::vector<LineEvent> read_line(std::string_view line);
    std::vector<LineEvent> finish();
    // The same events, each handed to `out` as soon as it is made.
    void read_line(std::string_view line, const EventSink &out);
    void finish(const EventSink &out);

  private:
    LineMonitor monitor_;
    LineEvent text_;  // a line that is no record, its room kept
    int64_t last_us_ = 0;
    // The line's, its bytes' room kept from line to line (and larger than
    // the line's bytes).
    CaptureRecord record_;
};

}  // namespace diagnostics

#endif
