/*
 * Turns a printed trace into events, one line at a time, with the state between lines held in the
 * reader. Bytes inside a send or receive block go to the finder, and the pieces it has ready come
 * out at once; other lines become command, message or text events. Each event is built in the one
 * shared event_ and leaves through add(), so a block must be closed before event_ is filled for
 * something else. finish() has to follow the last line, or the rest of an open block is not told.
 */
#include "diagnostics/trace_reader.h"

#include <utility>

namespace diagnostics {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// "cmd = ", the command trace without its value.
constexpr std::string_view kCommandLead(common::TraceLines::kCommand,
                                        sizeof common::TraceLines::kCommand - 3);

}  // namespace

void TraceReader::add(const EventSink &out) {
    event_.nested = in_command_;
    out(std::move(event_));
}

void TraceReader::tell(const EventSink &out) {
    PieceView piece;
    while (finder_.next(&piece)) {
        piece_event_into(piece, block_direction_, &event_);
        event_.command = command_;
        add(out);
    }
}

// Does nothing when no block is open, so callers need not check first.
void TraceReader::close_block(const EventSink &out) {
    if (!in_block_) {
        return;
    }
    in_block_ = false;
    finder_.end();
    tell(out);
}

void TraceReader::read_text(std::string_view line, const EventSink &out) {
    common::each_library_message(line, [&](std::string_view text) {
        event_.reset();
        event_.text = text;
        event_.message = common::find_library_message(event_.text, &event_.values);
        event_.kind =
            event_.message != nullptr ? LineEvent::Kind::kMessage : LineEvent::Kind::kText;
        add(out);
    });
}

std::vector<LineEvent> TraceReader::read_line(std::string_view line) {
    std::vector<LineEvent> events;
    read_line(line, append_to(&events));
    return events;
}

void TraceReader::read_line(std::string_view line, const EventSink &out) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (in_block_) {
        line_bytes_.clear();
        // What follows the bytes is still examined: an end line may share their line, and other
        // text is told while the block stays open.
        line.remove_prefix(common::read_trace_bytes(line, &line_bytes_));
        if (!line_bytes_.empty()) {
            finder_.add(line_bytes_);
            tell(out);
        }
        if (line == common::TraceLines::kSendEnd || line == common::TraceLines::kRecvEnd) {
            close_block(out);
            return;
        }
        if (line.empty()) {
            return;
        }
    }
    const bool send = line == common::TraceLines::kSendStart;
    if (send || line == common::TraceLines::kRecvStart) {
        close_block(out);  // an earlier frame whose end line never came
        in_block_ = true;
        block_direction_ = send ? Direction::kHost : Direction::kModule;
        return;
    }
    if (starts_with(line, kCommandLead)) {
        // Must come before command_ changes, so that leftover pieces carry the earlier command.
        close_block(out);
        event_.reset();
        event_.kind = LineEvent::Kind::kCommand;
        event_.text = line.substr(kCommandLead.size());
        event_.command = layout_for_function(event_.text);
        command_ = event_.command;
        // Cleared for this one event, so that a command is not nested in the one before it.
        in_command_ = false;
        add(out);
        in_command_ = true;
        return;
    }
    // The library's traces begin with a line end: a blank line says nothing.
    if (!line.empty()) {
        read_text(line, out);
    }
}

std::vector<LineEvent> TraceReader::finish() {
    std::vector<LineEvent> events;
    finish(append_to(&events));
    return events;
}

void TraceReader::finish(const EventSink &out) { close_block(out); }

std::vector<LineEvent> read_trace(std::string_view text) {
    TraceReader reader;
    std::vector<LineEvent> events;
    const EventSink keep = append_to(&events);
    while (!text.empty()) {
        const size_t end = text.find('\n');
        reader.read_line(text.substr(0, end), keep);
        // Without a last line end, npos + 1 would wrap to 0 and the loop would never finish.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    reader.finish(keep);
    return events;
}

}  // namespace diagnostics
