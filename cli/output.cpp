/*
 * Turns a command's results and failures into the text the tool prints, as a sentence for people
 * or as one JSON object, chosen by the invocation's json flag. Both forms of failure go through
 * failure_json(), so a program reads the same object whether the failure is written at once,
 * returned as a line or prepared for later. Apart from the report_failure() overloads, which
 * write, the functions here return text and leave the writing to the caller.
 */
#include "cli/output.h"

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "common/json.h"
#include "common/text.h"

namespace cli {

namespace {

// "alice" when the bytes read as text, else their hex digits.
std::string shown_bytes(std::span<const uint8_t> bytes) {
    std::string text;
    return common::as_text(bytes, &text) ? "\"" + text + "\"" : "hex " + common::hex(bytes);
}

// "NAME":"text","NAME_hex":"..." (the text only when the bytes read as text).
void add_bytes_fields(const char *name, std::span<const uint8_t> bytes,
                      common::JsonObject *object) {
    // The text field is left out when the bytes do not read as text, while the hex field is
    // written in either case, so a reader of the JSON can rely on NAME_hex alone.
    std::string text;
    if (common::as_text(bytes, &text)) {
        object->text(name, text);
    }
    object->text((std::string(name) + "_hex").c_str(), common::hex(bytes));
}

std::string failure_json(const Invocation &inv, const common::FailureReport &failure) {
    common::JsonObject error;
    error.text("kind", common::kind_name(failure.kind));
    if (failure.kind == common::FailureKind::kPort) {
        // Through the service, the device is the module's as the service has it.
        error.text("device", failure.device.value_or(inv.device));
    }
    // A stage of 0 stands for no stage and leaves the field out. Code and state are optionals
    // instead, so a code of 0 that was really reported still appears.
    if (failure.stage != 0) {
        error.number("stage", failure.stage);
    }
    // The library logs both as an int in hex: they fit.
    if (failure.code) {
        error.number("code", static_cast<long long>(*failure.code));
    }
    if (failure.state) {
        error.number("state", static_cast<long long>(*failure.state));
    }
    error.text("message", failure.words).raw("log", common::json_strings(failure.log));
    common::JsonObject object;
    object.boolean("ok", false);
    // No command was parsed, as when the command line itself is at fault: the field stays in the
    // object, as null.
    if (inv.command.empty()) {
        object.null("command");
    } else {
        object.text("command", inv.command);
    }
    return object.raw("error", error.str()).str();
}

}  // namespace

// Taken before main(), while no call runs.
FILE *const kToolStderr = stderr;

FILE *tool_stderr() { return kToolStderr; }

void report_failure(const Invocation &inv, const std::string &line,
                    const common::FailureReport &failure) {
    // The line for people goes to standard error with or without --json; the object is an addition
    // on standard output, not a replacement.
    std::fprintf(tool_stderr(), "enrolink: %s\n", line.c_str());
    if (inv.json) {
        std::printf("%s\n", failure_json(inv, failure).c_str());
    }
}

std::string failure_line(const Invocation &inv, const std::string &line,
                         const common::FailureReport &failure) {
    // One or the other, not both, and without the "enrolink: " prefix, since this line stands
    // among results on standard output.
    return (inv.json ? failure_json(inv, failure) : line) + "\n";
}

namespace {

// Wraps the tool's own words as a report, so that its failures pass through the same
// failure_json() as the module's. The fields not set here keep the defaults of FailureReport.
common::FailureReport tools_own(common::FailureKind kind, const std::string &words) {
    common::FailureReport failure;
    failure.kind = kind;
    failure.words = words;
    return failure;
}

}  // namespace

void report_failure(const Invocation &inv, const std::string &line, common::FailureKind kind,
                    const std::string &words) {
    report_failure(inv, line, tools_own(kind, words));
}

std::pair<std::string, std::string> failure_texts(const Invocation &inv, const std::string &line,
                                                  common::FailureKind kind,
                                                  const std::string &words) {
    // Nothing is written here: both strings are complete, line ends included, so the later writer
    // has no formatting left to do.
    return {"enrolink: " + line + "\n",
            inv.json ? failure_json(inv, tools_own(kind, words)) + "\n" : ""};
}

std::string done_text(const Invocation &inv, const std::string &human,
                      const common::JsonObject &json) {
    return (inv.json ? json.str() : human) + "\n";
}

std::string user_text(const Invocation &inv, const char *lead, const enrolink::User &user) {
    const int id = user.id.value();
    if (inv.json) {
        common::JsonObject object;
        object.boolean("ok", true).number("id", id);
        // As with the version, "data" appears only when the bytes read as text and "data_hex" in
        // either case.
        const std::optional<std::string_view> text = common::user_data_text(user.data);
        if (text) {
            object.text("data", *text);
        }
        object.text("data_hex", common::hex(user.data));
        return object.number("attr", user.attr).str() + "\n";
    }
    const std::optional<std::string_view> text = common::user_data_text(user.data);
    // Appended piece by piece: GCC 12 at -O3 takes "\"" + a moved string for
    // an overlapping copy (-Wrestrict).
    std::string line = std::string(lead) + "user " + std::to_string(id) + ": data ";
    if (text) {
        line.append(1, '"');
        // Escaped because the data is put between quotes on a single line of output.
        common::append_escaped(&line, *text);
        line.append(1, '"');
    } else {
        line.append("hex ").append(common::hex(user.data));
    }
    return line.append(", attr ").append(std::to_string(user.attr)).append("\n");
}

std::string user_ids_text(const Invocation &inv, const std::vector<enrolink::UserId> &ids) {
    std::vector<long long> numbers;
    numbers.reserve(ids.size());
    for (const enrolink::UserId id : ids) {
        numbers.push_back(id.value());
    }
    const size_t count = ids.size();
    if (inv.json) {
        common::JsonObject object;
        object.boolean("ok", true)
            .number("count", static_cast<long long>(count))
            .raw("ids", common::json_numbers(numbers));
        return object.str() + "\n";
    }
    if (count == 0) {
        return "no users\n";
    }
    std::string shown;
    for (const long long id : numbers) {
        // An empty string so far means the first id, which takes no separator: ids 1, 2 and 5 give
        // "3 users: 1, 2, 5".
        shown += (shown.empty() ? "" : ", ") + std::to_string(id);
    }
    return std::to_string(count) + (count == 1 ? " user: " : " users: ") + shown + "\n";
}

std::string version_bytes_text(const Invocation &inv,
                               const std::array<uint8_t, enrolink::kVersionSize> &version) {
    const std::span<const uint8_t> bytes(version);
    if (inv.json) {
        common::JsonObject object;
        object.boolean("ok", true);
        add_bytes_fields("version", bytes, &object);
        return object.str() + "\n";
    }
    return "version " + shown_bytes(bytes) + "\n";
}

}  // namespace cli
