// Follows a live line (or a capture of one) in both directions: cuts each
// direction into frames, pairs every request with its answer, and tells the
// time of each frame, the time since the one before, how long the module
// took to answer, and the requests that got no answer within their budget.
#ifndef ENROLINK_DIAGNOSTICS_LINE_MONITOR_H
#define ENROLINK_DIAGNOSTICS_LINE_MONITOR_H

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "diagnostics/frame_decoder.h"
#include "diagnostics/line_events.h"

namespace diagnostics {

class LineMonitor {
  public:
    // Bytes that were read at `time_us` (microseconds since 1970), going
    // from the host to the module or back.
    std::vector<LineEvent> bytes(int64_t time_us, Direction direction,
                                 std::span<const uint8_t> bytes);
    // Time has passed: requests whose budget ran out, frames that stalled.
    std::vector<LineEvent> tick(int64_t now_us);
    // When tick() will next have something to tell, if ever.
    std::optional<int64_t> next_deadline() const;
    // The end of the line: what waits is told as it is.
    std::vector<LineEvent> finish(int64_t now_us);
    // The same events, each handed to `out` as soon as it is made.
    void bytes(int64_t time_us, Direction direction, std::span<const uint8_t> bytes,
               const EventSink &out);
    void tick(int64_t now_us, const EventSink &out);
    void finish(int64_t now_us, const EventSink &out);

  private:
    // One direction of the line.
    struct Side {
        Direction direction;
        FrameFinder finder;
        // Where each read began in the direction's stream, and when: those
        // from first_read on are still needed to time a piece.
        std::vector<std::pair<uint64_t, int64_t>> reads;
        size_t first_read = 0;
        uint64_t fed = 0;   // bytes fed to the finder
        uint64_t told = 0;  // bytes given out in pieces
        int64_t last_byte_us = 0;
    };
    // The request waiting for its answer.
    struct Pending {
        const CommandLayout *command;  // nullptr: an unknown command
        int64_t sent_us;               // its last byte
        bool told_unanswered = false;
        bool answer_started = false;  // bytes came back since
    };

    // The pieces the side's finder has ready, as events.
    void tell(Side *side, const EventSink &out);
    void timed_event(Side *side, PieceView piece);
    // The pending request told as unanswered at `time_us`.
    void unanswered(int64_t time_us, bool stream_ended);
    int64_t time_at(const Side &side, uint64_t offset) const;
    std::optional<int64_t> unanswered_deadline() const;
    std::optional<int64_t> stall_deadline(const Side &side) const;

    Side host_{Direction::kHost, {}, {}, 0, 0, 0, 0};
    Side module_{Direction::kModule, {}, {}, 0, 0, 0, 0};
    std::optional<Pending> pending_;
    std::optional<int64_t> previous_us_;
    // The latest time given: a time before it (a capture whose clock went
    // back) is taken as that time, so that no latency or gap is negative.
    std::optional<int64_t> latest_us_;

    int64_t not_before_latest(int64_t time_us);

    LineEvent event_;  // the one being made, its room kept
};

// A stream without directions or times (a raw byte dump), cut into events.
class ByteStreamDecoder {
  public:
    std::vector<LineEvent> feed(std::span<const uint8_t> bytes);
    std::vector<LineEvent> finish();
    // The same events, each handed to `take` as soon as it is made, so that
    // a large read is not held as events all at once.
    void feed(std::span<const uint8_t> bytes, const EventSink &take);
    void finish(const EventSink &take);

  private:
    void tell(const EventSink &take);

    FrameFinder finder_;
    LineEvent event_;  // the one being made, its room kept
};

}  // namespace diagnostics

#endif
