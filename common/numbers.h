// Numbers typed by people on the command line, read the same way by every
// tool: decimal, or hex after "0x"; and numbers written without printf, as
// the decoders write several for every frame.
#ifndef ENROLINK_COMMON_NUMBERS_H
#define ENROLINK_COMMON_NUMBERS_H

#include <string>

namespace common {

// The value of `text` (decimal digits, or "0x"/"0X" and hex digits; no sign,
// no spaces) when it lies from `low` to `high`. Anything else throws a
// UsageError: "WHAT must be a number from LOW to HIGH, not 'TEXT'" (TEXT
// quoted as by common::quoted).
long parse_number(const std::string &text, long low, long high, const std::string &what);

// Writes `value` as exactly `width` decimal digits (leading zeros kept,
// higher digits dropped) ending at `end`; returns where they start.
char *write_digits(char *end, unsigned long long value, int width);

// `value` in decimal, added to the end of `out`.
void append_decimal(std::string *out, unsigned long long value);

// Writes `value` / 10^decimals with `decimals` digits after the point
// ("1.250" for 1250 and 3) ending at `end`; returns where it starts.
char *write_fixed_point(char *end, unsigned long long value, int decimals);

}  // namespace common

#endif
