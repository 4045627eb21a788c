#include "service/log.h"

#include <unistd.h>

#include <string>

#include "common/lossy_writer.h"

namespace service {

namespace {

// Lines not yet taken by the reader of standard error: past this, more are
// dropped (and counted) rather than holding up the main loop.
constexpr size_t kMostLogHeld = size_t{256} * 1024;
// At exit, how long a reader that takes nothing is waited for.
constexpr int kExitPatienceMs = 200;

std::string lines_dropped(const common::DroppedLines &dropped) {
    return "enrolinkd: " + std::to_string(dropped.count) +
           (dropped.count == 1 ? " log line" : " log lines") +
           " dropped: standard error did not keep up\n";
}

common::LossyWriter &writer() {
    static common::LossyWriter lines(STDERR_FILENO, kMostLogHeld, lines_dropped);
    return lines;
}

}  // namespace

void log_line(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    writer().put(whole);
    writer().flush();
}

void finish_log() { (void)writer().finish(kExitPatienceMs); }

}  // namespace service
