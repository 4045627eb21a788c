// Feeds arbitrary text to the simulator's scenario parser, as a scenario
// file or the control socket could hand it over. Besides the sanitizers: a
// refusal names a line of the text, as "line N: " with N from 1 to the
// number of lines; a text taken gives rules whose settings are all in range
// (error codes and states from the protocol's tables, pauses within ten
// minutes) and that go together; and every line taken alone as a control
// statement is taken or refused, never anything else.
#include <cstdlib>
#include <string>

#include "protocol/facts.h"
#include "sim/scenario.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

template <typename Row, size_t N>
bool in_table(const Row (&table)[N], uint8_t value) {
    for (const Row &row : table) {
        if (row.value == value) {
            return true;
        }
    }
    return false;
}

void check_behaviour(const vmod::Behaviour &b) {
    require(!b.error || (*b.error != 0 && in_table(protocol::kModuleErrors, *b.error)));
    require(!b.state || in_table(protocol::kModuleStates, *b.state));
    require(!(b.error && (b.state || b.user)));
    require(!b.delay_ms || (*b.delay_ms >= 0 && *b.delay_ms <= 600000));
    require(!b.hangup_ms || (*b.hangup_ms >= 0 && *b.hangup_ms <= 600000));
}

size_t lines_in(const std::string &text) {
    size_t lines = 0;
    for (size_t at = 0; at < text.size(); ++lines) {
        const size_t end = text.find('\n', at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

void check_refusal(const std::string &what, size_t lines) {
    require(what.rfind("line ", 0) == 0);
    const size_t colon = what.find(": ");
    require(colon != std::string::npos && colon > 5);
    const unsigned long line = std::strtoul(what.c_str() + 5, nullptr, 10);
    require(line >= 1 && line <= lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    try {
        vmod::Scenario scenario;
        for (const vmod::Statement &statement : vmod::parse_scenario(text)) {
            require(statement.kind != vmod::Statement::Kind::kHangUp);
            if (statement.kind == vmod::Statement::Kind::kRule) {
                check_behaviour(statement.rule.behaviour);
            }
            scenario.apply(statement);
        }
        for (int round = 0; round < 3; ++round) {
            for (const protocol::Command &command : protocol::kCommands) {
                check_behaviour(scenario.next(command.id));
            }
        }
    } catch (const vmod::ScenarioError &e) {
        check_refusal(e.what(), lines_in(text));
    }
    // The first line alone, as a client of the control socket sends it.
    try {
        (void)vmod::parse_statement(text.substr(0, text.find('\n')));
    } catch (const vmod::ScenarioError &) {
    }
    return 0;
}
