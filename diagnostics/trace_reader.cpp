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

void TraceReader::add(LineEvent event, const EventSink &out) const {
    event.nested = in_command_;
    out(std::move(event));
}

void TraceReader::tell(std::vector<Piece> pieces, const EventSink &out) const {
    for (Piece &piece : pieces) {
        LineEvent event = piece_event(std::move(piece), block_direction_);
        event.command = command_;
        add(std::move(event), out);
    }
}

void TraceReader::close_block(const EventSink &out) {
    if (!in_block_) {
        return;
    }
    in_block_ = false;
    tell(finder_.finish(), out);
}

void TraceReader::read_text(std::string_view line, const EventSink &out) {
    for (const std::string &text : common::split_library_log(std::string(line))) {
        LineEvent event;
        event.text = text;
        event.message = common::find_library_message(text, &event.values);
        event.kind = event.message != nullptr ? LineEvent::Kind::kMessage : LineEvent::Kind::kText;
        add(std::move(event), out);
    }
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
        line.remove_prefix(common::read_trace_bytes(line, &line_bytes_));
        if (!line_bytes_.empty()) {
            tell(finder_.feed(line_bytes_), out);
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
        close_block(out);
        LineEvent event;
        event.kind = LineEvent::Kind::kCommand;
        event.text = line.substr(kCommandLead.size());
        event.command = layout_for_function(event.text);
        command_ = event.command;
        in_command_ = false;
        add(std::move(event), out);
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
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    reader.finish(keep);
    return events;
}

}  // namespace diagnostics
