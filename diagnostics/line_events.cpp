/*
 * Turns a LineEvent into a line for people or into one JSON object, and makes such events from the
 * pieces a frame finder cuts. Both writers go by the event's kind: a shared part (times, type)
 * comes first, then what that kind holds, with frames left to the frame decoder's own describing
 * functions. Text is added to a string the caller keeps, and small texts are held per thread,
 * because the same code runs for every frame on a busy line. Events can be reused too, provided
 * reset() runs between two uses.
 */
#include "diagnostics/line_events.h"

#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

#include "common/hex.h"
#include "common/json.h"
#include "common/numbers.h"
#include "common/text.h"

namespace diagnostics {

namespace {

using enum LineEvent::Kind;

constexpr char kIndent[] = "  ";
// Most events' line and JSON fit, so that they are written without growing.
constexpr size_t kRoomForALine = 256;
constexpr size_t kRoomForAnEvent = 1024;
// Eight blanks, the width of the direction column, so that a line without a direction of its own
// still lines up with the frames around it.
constexpr char kNoArrow[] = "        ";

// The direction column, as wide as its widest entry and a space.
void append_arrow_column(std::string *out, Direction direction) {
    const std::string_view arrow = direction_arrow(direction);
    if (!arrow.empty()) {
        out->append(arrow);
        // "host>" gets three blanks and "<module" one. The subtraction is unsigned, so an arrow
        // must not be longer than eight characters. An unknown direction writes no column at all,
        // not even blanks.
        out->append(8 - arrow.size(), ' ');
    }
}

// "16:24:00." (local time) or "2026-12-18T16:24:00." (UTC) for a second
// since 1970. The last one asked for of each is kept: a busy line has
// thousands of frames in a second.
const std::string &text_of_second(int64_t second, bool utc) {
    struct Kept {
        int64_t second = 0;
        std::string text;
    };
    // One slot for local time and one for UTC, so that a line needing both does not make them push
    // each other out. The reference returned stays good until the same thread asks for another
    // second of the same sort.
    thread_local Kept kept[2];
    Kept &last = kept[utc ? 1 : 0];
    // A new slot holds second 0 and no text. The test for empty text keeps a question about second
    // 0 from being answered with nothing.
    if (last.text.empty() || second != last.second) {
        const time_t seconds = static_cast<time_t>(second);
        tm time{};
        char text[48];
        if (utc) {
            gmtime_r(&seconds, &time);
            std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.", time.tm_year + 1900,
                          time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
        } else {
            localtime_r(&seconds, &time);
            std::snprintf(text, sizeof text, "%02d:%02d:%02d.", time.tm_hour, time.tm_min,
                          time.tm_sec);
        }
        last.text = text;
        last.second = second;
    }
    return last.text;
}

// iso_time() into `text`; its length.
size_t write_iso_time(int64_t time_us, char (&text)[48]) {
    // Division and remainder both round towards zero, so -1 us is second 0 and micro -1, which the
    // branch below writes as "00.-00001Z". A whole second before 1970, such as -1000000 us, has
    // micro 0 and takes the quick way.
    const int64_t micro = time_us % 1000000;
    const std::string &second = text_of_second(time_us / 1000000, true);
    if (micro < 0) {
        // Before 1970: from no clock, but written as printf writes it.
        return static_cast<size_t>(std::snprintf(text, sizeof text, "%s%06lldZ", second.c_str(),
                                                 static_cast<long long>(micro)));
    }
    second.copy(text, second.size());
    // The six digits end just before this point and the Z goes on it. "2026-12-18T16:24:00." has
    // 20 characters, so the whole is 27 long. No terminating zero is written here: callers must
    // use the length returned.
    char *const end = text + second.size() + 6;
    common::write_digits(end, static_cast<uint64_t>(micro), 6);
    *end = 'Z';
    return second.size() + 7;
}

// "+1.234567": as "%+.6f" writes us / 1e6, done with integers, which give
// the same digits for every time a capture can hold (below 2^53 us).
void append_seconds(std::string *out, int64_t us) {
    constexpr int64_t kExact = int64_t{1} << 53;
    // Besides keeping the digits equal to printf's, this sends the lowest int64_t away from the
    // negation below, which would overflow for it.
    if (us <= -kExact || us >= kExact) {
        char text[40];
        const int written =
            std::snprintf(text, sizeof text, "%+.6f", static_cast<double>(us) / 1e6);
        out->append(text, static_cast<size_t>(written));
        return;
    }
    const uint64_t magnitude = static_cast<uint64_t>(us < 0 ? -us : us);
    char text[32];
    char *const end = text + sizeof text;
    // The number is written backwards from the end of the room, so its start is known only
    // afterwards and the sign goes in front of it. For 1234567 that gives "1.234567", then
    // "+1.234567"; zero gets a plus as well.
    char *at = common::write_fixed_point(end, magnitude, 6);
    *--at = us < 0 ? '-' : '+';
    out->append(at, static_cast<size_t>(end - at));
}

// "12.3 ms": as "%.1f ms" writes us / 1e3. Done with integers where they
// round as printf does: away from a tie, for any latency below 10^15 us;
// a tie (a 5 in the hundredths) and anything negative go to printf.
void append_milliseconds(std::string *out, int64_t us) {
    constexpr int64_t kExact = int64_t{1000000000000000};
    const int64_t hundredths = us % 100;
    // 12350 us is a tie: 12.35 has no exact double, so whether it becomes 12.3 or 12.4 depends on
    // the nearest one, and printf must decide.
    if (us < 0 || us >= kExact || hundredths == 50) {
        char text[48];
        const int written =
            std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1e3);
        out->append(text, static_cast<size_t>(written));
        return;
    }
    // 12345 us leaves 45 hundredths and gives 123 tenths, "12.3 ms"; 12351 leaves 51 and gives
    // 124, "12.4 ms".
    const uint64_t tenths = static_cast<uint64_t>(us / 100 + (hundredths > 50 ? 1 : 0));
    char text[32];
    char *const end = text + sizeof text;
    // The unit sits at the very end of the room and the number is written backwards from it, so
    // that one append takes both.
    char *const unit = end - 3;
    unit[0] = ' ';
    unit[1] = 'm';
    unit[2] = 's';
    const char *at = common::write_fixed_point(unit, tenths, 1);
    out->append(at, static_cast<size_t>(end - at));
}

void append_unanswered(std::string *out, const LineEvent &event) {
    out->append("no answer to ");
    out->append(event.command != nullptr ? event.command->word : "a request");
    // When the stream stopped first, the budget had not run out, so the line does not name it.
    if (event.stream_ended) {
        out->append(" before the end");
        return;
    }
    out->append(" within ");
    common::append_decimal(out, event.command != nullptr ? event.command->budget_ms : 0);
    out->append(" ms");
}

// The part of a line that timed and untimed events share. Each kind returns from its own case
// except kText, which leaves the switch for the escaping at the end.
void append_body(std::string *out, const LineEvent &event) {
    switch (event.kind) {
    case kCommand:
        if (event.command != nullptr) {
            out->append(event.command->word).append(" (").append(event.text).append(1, ')');
        } else {
            common::append_escaped(out, event.text);
            out->append(" (not a command of the library)");
        }
        return;
    case kFrame:
        append_arrow_column(out, event.frame.direction);
        // For a frame, event.command is the request it would answer, not the frame's own command;
        // the description compares the two.
        append_frame_description(out, event.frame, event.command);
        return;
    case kSkipped:
        // Skipped bytes borrow the event's frame for their direction and bytes; its other fields
        // mean nothing here.
        append_arrow_column(out, event.frame.direction);
        append_skipped(out, event.frame.bytes);
        return;
    case kUnanswered:
        out->append(kNoArrow);
        append_unanswered(out, event);
        return;
    case kMessage:
        out->append("library ");
        common::append_escaped(out, event.text);
        // A kMessage event must have its message set: it is read here and in the JSON without a
        // test, and reset() leaves it null.
        out->append(": ").append(event.message->meaning);
        return;
    case kText:
        break;
    }
    // As it was, but unable to act on a terminal.
    common::append_escaped(out, event.text);
}

void append_timing_note(std::string *out, const LineEvent &event) {
    // Only an event matched to a request has a latency, so other events end without a note.
    if (!event.latency_us) {
        return;
    }
    out->append("; answered in ");
    append_milliseconds(out, *event.latency_us);
    if (event.late && event.command != nullptr) {
        out->append(", after the ");
        common::append_decimal(out, event.command->budget_ms);
        out->append(" ms budget");
    }
}

void add_milliseconds(const char *key, const std::optional<int64_t> &us,
                      common::JsonObject *object) {
    if (us) {
        // The value is in microseconds and the key in milliseconds: 12345 stands for 12.345. A
        // missing value is written as null, so timed objects have the same timing keys whether or
        // not it is known.
        object->thousandths(key, *us);
    } else {
        object->null(key);
    }
}

void add_timing_json(const LineEvent &event, common::JsonObject *object) {
    if (!event.timed) {
        return;
    }
    char time[48];
    // The call fills the array and gives its length before the view is read. The length is needed
    // because the array may have no terminating zero.
    object->text("time", std::string_view(time, write_iso_time(event.time_us, time)))
        .number("time_us", event.time_us);
    add_milliseconds("since_previous_ms", event.since_previous_us, object);
    add_milliseconds("latency_ms", event.latency_us, object);
    object->boolean("late", event.late);
}

void add_command_json(const char *key, const CommandLayout *command, common::JsonObject *object) {
    if (command != nullptr) {
        object->text(key, command->word);
    } else {
        object->null(key);
    }
}

// The names in JSON: a switch each, so that -Wswitch names a kind left out.
const char *type_name(LineEvent::Kind kind) {
    switch (kind) {
    case kCommand:
        return "command";
    case kFrame:
        return "frame";
    case kSkipped:
        return "skipped";
    case kUnanswered:
        return "unanswered";
    case kMessage:
        return "message";
    case kText:
        return "text";
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}

const char *role_name(common::MessageRole role) {
    switch (role) {
    case common::MessageRole::kCause:
        return "cause";
    case common::MessageRole::kNote:
        return "note";
    case common::MessageRole::kEcho:
        return "echo";
    }
    return "";
}

// ["a","b"]: a message's values, in room kept from message to message.
std::string_view values_json(const std::vector<std::string> &values) {
    // The view returned points into this string, so it must be used before the same thread asks
    // for the next message's values.
    thread_local std::string json;
    json.assign(1, '[');
    for (const std::string &value : values) {
        // Length 1 means that only the bracket is there, so no comma is due yet. Even an empty
        // value adds its two quotes, so the test also holds after one. No values at all give "[]".
        if (json.size() != 1) {
            json += ',';
        }
        common::append_json_string(&json, value);
    }
    json += ']';
    return json;
}

// The frame's line for people, in room kept from frame to frame: it is only
// copied into the JSON.
std::string_view summary_of(const LineEvent &event) {
    // As with the values, the view lasts until the next call on this thread.
    thread_local std::string summary;
    summary.clear();
    append_frame_description(&summary, event.frame, event.command);
    return summary;
}

}  // namespace

namespace {

// clock_time(), added to the end of `out`.
void append_clock_time(std::string *out, int64_t time_us) {
    const std::string &clock = text_of_second(time_us / 1000000, false);
    const int64_t micro = time_us % 1000000;
    if (micro < 0) {
        // Before 1970: from no clock, but written as printf writes it.
        char text[40];
        const int written = std::snprintf(text, sizeof text, "%s%06lld", clock.c_str(),
                                          static_cast<long long>(micro));
        out->append(text, static_cast<size_t>(written));
        return;
    }
    char text[15];
    // "16:24:00." is nine characters and the six digits fill the other six of the fifteen. The
    // array is appended whole, so a change to the format of the local second must change both
    // numbers.
    clock.copy(text, 9);
    common::write_digits(text + sizeof text, static_cast<uint64_t>(micro), 6);
    out->append(text, sizeof text);
}

}  // namespace

// 16:24:00.123456, local time. The clock of a second is worked out once: a
// busy line has thousands of frames in each.
std::string clock_time(int64_t time_us) {
    std::string text;
    append_clock_time(&text, time_us);
    return text;
}

// 2026-12-18T16:24:00.123456Z
std::string iso_time(int64_t time_us) {
    char text[48];
    return std::string(text, write_iso_time(time_us, text));
}

void append_event_text(std::string *line, const LineEvent &event) {
    if (event.timed) {
        append_clock_time(line, event.time_us);
        *line += ' ';
        // The first event has no previous one and shows "+0.000000", which keeps the columns in
        // place.
        append_seconds(line, event.since_previous_us.value_or(0));
        *line += ' ';
        append_body(line, event);
        append_timing_note(line, event);
        return;
    }
    // Indents what belongs to a traced command under the line that begins it. Other text stays at
    // the margin, and timed lines returned above without looking at nested.
    if (event.nested && event.kind != kCommand && event.kind != kText) {
        *line += kIndent;
    }
    append_body(line, event);
}

std::string event_text(const LineEvent &event) {
    std::string line;
    line.reserve(kRoomForALine);
    append_event_text(&line, event);
    return line;
}

void append_event_json(std::string *line, const LineEvent &event) {
    // The text already in the line moves into the object, which writes behind it, and str() hands
    // both back at the end. Until then the line is empty or unspecified, so a return in between
    // would lose what it held.
    common::JsonObject object(std::move(*line));
    object.text("type", type_name(event.kind));
    add_timing_json(event, &object);
    switch (event.kind) {
    case kCommand:
        add_command_json("command", event.command, &object);
        // The name as traced is kept even where the command is null because no row matches it.
        object.text("function", event.text);
        break;
    case kFrame:
        add_frame_json(event.frame, &object);
        add_command_json("pending", event.command, &object);
        object.text("summary", summary_of(event));
        break;
    case kSkipped:
        // An unknown direction is null here, not the empty name that direction_name() gives for
        // it.
        if (event.frame.direction == Direction::kUnknown) {
            object.null("direction");
        } else {
            object.text("direction", direction_name(event.frame.direction));
        }
        object.number("count", static_cast<long long>(event.frame.bytes.size()))
            .hex("bytes", event.frame.bytes);
        break;
    case kUnanswered:
        add_command_json("command", event.command, &object);
        object.number("budget_ms", event.command != nullptr ? event.command->budget_ms : 0)
            .boolean("stream_ended", event.stream_ended);
        break;
    case kMessage:
        // The values are already a JSON array and go in raw; written as text they would become one
        // quoted string.
        object.text("text", event.text)
            .text("kind", common::kind_name(event.message->kind))
            .text("role", role_name(event.message->role))
            .number("stage", event.message->stage)
            .raw("values", values_json(event.values))
            .text("meaning", event.message->meaning)
            .text("advice", event.message->advice);
        break;
    case kText:
        object.text("text", event.text);
        break;
    }
    *line = std::move(object).str();
}

std::string event_json(const LineEvent &event) {
    std::string line;
    line.reserve(kRoomForAnEvent);
    append_event_json(&line, event);
    return line;
}

// Each field is set by itself because assigning a new LineEvent would throw away the room of its
// vectors and strings. A field added to LineEvent or DecodedFrame must be added here as well, or
// its value carries over into the next event.
void LineEvent::reset() {
    kind = Kind::kText;
    frame.piece = Piece::Kind::kFrame;
    frame.direction = Direction::kUnknown;
    frame.bytes.clear();
    frame.has_header = false;
    frame.msg_id = 0;
    frame.size = 0;
    frame.check_byte = 0;
    frame.expected_check = 0;
    frame.kind = DecodedFrame::Kind::kUnknown;
    frame.command = nullptr;
    frame.command_id = -1;
    frame.fields.clear();
    command = nullptr;
    text.clear();
    message = nullptr;
    values.clear();
    nested = false;
    timed = false;
    time_us = 0;
    since_previous_us.reset();
    latency_us.reset();
    late = false;
    stream_ended = false;
}

void piece_event_into(PieceView piece, Direction direction, LineEvent *event) {
    // This empties event->frame.bytes, so the piece must not be a view of that same event's bytes.
    event->reset();
    event->kind = piece.kind == Piece::Kind::kSkipped ? kSkipped : kFrame;
    decode_into(piece, direction, &event->frame);
}

LineEvent piece_event(const Piece &piece, Direction direction) {
    // Copies the piece, since the overload that takes it over empties its bytes.
    return piece_event(Piece(piece), direction);
}

LineEvent piece_event(Piece &&piece, Direction direction) {
    LineEvent event;
    event.kind = piece.kind == Piece::Kind::kSkipped ? kSkipped : kFrame;
    event.frame = decode_frame(std::move(piece), direction);
    return event;
}

EventSink append_to(std::vector<LineEvent> *events) {
    // The sink holds only the pointer, so the vector must outlive it. It takes each event's room
    // along, so a reader using this sink builds that room anew each time.
    return [events](LineEvent &&event) { events->push_back(std::move(event)); };
}

}  // namespace diagnostics
