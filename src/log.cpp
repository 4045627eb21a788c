#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace {

// The only setting of the library: messages above it are dropped.
unsigned int log_level = 2;

}  // namespace

bool enrolink::log_enabled(int level) {
    // Compared unsigned, so a negative level counts as a very large one.
    return static_cast<unsigned int>(level) <= log_level;
}

extern "C" void set_log_level(uint32_t level) { log_level = level; }

extern "C" void log_print(int level, const char *fmt, ...) {
    if (!enrolink::log_enabled(level)) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    // A failed write to stderr has nowhere to be reported.
    (void)std::vfprintf(stderr, fmt, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    (void)std::fflush(stderr);
}
