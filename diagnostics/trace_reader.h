// Reads what a host printed on standard error with the library's log at
// level 4: the command traces, the frames sent and received (one "0x%x\t"
// item per byte between the start and end lines), the library's failure
// messages, and whatever else the program printed, line by line.
#ifndef ENROLINK_DIAGNOSTICS_TRACE_READER_H
#define ENROLINK_DIAGNOSTICS_TRACE_READER_H

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/frame_decoder.h"
#include "diagnostics/line_events.h"

namespace diagnostics {

class TraceReader {
  public:
    // The events of the next line (without its line end; a "\r" before it
    // is dropped). A frame is given out as soon as its last byte comes,
    // what is left of a block once its end line comes.
    std::vector<LineEvent> read_line(std::string_view line);
    // The end of the trace: a frame whose end line never came.
    std::vector<LineEvent> finish();
    // The same events, each handed on as soon as it is made, so that a
    // long line of many messages is not held as events all at once.
    void read_line(std::string_view line, const EventSink &out);
    void finish(const EventSink &out);

  private:
    void close_block(const EventSink &out);
    // The pieces the finder has ready, as events.
    void tell(const EventSink &out);
    void read_text(std::string_view line, const EventSink &out);
    // Hands event_ on.
    void add(const EventSink &out);

    const CommandLayout *command_ = nullptr;
    bool in_command_ = false;
    bool in_block_ = false;
    Direction block_direction_ = Direction::kUnknown;
    // The open block's bytes go through it as each line comes, so that a
    // block that never ends is read in flat memory.
    FrameFinder finder_;
    Bytes line_bytes_;
    LineEvent event_;  // the one being made, its room kept
};

// A whole trace at once.
std::vector<LineEvent> read_trace(std::string_view text);

}  // namespace diagnostics

#endif
