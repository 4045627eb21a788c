// Numbers typed by people on the command line, read the same way by every
// tool: decimal, or hex after "0x".
#ifndef ENROLINK_COMMON_NUMBERS_H
#define ENROLINK_COMMON_NUMBERS_H

#include <string>

namespace common {

// The value of `text` (decimal digits, or "0x"/"0X" and hex digits; no sign,
// no spaces) when it lies from `low` to `high`. Anything else throws a
// UsageError: "WHAT must be a number from LOW to HIGH, not 'TEXT'" (TEXT
// quoted as by common::quoted).
long parse_number(const std::string &text, long low, long high, const std::string &what);

}  // namespace common

#endif
