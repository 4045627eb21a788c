#include "cli/end_on_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "cli/output.h"
#include "cli/run.h"

namespace cli {

EndOnSignal::EndOnSignal(const Invocation &inv)
    : standard_error_(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) {
    signals_.watch([this, &inv](int signal_number) {
        if (standard_error_.valid()) {
            (void)dup2(standard_error_.get(), STDERR_FILENO);
        }
        // Held to the end, so that no line of the command follows the object.
        flockfile(stdout);
        report_failure(inv, "interrupted", common::FailureKind::kInterrupted, "interrupted");
        (void)std::fflush(stdout);
        _exit(exit_status_after(signal_number));
    });
}

}  // namespace cli
