// Writes a capture of an hour (or SECONDS) of traffic between a host and
// the virtual module, as `enrolink sniff --raw` would have saved it, on a
// clock of its own: no pty, no waiting. The host is a door controller that
// polls the status twice a second, verifies someone every 10 s and enrols,
// lists and looks up a user every 5 minutes; the module answers from the
// simulator's model under a scenario of faults, delays and refusals
// (below, or the statements of SCENARIO), each answer 0.1 to 3 ms late.
//
// Usage: enrolink_hour_capture [--status-every MS] [SECONDS [SCENARIO]] > CAPTURE
// For the test of decode --summary and --plot, and the picture in the docs;
// with a busier host (--status-every 10) for bench/views_memory.py, whose
// day of traffic is written as it is made, never held.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "diagnostics/capture.h"
#include "protocol/facts.h"
#include "sim/faults.h"
#include "sim/module_model.h"
#include "sim/scenario.h"
#include "sim/virtual_module.h"

namespace {

constexpr int64_t kStartUs = 1797580800LL * 1000000;  // 2026-12-18 08:00:00 UTC

constexpr char kScenario[] =
    "status every 149 state busy\n"
    "status every 1201 fault garbage\n"
    "verify every 9 error nobody-to-verify\n"
    "verify every 5 delay 650\n"
    "verify every 47 fault drop\n"
    "users every 4 delay 40\n"
    "info every 3 error no-such-user\n"
    "any every 997 fault corrupt-checksum\n";

struct Planned {
    int64_t at_us;
    uint8_t command;
};

vmod::Bytes request_data(uint8_t command, int64_t n) {
    switch (command) {
    case protocol::kVerify:
        return {0x00, 0x01};
    case protocol::kEnroll: {
        vmod::Bytes data(protocol::kEnrollRecordSize, 0);
        const std::string name = "user " + std::to_string(n);
        std::copy(name.begin(), name.end(), data.begin() + 1);
        return data;
    }
    case protocol::kUser:
        return {0x00, static_cast<uint8_t>(1 + n % 4)};
    default:
        return {};
    }
}

// The host's requests over `seconds`, in time order, the status every
// `status_ms` (a divisor of 10,000).
void plan(int64_t seconds, int64_t status_ms, const std::function<void(const Planned &)> &each) {
    for (int64_t ms = 0; ms < seconds * 1000; ms += status_ms) {
        each({ms * 1000, protocol::kStatus});
        if (ms % 10000 == 0) {
            each({ms * 1000 + 1, protocol::kVerify});
        }
        if (ms % 300000 == 5000) {
            for (uint8_t command : {protocol::kEnroll, protocol::kUserIds, protocol::kUser}) {
                each({ms * 1000 + 2, command});
            }
        }
    }
}

void write(int64_t time_us, diagnostics::Direction direction, const vmod::Bytes &bytes) {
    if (!bytes.empty()) {
        std::fputs(diagnostics::capture_line({time_us, direction, bytes}).c_str(), stdout);
    }
}

}  // namespace

int main(int argc, char **argv) {
    int64_t status_ms = 500;
    if (argc > 2 && std::string_view(argv[1]) == "--status-every") {
        status_ms = std::atoll(argv[2]);
        argc -= 2;
        argv += 2;
    }
    if (status_ms <= 0 || 10000 % status_ms != 0) {
        std::fprintf(stderr, "hour_capture: --status-every takes a divisor of 10000\n");
        return 2;
    }
    const int64_t seconds = argc > 1 ? std::atoll(argv[1]) : 3600;
    std::string scenario = kScenario;
    if (argc > 2) {
        std::ifstream in(argv[2]);
        std::stringstream text;
        text << in.rdbuf();
        scenario = text.str();
    }
    vmod::Scenario rules;
    try {
        for (const vmod::Statement &statement : vmod::parse_scenario(scenario)) {
            rules.apply(statement);
        }
    } catch (const vmod::ScenarioError &e) {
        std::fprintf(stderr, "hour_capture: %s\n", e.what());
        return 2;
    }
    vmod::ModuleModel model;
    uint32_t jitter = 12345;  // a fixed sequence: the same capture every time
    std::printf("%s\n", diagnostics::kCaptureHeader);
    int64_t free_at = 0;  // when the host is done with its last request
    int64_t n = 0;
    plan(seconds, status_ms, [&](const Planned &planned) {
        const int64_t sent = std::max(planned.at_us, free_at);
        vmod::Frame request;
        request.msg_id = planned.command;
        request.data = request_data(planned.command, n++);
        request.raw = vmod::frame(request.msg_id, request.data);
        request.check_ok = true;
        write(kStartUs + sent, diagnostics::Direction::kHost, request.raw);
        const vmod::Behaviour behaviour = rules.next(planned.command);
        vmod::Bytes answer = vmod::ruled_answer(model, request, behaviour).value_or(vmod::Bytes{});
        if (answer.empty()) {
            answer = model.answer(request);
        }
        const vmod::Bytes spoilt = behaviour.fault ? behaviour.fault->spoil(answer) : answer;
        jitter = jitter * 1103515245 + 12345;
        const int64_t latency =
            100 + int64_t{(jitter >> 8) % 2900} + int64_t{behaviour.delay_ms.value_or(0)} * 1000;
        const int64_t budget = int64_t{protocol::find_command(planned.command)->budget_ms} * 1000;
        const bool whole = spoilt.size() >= answer.size();
        write(kStartUs + sent + latency, diagnostics::Direction::kModule, spoilt);
        // An answer cut short or missing: the host waits out the budget.
        free_at = sent + (whole ? latency : budget) + 1000;
    });
    return 0;
}
