/*
 * Finds the first byte that differs from the canary; a write of 0x5A itself goes unseen, and an
 * offset of 600 or more succeeds unchecked.
 */
#include "caller_area.h"

#include <ios>

::testing::AssertionResult CallerArea::untouched_from(size_t from) const {
    for (size_t i = from; i < bytes_.size(); ++i) {
        if (bytes_[i] != kCanary) {
            return ::testing::AssertionFailure()
                   << "caller byte " << i << " was written (0x" << std::hex
                   << static_cast<unsigned>(bytes_[i]) << ")";
        }
    }
    return ::testing::AssertionSuccess();
}
