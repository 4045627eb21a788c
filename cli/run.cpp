#include "run.h"

#include <cstdio>
#include <optional>
#include <string>

#include "library_messages.h"
#include "progress.h"
#include "stderr_capture.h"

namespace cli {

int run_module_command(const CliCommand &command, const Invocation &inv) {
    Results out;
    const LibraryCall call = prepare_call(command, inv, out);

    set_log_level(inv.trace ? 4 : 2);
    int result = -1;
    std::string failure;
    {
        // With --trace the library's messages go straight to the terminal;
        // otherwise they are collected and told in one line.
        std::optional<tools::StderrCapture> log;
        if (!inv.trace) {
            log.emplace();
        }
        if (module_init(inv.device.c_str()) != 0) {
            const std::string why = log ? log->finish() : "";
            std::fprintf(stderr, "enrolink: cannot open %s: %s\n", inv.device.c_str(),
                         why.empty() ? "failed" : tools::explain_failure(why).c_str());
            return kExitModule;
        }
        {
            Progress progress(log ? log->original() : 2, !inv.trace && command.waits_long);
            result = call();
        }
        if (log) {
            failure = log->finish();
        }
    }
    if (result < 0) {
        std::fprintf(stderr, "enrolink: %s failed: %s\n", command.name(),
                     inv.trace ? "see the trace above" : tools::explain_failure(failure).c_str());
        return kExitModule;
    }
    command.print(inv, out, result);
    return kExitOk;
}

}  // namespace cli
