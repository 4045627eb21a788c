#include "cli/run.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/bus_client.h"
#include "cli/device_words.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/stop_signals.h"
#include "common/library_messages.h"
#include "common/text.h"
#include "common/usage.h"
#include "enrolink.hpp"

namespace cli {

namespace {

// The words for people, with what to do where the tool knows: the device
// of a port failure, or of a silence on a port the user did not name.
std::string advice(const Invocation &inv, const common::FailureReport &failure) {
    std::string words = common::escaped(failure.words);
    switch (failure.kind) {
    case common::FailureKind::kWrongAnswer:
        return words + " (if an earlier command's answer came late, --clear discards it first)";
    case common::FailureKind::kPort:
        return device_in_messages(inv) + ": " + words;
    case common::FailureKind::kNoAnswer:
        return inv.device_source == DeviceSource::kOption
                   ? words
                   : words + " on " + device_in_messages(inv);
    default:
        return words;
    }
}

// A failed call as the tool tells it: the line for people (`what_failed`,
// the words and the tool's advice) and the report for --json, each saying,
// when the request went out and no whole answer came, that the module may
// have carried the call out (as enrolinkd says it).
std::pair<std::string, common::FailureReport> told(const Invocation &inv,
                                                   const std::string &what_failed,
                                                   const enrolink::Error &error) {
    common::FailureReport failure = failure_of(error);
    std::string line = what_failed + advice(inv, failure);
    if (protocol::may_have_acted(failure.kind, error.sent())) {
        const std::string maybe = std::string("; ") + protocol::kBusMaybeDone;
        line += maybe;
        failure.words += maybe;
    }
    return {std::move(line), std::move(failure)};
}

// "module_recv Error", the one message the library ends without a line end.
bool ends_unterminated(const enrolink::Error &error) {
    for (const common::LibraryMessage &message : common::library_messages()) {
        if (message.role == common::MessageRole::kEcho) {
            return !error.log().empty() && error.log().back() == message.text;
        }
    }
    return false;
}

// What SIGINT or SIGTERM while the command runs makes the tool say: what the
// module may still do, told as every failure is.
StopSignals::Farewell farewell(const Invocation &inv, const CliCommand &command) {
    const std::string words = command.after_interrupt != nullptr
                                  ? std::string("interrupted: ") + command.after_interrupt
                                  : "interrupted";
    auto [to_stderr, to_stdout] =
        failure_texts(inv, words, common::FailureKind::kInterrupted, words);
    return {std::move(to_stderr), std::move(to_stdout)};
}

// A failed call told: one line, and the JSON object with --json. A trace
// shown as it came is ended with a line end first where the library left
// none.
void report(const Invocation &inv, const std::string &what_failed, const enrolink::Error &error,
            bool opening = false) {
    if (inv.trace && ends_unterminated(error)) {
        std::fputc('\n', tool_stderr());
    }
    const auto *port = dynamic_cast<const enrolink::PortError *>(&error);
    if (port != nullptr && (error.log().empty() || (opening && port->error_number() != 0))) {
        // The path would not open, is no port or is busy: said of the
        // device as the tool names it.
        const std::string words = port_words(inv, *port);
        report_failure(inv, words, common::FailureKind::kPort, words);
        return;
    }
    const auto [line, failure] = told(inv, what_failed, error);
    report_failure(inv, line, failure);
}

// verify --loop: a line per result on standard output, each as it comes,
// until a signal ends the tool (exit status 130 on SIGINT) or --count
// results were printed.
int verify_again_and_again(enrolink::Module &module, const Invocation &inv) {
    bool any_failed = false;
    for (long done = 0; !inv.count || done < *inv.count; ++done) {
        try {
            const enrolink::User user =
                within(inv.timeout, [&](auto... budget) { return module.verify(budget...); });
            std::fputs(user_text(inv, "verified ", user).c_str(), stdout);
        } catch (const enrolink::Error &e) {
            any_failed = true;
            const auto [line, failure] = told(inv, "verify failed: ", e);
            std::fputs(failure_line(inv, line, failure).c_str(), stdout);
        }
        (void)std::fflush(stdout);
    }
    return any_failed ? kExitModule : kExitOk;
}

// users --all: every stored user's record, one a line; a user that cannot
// be read is reported in its place and the rest go on.
int every_user(enrolink::Module &module, const Invocation &inv) {
    const std::vector<enrolink::UserId> ids =
        within(inv.timeout, [&](auto... budget) { return module.user_ids(budget...); });
    bool any_failed = false;
    for (const enrolink::UserId id : ids) {
        try {
            const enrolink::User user =
                within(inv.timeout, [&](auto... budget) { return module.user(id, budget...); });
            std::fputs(user_text(inv, "", user).c_str(), stdout);
        } catch (const enrolink::Error &e) {
            any_failed = true;
            report(inv, "reading user " + std::to_string(id.value()) + " failed: ", e);
        }
        (void)std::fflush(stdout);
    }
    return any_failed ? kExitModule : kExitOk;
}

// The options that work on the port itself, not through enrolinkd.
void check_direct_options(const Invocation &inv) {
    const char *direct = inv.timeout     ? "--timeout"
                         : inv.loop      ? "--loop"
                         : inv.all_users ? "--all"
                                         : nullptr;
    if (direct != nullptr) {
        throw common::UsageError{std::string(direct) +
                                 " works on the port itself, not through enrolinkd (--bus)"};
    }
}

}  // namespace

common::FailureReport failure_of(const enrolink::Error &error) {
    common::FailureReport failure;
    // enrolink::Kind follows the kinds of protocol.json in their order.
    failure.kind = protocol::kKinds[static_cast<size_t>(error.kind())].kind;
    failure.stage = error.stage();
    if (const auto *refused = dynamic_cast<const enrolink::ModuleRefused *>(&error)) {
        failure.code = refused->code();
    }
    if (const auto *not_ready = dynamic_cast<const enrolink::NotReady *>(&error)) {
        failure.state = not_ready->state();
    }
    failure.log = error.log();
    std::string log;
    for (const std::string &line : failure.log) {
        log += line + "\n";
    }
    failure.words = common::explain_failure(log);
    return failure;
}

void report_opening(const Invocation &inv, const enrolink::Error &error) {
    report(inv, "cannot open ", error, true);
}

int run_module_command(const CliCommand &command, const Invocation &inv, std::string *summary) {
    if (inv.bus) {
        check_direct_options(inv);
        return run_bus_command(command, inv, summary);
    }
    if (inv.module) {
        throw common::UsageError{"--module names a module of enrolinkd: give --bus too"};
    }
    Results out;
    const ModuleCall call = prepare_call(command, inv, out);
    check_device_named(inv);
    // The library's lines are the exceptions' reasons; with --trace they also
    // reach standard error as they come, exactly as the library writes them.
    enrolink::set_log_level(inv.trace ? protocol::kLogTrace : 0);
    Progress progress(STDERR_FILENO, !inv.trace && command.waits_long && !inv.loop);
    StopSignals stop_signals;
    stop_signals.watch(farewell(inv, command), &progress);
    try {
        enrolink::Module module(inv.device);
        try {
            if (inv.clear) {
                module.drain();
            }
            if (inv.loop) {
                return verify_again_and_again(module, inv);
            }
            if (inv.all_users) {
                return every_user(module, inv);
            }
            progress.start();
            call(module);
        } catch (const enrolink::Error &e) {
            stop_signals.finish();
            progress.stop();
            report(inv, std::string(command.name()) + " failed: ", e);
            return kExitModule;
        }
    } catch (const enrolink::Error &e) {
        stop_signals.finish();
        report_opening(inv, e);
        return kExitModule;
    }
    stop_signals.finish();
    progress.stop();
    std::fputs(command.show(inv, out).c_str(), stdout);
    Invocation for_people = inv;
    for_people.json = false;
    *summary = command.show(for_people, out);
    summary->pop_back();  // its line end
    return kExitOk;
}

}  // namespace cli
