/*
 * Turns a textual trace into events, one line at a time. Bytes between a start and an end line
 * gather in block_, and close_block() cuts them into pieces; other lines become command, message
 * or plain text events. The latest command line sets the layout given to later pieces and marks
 * later events as nested. finish() must follow the last line, or a block still open is lost.
 */
#include "trace_reader.h"

#include "hex.h"

namespace tools {

namespace {

// "0xef" or "0x0": the byte, or -1.
int byte_item(std::string_view item) {
    // One or two digits after "0x": "0xef" gives 14 * 16 + 15 = 239. Failure is -1 because 0 is a
    // valid byte.
    if (item.size() < 3 || item.size() > 4 || item[0] != '0' || item[1] != 'x') {
        return -1;
    }
    int value = 0;
    for (char c : item.substr(2)) {
        const int digit = hex_digit(c);
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

void TraceReader::add(LineEvent event, std::vector<LineEvent> *out) const {
    event.nested = in_command_;
    out->push_back(std::move(event));
}

void TraceReader::close_block(std::vector<LineEvent> *out) {
    if (!in_block_) {
        return;
    }
    in_block_ = false;
    FrameFinder finder;
    std::vector<Piece> pieces = finder.feed(block_);
    // feed() alone may not yield everything; what finish() still returns is appended after it,
    // keeping the order of the bytes.
    for (Piece &piece : finder.finish()) {
        pieces.push_back(std::move(piece));
    }
    block_.clear();
    for (const Piece &piece : pieces) {
        LineEvent event = piece_event(piece, block_direction_);
        event.command = command_;
        add(std::move(event), out);
    }
}

// Stores the leading tab-terminated bytes and returns the rest: "0x1\t0x2\tabc" stores 1 and 2 and
// returns "abc". A last item without a tab is not stored.
std::string_view TraceReader::take_bytes(std::string_view line) {
    while (!line.empty()) {
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) {
            return line;
        }
        const int byte = byte_item(line.substr(0, tab));
        if (byte < 0) {
            return line;
        }
        block_.push_back(static_cast<uint8_t>(byte));
        line.remove_prefix(tab + 1);
    }
    return line;
}

void TraceReader::read_text(std::string_view line, std::vector<LineEvent> *out) {
    for (const std::string &text : split_library_log(std::string(line))) {
        LineEvent event;
        event.text = text;
        event.message = find_library_message(text, &event.values);
        event.kind = event.message != nullptr ? LineEvent::Kind::kMessage : LineEvent::Kind::kText;
        add(std::move(event), out);
    }
}

std::vector<LineEvent> TraceReader::read_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    std::vector<LineEvent> out;
    if (in_block_) {
        line = take_bytes(line);
        if (line == TraceTexts::kSendEnd || line == TraceTexts::kRecvEnd) {
            close_block(&out);
            return out;
        }
        // Nothing but bytes: the block stays open, so a frame may span several lines. Other text
        // falls through and is reported ahead of the frame it interrupts.
        if (line.empty()) {
            return out;
        }
    }
    const bool send = line == TraceTexts::kSendStart;
    if (send || line == TraceTexts::kRecvStart) {
        close_block(&out);  // an earlier frame whose end line never came
        in_block_ = true;
        block_direction_ = send ? Direction::kHost : Direction::kModule;
        return out;
    }
    if (starts_with(line, TraceTexts::kCommand)) {
        // Must come before command_ changes, so that leftover bytes are still read with the
        // earlier command's layout.
        close_block(&out);
        LineEvent event;
        event.kind = LineEvent::Kind::kCommand;
        event.text = line.substr(sizeof TraceTexts::kCommand - 1);
        event.command = layout_for_function(event.text);
        command_ = event.command;
        // Cleared only while the command's own event is added, which keeps that event at the outer
        // level.
        in_command_ = false;
        add(std::move(event), &out);
        in_command_ = true;
        return out;
    }
    // The library's traces begin with a line end: a blank line says nothing.
    if (!line.empty()) {
        read_text(line, &out);
    }
    return out;
}

std::vector<LineEvent> TraceReader::finish() {
    std::vector<LineEvent> out;
    close_block(&out);
    return out;
}

std::vector<LineEvent> read_trace(std::string_view text) {
    TraceReader reader;
    std::vector<LineEvent> events;
    auto keep = [&events](std::vector<LineEvent> more) {
        for (LineEvent &event : more) {
            events.push_back(std::move(event));
        }
    };
    while (!text.empty()) {
        const size_t end = text.find('\n');
        keep(reader.read_line(text.substr(0, end)));
        // Without a final line end, `end` is npos: the whole rest was read as a line, and emptying
        // `text` ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    keep(reader.finish());
    return events;
}

}  // namespace tools
