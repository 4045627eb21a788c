// A caller's buffer or record for the tests that check what a call wrote.
#ifndef ENROLINK_TESTS_CALLER_AREA_H
#define ENROLINK_TESTS_CALLER_AREA_H

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "enrolink.h"

// A caller's buffer or record, every byte set to a canary first, so that a
// test sees each byte a call wrote.
class CallerArea {
  public:
    static constexpr uint8_t kCanary = 0x5A;
    static constexpr size_t kSize = 600;  // more than any command writes

    CallerArea() { bytes_.fill(kCanary); }

    uint8_t *bytes() { return bytes_.data(); }
    module_user_info *record() { return reinterpret_cast<module_user_info *>(bytes_.data()); }
    std::vector<uint8_t> first(size_t count) const {
        return {bytes_.begin(), bytes_.begin() + count};
    }

    // Success when every byte from `from` on still holds the canary;
    // otherwise names the first one written.
    ::testing::AssertionResult untouched_from(size_t from = 0) const;

  private:
    std::array<uint8_t, kSize> bytes_;
};

#endif
