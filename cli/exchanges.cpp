#include "cli/exchanges.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "common/library_messages.h"

namespace cli {

namespace {

using diagnostics::DecodedFrame;
using diagnostics::LineEvent;
using protocol::Kind;

const char *kind(Kind which) { return common::kind_name(which); }

// The number a decoded field carries ("5", "0x05"), if the frame has it.
std::optional<long> field_number(const DecodedFrame &frame, const char *key) {
    for (const DecodedFrame::Field &field : frame.fields) {
        if (field.key == key) {
            // Base 0 makes strtol take both forms: "5" and "0x05" each give 5.
            return std::strtol(diagnostics::field_json(frame, field).c_str(), nullptr, 0);
        }
    }
    return std::nullopt;
}

// How the library takes this answer to `command`: "" when it answers it.
const char *judged(const DecodedFrame &frame, const diagnostics::CommandLayout *command) {
    // The order decides the verdict. A broken frame's fields are not looked at, and the error code
    // is tested before the size, so a short error reply counts as kModuleError, not kWrongAnswer.
    // A null command skips the checks that need its layout.
    if (frame.piece != diagnostics::Piece::Kind::kFrame || !frame.check_ok()) {
        return kind(Kind::kBadFrame);
    }
    const bool notice = frame.kind == DecodedFrame::Kind::kNotice;
    if (notice && (command == nullptr || !command->accepts_notice)) {
        return kind(Kind::kWrongAnswer);
    }
    if (notice) {
        return field_number(frame, "state").value_or(0) != 0 ? kind(Kind::kNotReady) : "";
    }
    if (frame.kind != DecodedFrame::Kind::kReply ||
        (command != nullptr && frame.command_id != command->id)) {
        return kind(Kind::kWrongAnswer);
    }
    if (field_number(frame, "error_code").value_or(0) != 0) {
        return kind(Kind::kModuleError);
    }
    if (command != nullptr && frame.size < command->min_data_read) {
        return kind(Kind::kWrongAnswer);
    }
    if (command != nullptr && command->id == protocol::kStatus &&
        field_number(frame, "state").value_or(0) != 0) {
        return kind(Kind::kNotReady);
    }
    return "";
}

}  // namespace

ExchangeLog::ExchangeLog(std::function<void(const Exchange &)> whole) : whole_(std::move(whole)) {}

void ExchangeLog::see_time(const LineEvent &event) {
    if (!event.timed) {
        return;
    }
    timed_ = true;
    if (!seen_) {
        first_us_ = event.time_us;
        last_us_ = event.time_us;
        seen_ = true;
    }
    const int64_t silence = event.time_us - last_us_;
    if (silence > longest_silence_us_) {
        longest_silence_us_ = silence;
        silence_from_us_ = last_us_;
    }
    // The latest time is kept even if an event steps back: times 100, 400, 300, 900 give a longest
    // silence of 500 from 400, not 600 from 300.
    last_us_ = std::max(last_us_, event.time_us);
}

void ExchangeLog::open_exchange(const diagnostics::CommandLayout *command, int id, bool timed,
                                int64_t time_us) {
    close();
    Exchange &exchange = open_.emplace();
    exchange.command = command;
    exchange.command_id = id;
    exchange.timed = timed;
    exchange.time_us = time_us;
    ++count_;
}

void ExchangeLog::close() {
    if (open_) {
        whole_(*open_);
        open_.reset();
    }
}

void ExchangeLog::finish() { close(); }

void ExchangeLog::fail(const char *failure) {
    if (open_ && open_->failure.empty()) {
        open_->failure = failure;
    }
}

void ExchangeLog::answer(const LineEvent &event) {
    if (!open_) {
        return;  // bytes nobody asked for: a late answer told already, or noise
    }
    open_->latency_us = event.latency_us;
    open_->late = event.late;
    if (!event.late) {
        fail(judged(event.frame, open_->command));
    }
    close();
}

void ExchangeLog::add(const LineEvent &event) {
    // A timed unanswered event marks the moment a budget ran out, not traffic.
    if (event.kind != LineEvent::Kind::kUnanswered) {
        see_time(event);
    }
    switch (event.kind) {
    case LineEvent::Kind::kCommand:  // a trace: the command begins
        open_exchange(event.command, event.command ? event.command->id : -1, false, 0);
        break;
    case LineEvent::Kind::kFrame:
        if (event.frame.direction == diagnostics::Direction::kHost && event.timed) {
            open_exchange(event.frame.command, event.frame.command_id, true, event.time_us);
        } else if (event.frame.direction == diagnostics::Direction::kModule && event.timed) {
            if (event.latency_us) {
                answer(event);
            }
        }
        break;
    case LineEvent::Kind::kSkipped:
        // Stray bytes before the answer: the library finds no sync bytes.
        if (event.frame.direction == diagnostics::Direction::kModule) {
            fail(kind(Kind::kBadFrame));
        }
        break;
    case LineEvent::Kind::kUnanswered:
        fail(kind(Kind::kNoAnswer));
        if (event.stream_ended) {
            close();
        }
        break;
    case LineEvent::Kind::kMessage:  // a trace: the library says why it failed
        if (event.message != nullptr && event.message->role == protocol::Role::kCause) {
            fail(kind(event.message->kind));
        }
        break;
    case LineEvent::Kind::kText:
        break;
    }
}

}  // namespace cli
