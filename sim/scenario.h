// What the virtual module does, command by command and request by request:
// the statements of a scenario file, of the control socket and of the
// options for the common cases, read by one parser.
//
//   # a comment, to the end of the line
//   verify 1-2 error no-such-user     the first two verifications fail
//   verify 3 delay 2000 user 3        the third answers user 3 after 2 s
//   status 1-3 state busy             the first three status queries: state 1
//   any every 4 fault drop            every fourth request goes unanswered
//   users 2 hangup 1500               hang up instead of answering, back in 1.5 s
//   hangup 500                        (control socket) hang up now, back in 0.5 s
//   clear                             forget every rule so far
//
// A rule is COMMAND [WHEN] ACTION...; WHEN counts the requests of COMMAND
// from the statement on (N, N-M, N- or "every N"; none: all of them). Where
// several rules match a request, each one's actions apply in the order the
// rules came, a later one's over an earlier one's.
#ifndef ENROLINK_SIM_SCENARIO_H
#define ENROLINK_SIM_SCENARIO_H

#include <climits>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/faults.h"

namespace vmod {

// A statement that cannot be taken; what() names the line and why.
class ScenarioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What the rules that match one request make of its answer.
struct Behaviour {
    std::optional<int> delay_ms;
    std::optional<uint8_t> error;  // a reply with this error code instead
    std::optional<uint8_t> state;  // status: this state; enrol: a notice of it
    std::optional<uint16_t> user;  // verify: this user is recognised
    const Fault *fault = nullptr;  // the answer spoilt so
    std::optional<int> hangup_ms;  // no answer: the line hangs up, back after this

    // `later` over this one, setting by setting.
    void add(const Behaviour &later);
};

struct Rule {
    std::optional<uint8_t> command;  // nullopt: any request
    long first = 1;                  // counting this rule's requests from 1
    long last = LONG_MAX;
    long every = 0;  // when not 0: the requests first, first + every, ...
    Behaviour behaviour;
    long seen = 0;  // requests of its command since the rule came

    // Counts one more request of its command; whether the rule takes it.
    bool take(uint8_t command_id);
};

struct Statement {
    enum class Kind { kRule, kClear, kHangUp } kind = Kind::kRule;
    Rule rule;          // kRule
    int hangup_ms = 0;  // kHangUp
};

// The rules in force at once, at most, by default: a statement past them is
// refused (clear forgets them), so that no file or client can fill the
// memory; and those of one control connection, so that no client takes all
// the room from the others.
constexpr size_t kMostRules = 10000;
constexpr size_t kMostClientRules = 1000;

struct RuleBounds {
    size_t most = kMostRules;
    size_t most_of_a_client = kMostClientRules;
};

// One statement (a line without its line end; may be only a comment or
// blank: nullopt). Throws ScenarioError with why, not naming a line.
std::optional<Statement> parse_statement(const std::string &line);

// Every statement of a scenario file; the first bad one throws
// ScenarioError "line N: WHY", so nothing of a bad file is used. A file may
// hold rules and clear, not hangup (which acts at once: control socket),
// and at no point more than `most_rules` rules in force, counting from
// `rules_before` (those of the options that come before the file).
std::vector<Statement> parse_scenario(const std::string &text, size_t rules_before = 0,
                                      size_t most_rules = kMostRules);

class ModuleModel;

// The answer the rules decide for this request (an error code, a state, a
// user), or nullopt when the model answers it itself.
std::optional<Bytes> ruled_answer(const ModuleModel &model, const Frame &request,
                                  const Behaviour &behaviour);

// The rules in force.
class Scenario {
  public:
    explicit Scenario(RuleBounds bounds = {}) : bounds_(bounds) {}

    // A statement of the options or the file (no `client`), or of the
    // control connection numbered `client`, whose rules stay in force after
    // it closes. Throws ScenarioError for a rule past a bound, changing
    // nothing.
    void apply(const Statement &statement, std::optional<uint64_t> client = std::nullopt);
    // What the rules make of the next request of this command; counts it.
    Behaviour next(uint8_t command_id);

  private:
    RuleBounds bounds_;
    std::vector<Rule> rules_;
    // The rules in force of each control connection that has any.
    std::unordered_map<uint64_t, size_t> client_rules_;
};

}  // namespace vmod

#endif
