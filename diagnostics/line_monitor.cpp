#include "diagnostics/line_monitor.h"

#include <algorithm>
#include <utility>

namespace diagnostics {

namespace {

// A request of an unknown command, or a partial frame while nothing is
// asked: how long the line may stay quiet before what waits is told.
constexpr int64_t kQuietUs = int64_t{1000} * 1000;

int64_t budget_us(const CommandLayout *command) {
    return command != nullptr ? int64_t{command->budget_ms} * 1000 : kQuietUs;
}

std::vector<LineEvent> untimed_events(std::vector<Piece> pieces) {
    std::vector<LineEvent> events;
    events.reserve(pieces.size());
    for (Piece &piece : pieces) {
        events.push_back(piece_event(std::move(piece), Direction::kUnknown));
    }
    return events;
}

}  // namespace

int64_t LineMonitor::time_at(const Side &side, uint64_t offset) const {
    int64_t time = side.last_byte_us;
    for (const auto &[start, read_us] : side.reads) {
        if (start > offset) {
            break;
        }
        time = read_us;
    }
    return time;
}

LineEvent LineMonitor::timed_event(Side *side, Piece &&piece) {
    const uint64_t first = side->told;
    side->told += piece.bytes.size();
    LineEvent event = piece_event(std::move(piece), side->direction);
    event.timed = true;
    event.time_us = time_at(*side, first);
    if (previous_us_) {
        event.since_previous_us = event.time_us - *previous_us_;
    }
    previous_us_ = event.time_us;
    return event;
}

void LineMonitor::tell(Side *side, std::vector<Piece> pieces, std::vector<LineEvent> *out) {
    out->reserve(out->size() + pieces.size());
    for (Piece &piece : pieces) {
        const int64_t last_us = time_at(*side, side->told + piece.bytes.size() - 1);
        const Piece::Kind kind = piece.kind;
        LineEvent event = timed_event(side, std::move(piece));
        const bool is_frame = kind != Piece::Kind::kSkipped;
        if (side->direction == Direction::kHost && is_frame) {
            if (kind == Piece::Kind::kFrame) {
                pending_ = Pending{layout_for_id(event.frame.msg_id), last_us};
            }
        } else if (side->direction == Direction::kModule && is_frame && pending_) {
            event.command = pending_->command;
            event.latency_us = event.time_us - pending_->sent_us;
            event.late =
                pending_->command != nullptr && *event.latency_us > budget_us(pending_->command);
            pending_.reset();
        }
        out->push_back(std::move(event));
    }
    // Reads wholly given out are no longer needed to time a piece.
    while (side->reads.size() > 1 && side->reads[1].first <= side->told) {
        side->reads.pop_front();
    }
}

int64_t LineMonitor::not_before_latest(int64_t time_us) {
    if (latest_us_ && time_us < *latest_us_) {
        return *latest_us_;
    }
    latest_us_ = time_us;
    return time_us;
}

std::vector<LineEvent> LineMonitor::bytes(int64_t time_us, Direction direction,
                                          std::span<const uint8_t> bytes) {
    time_us = not_before_latest(time_us);
    std::vector<LineEvent> out = tick(time_us);
    if (bytes.empty()) {
        return out;
    }
    Side *side = direction == Direction::kHost ? &host_ : &module_;
    if (side == &host_ && module_.finder.waiting()) {
        // A new request: the library has given up on any answer cut short.
        tell(&module_, module_.finder.finish(), &out);
    }
    if (side == &module_ && pending_) {
        pending_->answer_started = true;
    }
    side->reads.emplace_back(side->fed, time_us);
    side->fed += bytes.size();
    side->last_byte_us = time_us;
    tell(side, side->finder.feed(bytes), &out);
    return out;
}

std::optional<int64_t> LineMonitor::unanswered_deadline() const {
    if (!pending_ || pending_->command == nullptr || pending_->told_unanswered ||
        pending_->answer_started) {
        return std::nullopt;
    }
    return pending_->sent_us + budget_us(pending_->command);
}

std::optional<int64_t> LineMonitor::stall_deadline(const Side &side) const {
    if (!side.finder.waiting()) {
        return std::nullopt;
    }
    const CommandLayout *waiting_for = pending_ ? pending_->command : nullptr;
    return side.last_byte_us + (&side == &module_ ? budget_us(waiting_for) : kQuietUs);
}

std::optional<int64_t> LineMonitor::next_deadline() const {
    std::optional<int64_t> next;
    for (const std::optional<int64_t> &deadline :
         {unanswered_deadline(), stall_deadline(host_), stall_deadline(module_)}) {
        if (deadline && (!next || *deadline < *next)) {
            next = deadline;
        }
    }
    return next;
}

LineEvent LineMonitor::unanswered(int64_t time_us, bool stream_ended) const {
    LineEvent event;
    event.kind = LineEvent::Kind::kUnanswered;
    event.command = pending_->command;
    event.timed = true;
    event.time_us = time_us;
    event.stream_ended = stream_ended;
    if (previous_us_) {
        event.since_previous_us = time_us - *previous_us_;
    }
    return event;
}

std::vector<LineEvent> LineMonitor::tick(int64_t now_us) {
    now_us = not_before_latest(now_us);
    std::vector<LineEvent> out;
    if (const std::optional<int64_t> deadline = unanswered_deadline();
        deadline && now_us >= *deadline) {
        out.push_back(unanswered(*deadline, false));
        pending_->told_unanswered = true;
    }
    for (Side *side : {&host_, &module_}) {
        if (const std::optional<int64_t> stalled = stall_deadline(*side);
            stalled && now_us >= *stalled) {
            tell(side, side->finder.finish(), &out);
        }
    }
    return out;
}

std::vector<LineEvent> LineMonitor::finish(int64_t now_us) {
    std::vector<LineEvent> out = tick(now_us);
    tell(&host_, host_.finder.finish(), &out);
    tell(&module_, module_.finder.finish(), &out);
    if (pending_ && pending_->command != nullptr && !pending_->told_unanswered) {
        out.push_back(unanswered(std::max(now_us, pending_->sent_us), true));
        pending_.reset();
    }
    return out;
}

std::vector<LineEvent> ByteStreamDecoder::feed(std::span<const uint8_t> bytes) {
    return untimed_events(finder_.feed(bytes));
}

std::vector<LineEvent> ByteStreamDecoder::finish() { return untimed_events(finder_.finish()); }

void ByteStreamDecoder::feed(std::span<const uint8_t> bytes, const EventSink &take) {
    for (Piece &piece : finder_.feed(bytes)) {
        take(piece_event(std::move(piece), Direction::kUnknown));
    }
}

void ByteStreamDecoder::finish(const EventSink &take) {
    for (Piece &piece : finder_.finish()) {
        take(piece_event(std::move(piece), Direction::kUnknown));
    }
}

}  // namespace diagnostics
