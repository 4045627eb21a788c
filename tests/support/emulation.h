// Whether the tests run under an emulator: CTest sets ENROLINK_EMULATOR in
// every test's environment (cmake/emulator.cmake), to the emulator's command
// line in a cross build and empty in a native one. A case that the emulator
// cannot run skips itself with the reason, only there: on a real machine of
// the target's kind it always runs.
#ifndef ENROLINK_TESTS_SUPPORT_EMULATION_H
#define ENROLINK_TESTS_SUPPORT_EMULATION_H

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport {

inline bool under_emulation() {
    const char *emulator = std::getenv("ENROLINK_EMULATOR");
    return emulator != nullptr && *emulator != '\0';
}

}  // namespace testsupport

// Skips the running case under an emulator, printing why.
#define SKIP_UNDER_EMULATION(reason)                                                        \
    do {                                                                                    \
        if (testsupport::under_emulation()) {                                               \
            GTEST_SKIP() << "skipped under emulation (" << std::getenv("ENROLINK_EMULATOR") \
                         << "): " << (reason);                                              \
        }                                                                                   \
    } while (false)

#endif  // ENROLINK_TESTS_SUPPORT_EMULATION_H
