#include "sim/scenario.h"

#include <sstream>

#include "common/numbers.h"
#include "common/text.h"
#include "common/usage.h"
#include "protocol/facts.h"
#include "sim/module_model.h"

namespace vmod {

namespace {

constexpr long kLongestPauseMs = 600000;

// The words of a statement, a comment taken off.
std::vector<std::string> words_of(const std::string &line) {
    // With no '#' in the line, find() returns npos and substr() keeps all of it. A '#' inside a
    // word cuts that word as well.
    std::istringstream in(line.substr(0, line.find('#')));
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// Being noreturn, it lets the functions below end in a refusal without returning a value.
[[noreturn]] void refuse(const std::string &why) { throw ScenarioError(why); }

// "1 rule", "2 rules".
std::string rules_words(size_t count) {
    return std::to_string(count) + (count == 1 ? " rule" : " rules");
}

// One more rule when `in_force` are: refused past the most there can be.
void check_room(size_t in_force, size_t most) {
    if (in_force >= most) {
        refuse(rules_words(most) +
               " in force already, the most there can be (--most-rules; clear forgets them)");
    }
}

// One more rule of a control connection that has `in_force` in force.
void check_client_room(size_t in_force, size_t most) {
    if (in_force >= most) {
        refuse(rules_words(most) +
               " of this connection in force already, the most one connection may have "
               "(--client-rules; clear forgets them)");
    }
}

// The highest request number a scenario names: the same on every target
// (half of a 32-bit long's range, where long is 32 bits), so that a file
// means the same, and is refused with the same words, on each.
constexpr long kLastRequest = 1073741823;

long number(const std::string &text, long low, long high, const std::string &what) {
    try {
        return common::parse_number(text, low, high, what);
    } catch (const common::UsageError &e) {
        // Turned into a ScenarioError because that is the type parse_scenario() catches to add the
        // line number.
        refuse(e.why);
    }
}

std::optional<uint8_t> command_of(const std::string &word) {
    if (word == "any") {
        // No value means the rule takes every command, which Rule::take() tests for.
        return std::nullopt;
    }
    for (const protocol::Command &command : protocol::kCommands) {
        if (word == command.word) {
            return command.id;
        }
    }
    std::string known;
    for (const protocol::Command &command : protocol::kCommands) {
        known += std::string(command.word) + ", ";
    }
    refuse("unknown command " + common::quoted(word) + " (one of " + known + "any)");
}

// A code or state by its name in the protocol's table, or by its number,
// which must be in the table too.
template <typename Row, size_t N>
uint8_t table_value(const Row (&table)[N], const std::string &text, const std::string &what,
                    bool zero_allowed) {
    // With zero not allowed, the name of the zero row is passed over here and left out of the list
    // below, so "error" cannot be given the code for success.
    for (const Row &row : table) {
        if (text == row.name && (zero_allowed || row.value != 0)) {
            return row.value;
        }
    }
    const bool numeric = !text.empty() && text[0] >= '0' && text[0] <= '9';
    if (numeric) {
        // number() refuses what is out of range in its own words; a number in range but missing
        // from the table falls through to the list of known values.
        const auto value = static_cast<uint8_t>(number(text, zero_allowed ? 0 : 1, 255, what));
        for (const Row &row : table) {
            if (row.value == value) {
                return value;
            }
        }
    }
    std::string known;
    for (const Row &row : table) {
        if (zero_allowed || row.value != 0) {
            known += (known.empty() ? "" : ", ") + std::string(row.name) + " (" +
                     std::to_string(row.value) + ")";
        }
    }
    refuse("unknown " + what + " " + common::quoted(text) + " (one of " + known + ")");
}

// N, N-M or N-: the requests of a rule's command it takes.
bool read_when(const std::string &word, Rule *rule) {
    // A word that does not start with a digit is no range: the rule stays untouched and the caller
    // reads the word as an action.
    if (word.empty() || word[0] < '0' || word[0] > '9') {
        return false;
    }
    // "3" sets first and last to 3, and "2-5" sets 2 and 5. "4-" sets only first and leaves last
    // as the rule had it. The second number has the first as its lower limit, so "5-2" is refused.
    const size_t dash = word.find('-');
    rule->first = number(word.substr(0, dash), 1, kLastRequest, "a request number");
    if (dash == std::string::npos) {
        rule->last = rule->first;
    } else if (dash + 1 < word.size()) {
        rule->last =
            number(word.substr(dash + 1), rule->first, kLastRequest, "the last request of " + word);
    }
    return true;
}

// Reads one rule from left to right: command, optional "every N" or range, then one or more
// actions. It keeps a reference to the words and a pointer to the rule, so both must outlive it.
class RuleReader {
  public:
    RuleReader(const std::vector<std::string> &words, Rule *rule) : words_(words), rule_(rule) {}

    void read() {
        // Needs at least one word; parse_statement() has already returned for an empty line.
        rule_->command = command_of(words_[0]);
        size_t at = 1;
        if (at < words_.size() && words_[at] == "every") {
            rule_->every = number(value(at), 1, kLastRequest, "every");
            rule_->first = rule_->every;
            at += 2;
        } else if (at < words_.size() && read_when(words_[at], rule_)) {
            ++at;
        }
        // A rule must say what to do, so "verify 2" alone is refused. At least one word has been
        // read by now, which makes at - 1 a valid index.
        if (at == words_.size()) {
            refuse("no action after " + common::quoted(words_[at - 1]) +
                   " (delay, error, state, user, fault, hangup or answer)");
        }
        while (at < words_.size()) {
            at = action(at);
        }
        // Runs after all actions are read, so the order they were written in does not matter to
        // the checks.
        check_fits();
    }

  private:
    const std::string &value(size_t at) const {
        if (at + 1 >= words_.size()) {
            refuse(common::quoted(words_[at]) + " needs a value");
        }
        return words_[at + 1];
    }

    void once(const std::string &action) {
        for (const std::string &done : done_) {
            if (done == action) {
                refuse(common::quoted(action) + " given twice");
            }
        }
        done_.push_back(action);
    }

    // Reads the action at `at`; where the next one starts.
    size_t action(size_t at) {
        const std::string &word = words_[at];
        Behaviour &b = rule_->behaviour;
        // The one action without a value, so it moves on by one word where the others move by two.
        if (word == "answer") {  // as the module would: no setting at all
            once(word);
            return at + 1;
        }
        const std::string &text = value(at);
        once(word);
        if (word == "delay") {
            b.delay_ms = static_cast<int>(number(text, 0, kLongestPauseMs, "delay"));
        } else if (word == "error") {
            b.error = table_value(protocol::kModuleErrors, text, "error code", false);
        } else if (word == "state") {
            b.state = table_value(protocol::kModuleStates, text, "state", true);
        } else if (word == "user") {
            b.user = static_cast<uint16_t>(number(text, 0, protocol::kMaxUserId, "user"));
        } else if (word == "fault") {
            b.fault = fault_named(text);
            if (b.fault == nullptr) {
                std::string known;
                for (const Fault &fault : faults()) {
                    known += (known.empty() ? "" : ", ") + std::string(fault.name);
                }
                refuse("unknown fault " + common::quoted(text) + " (one of " + known + ")");
            }
        } else if (word == "hangup") {
            b.hangup_ms = static_cast<int>(number(text, 0, kLongestPauseMs, "hangup"));
        } else {
            refuse("unknown action " + common::quoted(word) +
                   " (delay, error, state, user, fault, hangup or answer)");
        }
        return at + 2;
    }

    // Settings that cannot go together, or not with this command.
    void check_fits() const {
        const Behaviour &b = rule_->behaviour;
        const std::optional<uint8_t> command = rule_->command;
        // With "any" the command holds no value and so equals neither id: "any state ..." is
        // refused, and "any user ..." below likewise.
        if (b.state && command != protocol::kStatus && command != protocol::kEnroll) {
            refuse("state is for status and enroll only");
        }
        if (b.user && command != protocol::kVerify) {
            refuse("user is for verify only");
        }
        if (b.error && (b.state || b.user)) {
            refuse(std::string("error and ") + (b.state ? "state" : "user") +
                   " cannot go together: an error reply carries neither");
        }
        if (b.hangup_ms && (b.fault != nullptr || b.error || b.state || b.user || b.delay_ms)) {
            refuse("hangup answers nothing: it goes with no other action");
        }
    }

    const std::vector<std::string> &words_;
    Rule *rule_;
    std::vector<std::string> done_;
};

}  // namespace

// Merges setting by setting: what the later rule leaves unset stays from the earlier one. Error on
// one side and state or user on the other push each other out. If "verify delay 50 error ..." is
// followed by "verify user 5", the result keeps the delay and user 5 and drops the error.
void Behaviour::add(const Behaviour &later) {
    if (later.delay_ms) {
        delay_ms = later.delay_ms;
    }
    if (later.error) {
        error = later.error;
        state.reset();
        user.reset();
    }
    // check_fits() keeps a single rule from holding both an error and a state or user, so this
    // does not undo the error set just above.
    if (later.state || later.user) {
        error.reset();
    }
    if (later.state) {
        state = later.state;
    }
    if (later.user) {
        user = later.user;
    }
    if (later.fault != nullptr) {
        fault = later.fault;
    }
    if (later.hangup_ms) {
        hangup_ms = later.hangup_ms;
    }
}

// Counts every request of its command, including those it lets pass, so the numbers in a rule are
// positions among that command's requests since the rule was added. "every 3" takes the 3rd, 6th
// and 9th; a range of 2-4 takes the 2nd, 3rd and 4th. Once every is set, first and last are not
// looked at.
bool Rule::take(uint8_t command_id) {
    if (command && *command != command_id) {
        return false;
    }
    ++seen;
    if (every != 0) {
        return seen % every == 0;
    }
    return seen >= first && seen <= last;
}

// Gives no statement for a blank or comment line, and throws for a wrong one. A hangup as first
// word is the immediate kind; after a command it is an action of that rule.
std::optional<Statement> parse_statement(const std::string &line) {
    const std::vector<std::string> words = words_of(line);
    if (words.empty()) {
        return std::nullopt;
    }
    Statement statement;
    if (words[0] == "clear") {
        if (words.size() != 1) {
            refuse("clear takes nothing after it");
        }
        statement.kind = Statement::Kind::kClear;
    } else if (words[0] == "hangup") {
        if (words.size() != 2) {
            refuse("hangup takes one value: the milliseconds until the line comes back");
        }
        statement.kind = Statement::Kind::kHangUp;
        statement.hangup_ms = static_cast<int>(number(words[1], 0, kLongestPauseMs, "hangup"));
    } else {
        RuleReader(words, &statement.rule).read();
    }
    return statement;
}

std::vector<Statement> parse_scenario(const std::string &text, size_t rules_before,
                                      size_t most_rules) {
    std::vector<Statement> statements;
    size_t in_force = rules_before;
    std::istringstream in(text);
    int line_number = 0;
    for (std::string line; std::getline(in, line);) {
        ++line_number;
        try {
            if (line.find('\0') != std::string::npos) {
                refuse("a NUL byte: not a text file");
            }
            std::optional<Statement> statement = parse_statement(line);
            if (statement && statement->kind == Statement::Kind::kHangUp) {
                refuse(
                    "hangup on its own acts at once: give it on the control socket, or "
                    "after a command (\"verify 2 hangup 1000\")");
            }
            if (statement && statement->kind == Statement::Kind::kClear) {
                in_force = 0;
            } else if (statement) {
                check_room(in_force++, most_rules);
            }
            if (statement) {
                statements.push_back(*statement);
            }
        } catch (const ScenarioError &e) {
            throw ScenarioError("line " + std::to_string(line_number) + ": " + e.what());
        }
    }
    return statements;
}

// The model is const here, so a ruled reply leaves the store alone: an enroll answered with an
// error or a state adds no user. Delay, fault and hangup are not handled here.
std::optional<Bytes> ruled_answer(const ModuleModel &model, const Frame &request,
                                  const Behaviour &behaviour) {
    const uint8_t id = request.msg_id;
    if (behaviour.error) {
        return reply(id, *behaviour.error);
    }
    // A state for enroll goes out as a notice; for the other command that may carry one, status,
    // it is the single data byte of a successful reply.
    if (behaviour.state && id == protocol::kEnroll) {
        return notice(1, *behaviour.state);
    }
    if (behaviour.state) {
        return reply(id, kErrNone, {*behaviour.state});
    }
    if (behaviour.user) {
        return model.verified(*behaviour.user);
    }
    // No value means that no rule replaces the reply.
    return std::nullopt;
}

void Scenario::apply(const Statement &statement, std::optional<uint64_t> client) {
    if (statement.kind == Statement::Kind::kClear) {
        rules_.clear();
        client_rules_.clear();
    } else if (statement.kind == Statement::Kind::kRule) {
        if (client) {
            const auto counted = client_rules_.find(*client);
            check_client_room(counted == client_rules_.end() ? 0 : counted->second,
                              bounds_.most_of_a_client);
        }
        check_room(rules_.size(), bounds_.most);
        rules_.push_back(statement.rule);
        if (client) {
            ++client_rules_[*client];
        }
    }
}

Behaviour Scenario::next(uint8_t command_id) {
    Behaviour behaviour;
    // Goes through all rules without stopping at a match, and by reference, so that each one's
    // count moves on even when a later rule overrides it.
    for (Rule &rule : rules_) {
        if (rule.take(command_id)) {
            behaviour.add(rule.behaviour);
        }
    }
    return behaviour;
}

}  // namespace vmod
