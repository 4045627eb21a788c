// Feeds arbitrary input to the tools' readers of customer files and lines:
// the trace reader, the capture reader, the frame decoder and the line
// monitor, with every event turned into its line and its JSON object.
// Input: byte 0 picks the reader (its value modulo 4), the rest is what it
// reads. Besides the sanitizers, three checks: every JSON object parses
// (strictly: valid UTF-8, no raw control characters); a byte stream comes
// out byte for byte in its pieces, none lost or made up; and a trace's text
// lines are shown as they were.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/capture.h"
#include "diagnostics/line_events.h"
#include "diagnostics/line_monitor.h"
#include "diagnostics/trace_reader.h"
#include "support/json_value.h"

namespace {

enum Reader : uint8_t { kTrace, kCapture, kByteStream, kLiveLine };

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// `source` is the line the event came from: a text event shows part of it.
void show_one(const diagnostics::LineEvent &event, std::string_view source) {
    // The room of both lines, kept from event to event as the tool keeps it.
    static std::string line;
    line.clear();
    diagnostics::append_event_text(&line, event);
    line.clear();
    diagnostics::append_event_json(&line, event);
    require(is_json(line));
    if (event.kind == diagnostics::LineEvent::Kind::kText) {
        require(source.find(event.text) != std::string_view::npos);
    }
}

void show(const std::vector<diagnostics::LineEvent> &events, std::string_view source) {
    for (const diagnostics::LineEvent &event : events) {
        show_one(event, source);
    }
}

// Calls `line` with each line of `text`, without its line end.
template <typename Line>
void each_line(std::string_view text, Line line) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        line(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

void read_trace(std::string_view text) {
    diagnostics::TraceReader reader;
    each_line(text, [&](std::string_view line) { show(reader.read_line(line), line); });
    show(reader.finish(), {});
}

void read_capture(std::string_view text) {
    diagnostics::CaptureReader reader;
    each_line(text, [&](std::string_view line) { show(reader.read_line(line), line); });
    show(reader.finish(), {});
}

void read_byte_stream(const uint8_t *data, size_t size) {
    // The cut points between reads come from the stream's own bytes.
    diagnostics::FrameFinder finder;
    std::vector<uint8_t> given_out;
    auto keep = [&](std::vector<diagnostics::Piece> pieces) {
        for (diagnostics::Piece &piece : pieces) {
            require(!piece.bytes.empty());
            given_out.insert(given_out.end(), piece.bytes.begin(), piece.bytes.end());
            show_one(diagnostics::piece_event(std::move(piece), diagnostics::Direction::kUnknown),
                     {});
        }
    };
    for (size_t at = 0; at < size;) {
        const size_t count = std::min<size_t>(1 + data[at] % 64, size - at);
        keep(finder.feed({data + at, count}));
        at += count;
    }
    keep(finder.finish());
    require(given_out == std::vector<uint8_t>(data, data + size));
}

// Records of [direction and time step][count][bytes]: the time step is
// the top seven bits in units of 10 ms, so that budgets run out.
void follow_live_line(const uint8_t *data, size_t size) {
    diagnostics::LineMonitor monitor;
    int64_t now_us = 0;
    for (size_t at = 0; at + 1 < size;) {
        const uint8_t flags = data[at];
        const size_t count = std::min<size_t>(data[at + 1], size - at - 2);
        now_us += int64_t{flags >> 1} * 10000;
        show(monitor.tick(now_us), {});
        if (const std::optional<int64_t> next = monitor.next_deadline()) {
            require(*next >= 0);
        }
        const auto direction =
            (flags & 1) != 0 ? diagnostics::Direction::kModule : diagnostics::Direction::kHost;
        show(monitor.bytes(now_us, direction, {data + at + 2, count}), {});
        at += 2 + count;
    }
    show(monitor.finish(now_us + int64_t{60} * 1000000), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 4) {
    case kTrace:
        read_trace(text);
        break;
    case kCapture:
        read_capture(text);
        break;
    case kByteStream:
        read_byte_stream(data + 1, size - 1);
        break;
    case kLiveLine:
        follow_live_line(data + 1, size - 1);
        break;
    }
    return 0;
}
