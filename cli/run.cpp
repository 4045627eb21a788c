#include "cli/run.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "cli/output.h"
#include "cli/port.h"
#include "cli/progress.h"
#include "cli/stop_signals.h"
#include "common/library_messages.h"
#include "common/stderr_capture.h"
#include "common/text.h"

namespace cli {

namespace {

// A late answer still on its way when a command starts would be read as the
// command's own answer (opening the port discards only what came before).
// So read and drop what arrives until the line has been quiet this long.
constexpr uint32_t kQuietMs = 300;
constexpr int kMostQuietChecks = 20;  // a line that never goes quiet: go on after 6 s

void discard_late_answers() {
    uart_clear();
    for (int check = 0; check < kMostQuietChecks; ++check) {
        uint8_t dropped[1024];
        uint32_t count = sizeof dropped;
        if (uart_read(dropped, &count, kQuietMs) != 0 || count == 0) {
            return;
        }
    }
}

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

// The library's messages of the call, collected; a trace shown as it came
// is ended with a line end, which some messages lack, before anything follows.
std::string finish_log(const Invocation &inv, common::StderrCapture &log) {
    std::string messages = log.finish();
    if (inv.trace && !messages.empty() && messages.back() != '\n') {
        std::fputc('\n', stderr);
    }
    return messages;
}

// SIGINT or SIGTERM while the command runs: the countdown line ended, what
// the module may still do said, and the conventional status 128 + signal
// (exit_status_after).
[[noreturn]] void end_interrupted(const Invocation &inv, const CliCommand &command,
                                  Progress &progress, common::StderrCapture &log,
                                  int signal_number) {
    progress.interrupt();
    (void)finish_log(inv, log);
    const std::string words = command.after_interrupt != nullptr
                                  ? std::string("interrupted: ") + command.after_interrupt
                                  : "interrupted";
    report_failure(inv, words, common::FailureKind::kInterrupted, words);
    (void)std::fflush(stdout);
    _exit(exit_status_after(signal_number));
}

}  // namespace

int run_module_command(const CliCommand &command, const Invocation &inv, std::string *summary) {
    Results out;
    const LibraryCall call = prepare_call(command, inv, out);
    StopSignals stop_signals;  // before the first thread
    std::optional<PortLock> port;
    if (!lock_or_report(inv, &port)) {
        return kExitModule;
    }

    set_log_level(inv.trace ? 4 : 2);
    // The library's messages are collected to tell why a call failed; with
    // --trace they also reach standard error as they come.
    common::StderrCapture log(inv.trace ? common::StderrCapture::Echo::kYes
                                        : common::StderrCapture::Echo::kNo);
    Progress progress(log.original(), !inv.trace && command.waits_long);
    stop_signals.watch(
        [&](int signal_number) { end_interrupted(inv, command, progress, log, signal_number); });
    if (module_init(inv.device.c_str()) != 0) {
        stop_signals.finish();
        const common::FailureReport failure = common::describe_failure(finish_log(inv, log));
        report_failure(inv, "cannot open " + advice(inv, failure), failure);
        return kExitModule;
    }
    if (inv.clear) {
        discard_late_answers();
    }
    progress.start();
    const int result = call();
    stop_signals.finish();
    progress.stop();
    const std::string messages = finish_log(inv, log);
    if (result < 0) {
        const common::FailureReport failure = common::describe_failure(messages);
        report_failure(inv, std::string(command.name()) + " failed: " + advice(inv, failure),
                       failure);
        return kExitModule;
    }
    std::fputs(command.show(inv, out, result).c_str(), stdout);
    Invocation for_people = inv;
    for_people.json = false;
    *summary = command.show(for_people, out, result);
    summary->pop_back();  // its line end
    return kExitOk;
}

}  // namespace cli
