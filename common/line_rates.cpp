#include "common/line_rates.h"

#include <algorithm>
#include <iterator>

#include "common/numbers.h"
#include "common/usage.h"
#include "protocol/facts.h"

namespace common {

namespace {

// Every rate termios names on Linux, lowest first.
constexpr TermiosRate kTermiosRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Taken from the last row, so the table has to stay in ascending order.
constexpr unsigned kHighestTermiosRate = std::end(kTermiosRates)[-1].rate;

constexpr speed_t speed_named(unsigned rate) {
    for (const TermiosRate &entry : kTermiosRates) {
        if (entry.rate == rate) {
            return entry.speed;
        }
    }
    // B0 can mean "not found" because no row above holds it.
    return B0;
}

constexpr bool every_rate_has_a_speed() {
    return std::all_of(std::begin(protocol::kRates), std::end(protocol::kRates),
                       [](unsigned rate) { return speed_named(rate) != B0; });
}
static_assert(every_rate_has_a_speed(), "every rate of protocol.json is one termios names");

bool is_protocol_rate(unsigned rate) {
    return std::find(std::begin(protocol::kRates), std::end(protocol::kRates), rate) !=
           std::end(protocol::kRates);
}

}  // namespace

unsigned parse_line_rate(const std::string &text, const std::string &what) {
    // The upper bound keeps the value small enough for the cast to unsigned.
    const auto rate = static_cast<unsigned>(parse_number(text, 1, kHighestTermiosRate, what));
    if (!is_protocol_rate(rate)) {
        throw UsageError{what + " must be a standard rate from " +
                         std::to_string(std::begin(protocol::kRates)[0]) + " to " +
                         std::to_string(std::end(protocol::kRates)[-1]) + ", not " +
                         std::to_string(rate)};
    }
    return rate;
}

std::span<const TermiosRate> termios_rates() { return kTermiosRates; }

// A rate termios names but protocol::kRates lacks also gives B0.
speed_t termios_speed(unsigned rate) { return is_protocol_rate(rate) ? speed_named(rate) : B0; }

}  // namespace common
