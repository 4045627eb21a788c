#include "diagnostics/line_events.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "common/hex.h"
#include "common/json.h"
#include "common/text.h"

namespace diagnostics {

namespace {

using enum LineEvent::Kind;

constexpr char kIndent[] = "  ";
// Most events' JSON fits, so that it is written without growing.
constexpr size_t kRoomForAnEvent = 1024;
constexpr char kNoArrow[] = "        ";

// The direction column, as wide as its widest entry and a space.
std::string arrow_column(Direction direction) {
    std::string arrow = direction_arrow(direction);
    return arrow.empty() ? arrow : arrow.append(8 - arrow.size(), ' ');
}

std::string seconds(int64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.6f", static_cast<double>(us) / 1e6);
    return text;
}

std::string milliseconds(int64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1e3);
    return text;
}

std::string unanswered_text(const LineEvent &event) {
    const std::string name = event.command != nullptr ? event.command->word : "a request";
    if (event.stream_ended) {
        return "no answer to " + name + " before the end";
    }
    return "no answer to " + name + " within " +
           std::to_string(event.command != nullptr ? event.command->budget_ms : 0) + " ms";
}

std::string body(const LineEvent &event) {
    switch (event.kind) {
    case kCommand:
        return event.command != nullptr
                   ? std::string(event.command->word) + " (" + event.text + ")"
                   : common::escaped(event.text) + " (not a command of the library)";
    case kFrame:
        return arrow_column(event.frame.direction) + describe_frame(event.frame, event.command);
    case kSkipped:
        return arrow_column(event.frame.direction) + describe_skipped(event.frame.bytes);
    case kUnanswered:
        return std::string(kNoArrow) + unanswered_text(event);
    case kMessage:
        return "library " + common::escaped(event.text) + ": " + event.message->meaning;
    case kText:
        break;
    }
    // As it was, but unable to act on a terminal.
    return common::escaped(event.text);
}

std::string timing_note(const LineEvent &event) {
    if (!event.latency_us) {
        return "";
    }
    std::string note = "; answered in " + milliseconds(*event.latency_us);
    if (event.late && event.command != nullptr) {
        note += ", after the " + std::to_string(event.command->budget_ms) + " ms budget";
    }
    return note;
}

void add_milliseconds(const char *key, const std::optional<int64_t> &us,
                      common::JsonObject *object) {
    if (us) {
        object->decimal(key, static_cast<double>(*us) / 1e3, 3);
    } else {
        object->null(key);
    }
}

void add_timing_json(const LineEvent &event, common::JsonObject *object) {
    if (!event.timed) {
        return;
    }
    object->text("time", iso_time(event.time_us)).number("time_us", event.time_us);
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

}  // namespace

// 16:24:00.123456, local time.
std::string clock_time(int64_t time_us) {
    const time_t seconds = static_cast<time_t>(time_us / 1000000);
    tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06lld", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<long long>(time_us % 1000000));
    return text;
}

// 2026-12-18T16:24:00.123456Z
std::string iso_time(int64_t time_us) {
    const time_t seconds = static_cast<time_t>(time_us / 1000000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(time_us % 1000000));
    return text;
}

std::string event_text(const LineEvent &event) {
    if (event.timed) {
        const std::string since = seconds(event.since_previous_us.value_or(0));
        return clock_time(event.time_us) + " " + since + " " + body(event) + timing_note(event);
    }
    const bool indented = event.nested && event.kind != kCommand && event.kind != kText;
    return (indented ? kIndent : "") + body(event);
}

std::string event_json(const LineEvent &event) {
    common::JsonObject object(kRoomForAnEvent);
    object.text("type", type_name(event.kind));
    add_timing_json(event, &object);
    switch (event.kind) {
    case kCommand:
        add_command_json("command", event.command, &object);
        object.text("function", event.text);
        break;
    case kFrame:
        add_frame_json(event.frame, &object);
        add_command_json("pending", event.command, &object);
        object.text("summary", describe_frame(event.frame, event.command));
        break;
    case kSkipped:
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
        object.text("text", event.text)
            .text("kind", common::kind_name(event.message->kind))
            .text("role", role_name(event.message->role))
            .number("stage", event.message->stage)
            .raw("values", common::json_strings(event.values))
            .text("meaning", event.message->meaning)
            .text("advice", event.message->advice);
        break;
    case kText:
        object.text("text", event.text);
        break;
    }
    return std::move(object).str();
}

LineEvent piece_event(const Piece &piece, Direction direction) {
    return piece_event(Piece(piece), direction);
}

LineEvent piece_event(Piece &&piece, Direction direction) {
    LineEvent event;
    event.kind = piece.kind == Piece::Kind::kSkipped ? kSkipped : kFrame;
    event.frame = decode_frame(std::move(piece), direction);
    return event;
}

}  // namespace diagnostics
