// What the decoders find on a line or in a trace, one event per line of
// their output, and that line for people or as one JSON object.
#ifndef ENROLINK_DIAGNOSTICS_LINE_EVENTS_H
#define ENROLINK_DIAGNOSTICS_LINE_EVENTS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/library_messages.h"
#include "diagnostics/frame_decoder.h"

namespace diagnostics {

struct LineEvent {
    enum class Kind {
        kCommand,     // a command begins (a trace's "cmd = ..." line)
        kFrame,       // a frame, whole or not
        kSkipped,     // bytes that belong to no frame
        kUnanswered,  // a request that got no answer within its budget
        kMessage,     // one of the library's messages
        kText,        // anything else, shown as it is
    };
    Kind kind = Kind::kText;
    // kFrame, kSkipped: the bytes, decoded (skipped ones are only bytes).
    DecodedFrame frame;
    // kCommand, kUnanswered: that command; kFrame: the request it would
    // answer. nullptr when unknown.
    const CommandLayout *command = nullptr;
    // kCommand: the function as traced; kMessage, kText: the line.
    std::string text;
    const common::LibraryMessage *message = nullptr;  // kMessage
    std::vector<std::string> values;                  // kMessage: what its conversions stand for
    bool nested = false;                              // inside a traced command

    // Streams with times (a live line or a capture).
    bool timed = false;
    int64_t time_us = 0;  // microseconds since 1970 (UTC): the first byte
    std::optional<int64_t> since_previous_us;
    std::optional<int64_t> latency_us;  // an answer: since the request's last byte
    bool late = false;                  // an answer after its command's budget
    bool stream_ended = false;          // kUnanswered: the stream ended first

    // Back to the values of a new event, its room (bytes, fields, text)
    // kept: the readers reuse one event for all they find.
    void reset();
};

// 16:24:00.123456: a time (microseconds since 1970) as the lines for people
// show it, in local time.
std::string clock_time(int64_t time_us);
// One line for people, without its line end.
std::string event_text(const LineEvent &event);
// 2026-12-18T16:24:00.123456Z: the same moment as JSON tells it, in UTC.
std::string iso_time(int64_t time_us);
// One JSON object (see "Reading a trace" in docs/traces.md), without line end.
std::string event_json(const LineEvent &event);
// The line or the object added to the end of `line`, whose room is reused:
// the decoders write many thousands a second.
void append_event_text(std::string *line, const LineEvent &event);
void append_event_json(std::string *line, const LineEvent &event);

// A frame or skipped bytes as an event.
LineEvent piece_event(const Piece &piece, Direction direction);
LineEvent piece_event(Piece &&piece, Direction direction);
// The same into `event`, reset first, its room reused.
void piece_event_into(PieceView piece, Direction direction, LineEvent *event);

// Where a reader hands each event as soon as it is made, so that a large
// read is not held as events all at once. The sink may take the event over;
// what it leaves, the reader reuses for the next one.
using EventSink = std::function<void(LineEvent &&)>;
// A sink that adds each event to the end of `events`.
EventSink append_to(std::vector<LineEvent> *events);

}  // namespace diagnostics

#endif
