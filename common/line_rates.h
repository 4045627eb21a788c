// The line rates the tools set a port to (enrolink sniff --baud): the
// protocol's table, protocol::kRates, read from the command line once, and
// the one table of rates and their termios speeds (the C library keeps rows
// of its own for the rates uart_init takes; a test holds them to this one).
#ifndef ENROLINK_COMMON_LINE_RATES_H
#define ENROLINK_COMMON_LINE_RATES_H

#include <termios.h>

#include <span>
#include <string>

namespace common {

// The rate `text` names (decimal, or hex after "0x"), when it is one of the
// protocol's rates. Anything else throws a UsageError: "WHAT must be a
// number from 1 to 4000000, not 'TEXT'" when it is no number termios could
// take, else "WHAT must be a standard rate from 300 to 921600, not N".
unsigned parse_line_rate(const std::string &text, const std::string &what);

// A rate and the termios speed that names it.
struct TermiosRate {
    unsigned rate;
    speed_t speed;
};

// Every rate termios names on Linux, lowest first.
std::span<const TermiosRate> termios_rates();

// The termios speed of a rate of protocol::kRates (B115200 for 115200); B0
// for any other rate.
speed_t termios_speed(unsigned rate);

}  // namespace common

#endif
