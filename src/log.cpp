#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace {

// The only setting of the library: messages above it are dropped.
unsigned int log_level = 2;

}  // namespace

extern "C" void set_log_level(uint32_t level) { log_level = level; }

extern "C" void log_print(int level, const char *fmt, ...) {
    // Compared unsigned, so a negative level counts as a very large one.
    if (log_level < static_cast<unsigned int>(level)) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    // A failed write to stderr has nowhere to be reported.
    (void)std::vfprintf(stderr, fmt, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    (void)std::fflush(stderr);
}
