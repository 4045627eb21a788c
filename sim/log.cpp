#include "sim/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace vmod::program {

namespace {

// Log lines not yet taken by the reader of standard error: past this, more
// are dropped (and counted) rather than holding up an answer.
constexpr size_t kMostLogHeld = size_t{64} * 1024;

std::string log_lines_dropped(const common::DroppedLines &dropped) {
    return "enrolink-sim: " + std::to_string(dropped.count) +
           (dropped.count == 1 ? " log line" : " log lines") +
           " dropped: standard error did not keep up\n";
}

}  // namespace

Log::Log() : writer_(STDERR_FILENO, kMostLogHeld, log_lines_dropped) {}

void Log::line(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    writer_.put(text);
    writer_.flush();
}

}  // namespace vmod::program
