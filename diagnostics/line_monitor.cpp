/*
 * Follows both directions of a timed line and tells its frames, skipped bytes and unanswered
 * requests as events. Each read goes to the finder of its direction, and the pieces that come out
 * are timed by looking up which read brought their bytes. A whole frame from the host becomes the
 * pending request, and the next frame from the module is matched to it. Time moves only through
 * calls: tick() tells what has waited too long, bytes() ticks first, and finish() ends both
 * directions. ByteStreamDecoder does the plain case, bytes with neither times nor directions.
 */
#include "diagnostics/line_monitor.h"

#include <algorithm>
#include <utility>

namespace diagnostics {

namespace {

// A request of an unknown command, or a partial frame while nothing is
// asked: how long the line may stay quiet before what waits is told.
constexpr int64_t kQuietUs = int64_t{1000} * 1000;

int64_t budget_us(const CommandLayout *command) {
    // Widened before multiplying, so that a large budget in milliseconds cannot overflow an int.
    return command != nullptr ? int64_t{command->budget_ms} * 1000 : kQuietUs;
}

}  // namespace

// Each read is kept as the stream offset of its first byte and its time. With reads starting at
// offsets 0 and 10, byte 9 has the first one's time and byte 10 the second's.
int64_t LineMonitor::time_at(const Side &side, uint64_t offset) const {
    // The latest read that began at or before the offset: mostly the last.
    for (size_t i = side.reads.size(); i > side.first_read; --i) {
        const auto &[start, read_us] = side.reads[i - 1];
        if (start <= offset) {
            return read_us;
        }
    }
    return side.last_byte_us;
}

void LineMonitor::timed_event(Side *side, PieceView piece) {
    const uint64_t first = side->told;
    // told is the offset of the next byte to give out, so this must run exactly once for each
    // piece, in order.
    side->told += piece.bytes.size();
    piece_event_into(piece, side->direction, &event_);
    event_.timed = true;
    event_.time_us = time_at(*side, first);
    if (previous_us_) {
        // Both directions share previous_us_, and a piece has the time of its first byte. A frame
        // that began before the other side's last event but was completed after it therefore gives
        // a negative difference.
        event_.since_previous_us = event_.time_us - *previous_us_;
    }
    previous_us_ = event_.time_us;
}

void LineMonitor::tell(Side *side, const EventSink &out) {
    PieceView piece;
    while (side->finder.next(&piece)) {
        // Worked out before timed_event() moves told past the piece. A request's waiting time
        // starts at its last byte, not at its first.
        const int64_t last_us = time_at(*side, side->told + piece.bytes.size() - 1);
        const Piece::Kind kind = piece.kind;
        timed_event(side, piece);
        const bool is_frame = kind != Piece::Kind::kSkipped;
        if (side->direction == Direction::kHost && is_frame) {
            if (kind == Piece::Kind::kFrame) {
                // Only a whole frame counts as a request. An id with no row still becomes pending,
                // with a null command: its answer gets a latency but is never late.
                pending_ = Pending{layout_for_id(event_.frame.msg_id), last_us};
            }
        } else if (side->direction == Direction::kModule && is_frame && pending_) {
            // Any module frame, even one cut short, uses up the pending request; frames after it
            // carry no command and no latency.
            event_.command = pending_->command;
            event_.latency_us = event_.time_us - pending_->sent_us;
            event_.late =
                pending_->command != nullptr && *event_.latency_us > budget_us(pending_->command);
            pending_.reset();
        }
        out(std::move(event_));
    }
    // Reads wholly given out are no longer needed to time a piece; their
    // room is given back once they are as many as those still needed.
    while (side->reads.size() - side->first_read > 1 &&
           side->reads[side->first_read + 1].first <= side->told) {
        // With reads at 0 and 10 and ten bytes told, the first read is spent. The last read stays,
        // as more of its bytes may still be waiting.
        ++side->first_read;
    }
    if (side->first_read >= side->reads.size() - side->first_read) {
        side->reads.erase(side->reads.begin(),
                          side->reads.begin() + static_cast<long>(side->first_read));
        side->first_read = 0;
    }
}

int64_t LineMonitor::not_before_latest(int64_t time_us) {
    if (latest_us_ && time_us < *latest_us_) {
        // A clock that steps back is held at the latest time seen: after 500, a 480 counts as 500.
        // Deadlines and read times rely on this order.
        return *latest_us_;
    }
    latest_us_ = time_us;
    return time_us;
}

void LineMonitor::bytes(int64_t time_us, Direction direction, std::span<const uint8_t> bytes,
                        const EventSink &out) {
    time_us = not_before_latest(time_us);
    // Deadlines that passed while the line was quiet are told before these bytes, which could
    // otherwise pass for an answer in time. An empty read is no more than a tick.
    tick(time_us, out);
    if (bytes.empty()) {
        return;
    }
    Side *side = direction == Direction::kHost ? &host_ : &module_;
    if (side == &host_ && module_.finder.waiting()) {
        // A new request: the library has given up on any answer cut short.
        module_.finder.end();
        // Done before the host's bytes are cut, while pending_ is still the request that the
        // partial answer belongs to.
        tell(&module_, out);
    }
    if (side == &module_ && pending_) {
        // Turns off the unanswered deadline; an answer that then stops halfway is told by the
        // stall deadline instead.
        pending_->answer_started = true;
    }
    // Must come before fed grows, as the offset is that of this read's first byte, and before
    // tell(), which looks the time up.
    side->reads.emplace_back(side->fed, time_us);
    side->fed += bytes.size();
    side->last_byte_us = time_us;
    side->finder.add(bytes);
    tell(side, out);
}

std::vector<LineEvent> LineMonitor::bytes(int64_t time_us, Direction direction,
                                          std::span<const uint8_t> bytes) {
    std::vector<LineEvent> out;
    // The parameter hides the method of the same name, hence this->.
    this->bytes(time_us, direction, bytes, append_to(&out));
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
    // Counted from the last byte, so every further read puts it off. The module gets the pending
    // command's budget, the host always the quiet time.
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

// Needs a pending request. previous_us_ is left as it was, so the next piece counts from the last
// piece and not from this event.
void LineMonitor::unanswered(int64_t time_us, bool stream_ended) {
    event_.reset();
    event_.kind = LineEvent::Kind::kUnanswered;
    event_.command = pending_->command;
    event_.timed = true;
    event_.time_us = time_us;
    event_.stream_ended = stream_ended;
    if (previous_us_) {
        event_.since_previous_us = time_us - *previous_us_;
    }
}

void LineMonitor::tick(int64_t now_us, const EventSink &out) {
    now_us = not_before_latest(now_us);
    if (const std::optional<int64_t> deadline = unanswered_deadline();
        deadline && now_us >= *deadline) {
        // Carries the time of the deadline, not of the call: sent at 0 with a 500 ms budget and
        // ticked at 800 ms, it says 500 ms. The request stays pending so that a late answer can
        // still be matched, and the mark keeps this from being told twice.
        unanswered(*deadline, false);
        pending_->told_unanswered = true;
        out(std::move(event_));
    }
    for (Side *side : {&host_, &module_}) {
        if (const std::optional<int64_t> stalled = stall_deadline(*side);
            stalled && now_us >= *stalled) {
            side->finder.end();
            tell(side, out);
        }
    }
}

std::vector<LineEvent> LineMonitor::tick(int64_t now_us) {
    std::vector<LineEvent> out;
    tick(now_us, append_to(&out));
    return out;
}

void LineMonitor::finish(int64_t now_us, const EventSink &out) {
    tick(now_us, out);
    host_.finder.end();
    tell(&host_, out);
    module_.finder.end();
    tell(&module_, out);
    // Comes after both finders are emptied, since a last partial answer may still have used up the
    // request.
    if (pending_ && pending_->command != nullptr && !pending_->told_unanswered) {
        // Keeps the event from being dated before its own request; it must be built before
        // pending_ is reset, as it reads the command there.
        unanswered(std::max(now_us, pending_->sent_us), true);
        pending_.reset();
        out(std::move(event_));
    }
}

std::vector<LineEvent> LineMonitor::finish(int64_t now_us) {
    std::vector<LineEvent> out;
    finish(now_us, append_to(&out));
    return out;
}

void ByteStreamDecoder::tell(const EventSink &take) {
    PieceView piece;
    // Emptied right after each add() or end(), because a piece's bytes stay in the finder's room
    // only until the next one.
    while (finder_.next(&piece)) {
        piece_event_into(piece, Direction::kUnknown, &event_);
        take(std::move(event_));
    }
}

void ByteStreamDecoder::feed(std::span<const uint8_t> bytes, const EventSink &take) {
    finder_.add(bytes);
    tell(take);
}

void ByteStreamDecoder::finish(const EventSink &take) {
    finder_.end();
    tell(take);
}

std::vector<LineEvent> ByteStreamDecoder::feed(std::span<const uint8_t> bytes) {
    std::vector<LineEvent> events;
    feed(bytes, append_to(&events));
    return events;
}

std::vector<LineEvent> ByteStreamDecoder::finish() {
    std::vector<LineEvent> events;
    finish(append_to(&events));
    return events;
}

}  // namespace diagnostics
