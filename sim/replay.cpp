/*
 * Reads a capture into steps, each a host request with the module's bytes that followed it, then
 * plays those steps back to a live host. Reading measures each pause from the event before it and
 * scales it by the speed. Playing goes through the steps in order with one cursor, which moves
 * only when a step is answered.
 */
#include "sim/replay.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

#include "common/hex.h"
#include "diagnostics/capture.h"
#include "sim/module_model.h"

namespace vmod {

namespace {

// "verify (0x12) ef aa 12 00 02 00 01 11"
std::string described(const Bytes &request) {
    // The command id is the third byte of a frame; a shorter one is described as id 0.
    const uint8_t id = request.size() > 2 ? request[2] : 0;
    char head[48];
    std::snprintf(head, sizeof head, "%s (0x%02x) ", ModuleModel::command_name(id), id);
    return head + common::spaced_hex(request, 48);
}

// Microseconds in, milliseconds out: 250000 us at speed 2 gives 125. Times that run backwards give
// 0, and the cap of 600000 ms keeps the result within an int. The speed must be above zero.
int pause_ms(int64_t from_us, int64_t to_us, double speed) {
    const double ms = static_cast<double>(std::max<int64_t>(0, to_us - from_us)) / 1000.0 / speed;
    return static_cast<int>(std::min(std::lround(ms), 600000L));
}

}  // namespace

CaptureSteps read_capture(const std::string &text, double speed) {
    CaptureSteps out;
    std::istringstream in(text);
    std::string line;
    int number = 1;
    if (!std::getline(in, line) || !diagnostics::is_capture(line)) {
        throw ReplayError(std::string("line 1: not a capture (its first line is \"") +
                          diagnostics::kCaptureHeader + "\")");
    }
    // Lives across lines, so a request split over several records is still put together; it then
    // counts from the time of the record that completed it.
    FrameParser host;
    int64_t last_us = 0;  // when the host's last request, or the module's last piece, came
    while (std::getline(in, line)) {
        ++number;
        const std::optional<diagnostics::CaptureRecord> record =
            diagnostics::parse_capture_line(line);
        if (!record) {
            // A lone carriage return is what an empty line of a CRLF file leaves after getline().
            if (line.empty() || line[0] == '#' || line == "\r") {
                continue;
            }
            throw ReplayError("line " + std::to_string(number) +
                              ": not a record (TIME > HEX or TIME < HEX)");
        }
        if (record->direction == diagnostics::Direction::kHost) {
            host.feed(record->bytes.data(), record->bytes.size());
            while (std::optional<Frame> request = host.next()) {
                out.steps.push_back({request->raw, {}});
                last_us = record->time_us;
            }
            continue;
        }
        if (out.steps.empty()) {
            out.bytes_before += record->bytes.size();
            continue;
        }
        // Each pause runs from the previous event, not from the request: a request at 1000000 us
        // with pieces at 1050000 and 1080000 gives 50 and 30 ms at speed 1.
        out.steps.back().answer.push_back(
            {pause_ms(last_us, record->time_us, speed), record->bytes});
        last_us = record->time_us;
    }
    if (out.steps.empty()) {
        throw ReplayError("no request of the host in the capture: nothing to replay");
    }
    return out;
}

Replayer::Replayer(std::vector<ReplayStep> steps, OnMismatch on_mismatch, Report report)
    : steps_(std::move(steps)), on_mismatch_(on_mismatch), report_(std::move(report)) {}

Script Replayer::handle(const Frame &request) {
    // Counts unanswered requests too, so after a refusal this number runs ahead of the capture's
    // request number in the reports.
    ++requests_;
    const std::string which = "request " + std::to_string(requests_);
    if (next_ == steps_.size()) {
        report_(which + " came after the end of the capture (" + std::to_string(steps_.size()) +
                " requests): " + described(request.raw) + "; not answered");
        return {};
    }
    const ReplayStep &step = steps_[next_];
    if (request.raw == step.request) {
        ++next_;
        return step.answer;
    }
    const bool answer = on_mismatch_ == OnMismatch::kAnswer;
    report_(which + " differs from the capture's request " + std::to_string(next_ + 1) +
            ": expected " + described(step.request) + ", came " + described(request.raw) +
            (answer ? "; answered as captured" : "; refused (not answered)"));
    if (!answer) {
        // The cursor stays put, so the host's next request is compared with this same step again.
        return {};
    }
    ++next_;
    return step.answer;
}

}  // namespace vmod
