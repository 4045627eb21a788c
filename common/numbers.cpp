#include "common/numbers.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <iterator>

#include "common/text.h"
#include "common/usage.h"

namespace common {

namespace {

int digit_value(char c, int base) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isdigit(byte) != 0) {
        return c - '0';
    }
    if (base == 16 && std::isxdigit(byte) != 0) {
        // 'F' becomes 'f', then 5 + 10 = 15.
        return std::tolower(byte) - 'a' + 10;
    }
    return -1;
}

// Digits only, so "+1", " 1", "1e3" and "-1" are all refused; a leading zero
// is decimal, never octal.
bool read_digits(const std::string &digits, int base, long high, long *value) {
    if (digits.empty()) {
        return false;
    }
    long result = 0;
    for (char c : digits) {
        const int digit = digit_value(c, base);
        // Tested before multiplying, so the product stays within `high`. With high 4000000 and
        // base 10, "4000001" reaches 400000 and passes here, then fails the check after its last
        // digit is added.
        if (digit < 0 || result > high / base) {
            return false;
        }
        result = result * base + digit;
        if (result > high) {
            return false;
        }
    }
    *value = result;
    return true;
}

}  // namespace

long parse_number(const std::string &text, long low, long high, const std::string &what) {
    // A bare "0x" counts as hex, leaves no digits and is refused.
    const bool is_hex = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    long value = 0;
    if (!read_digits(is_hex ? text.substr(2) : text, is_hex ? 16 : 10, high, &value) ||
        value < low) {
        throw UsageError{what + " must be a number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not " + quoted(text)};
    }
    return value;
}

void append_decimal(std::string *out, unsigned long long value) {
    char digits[24];
    const char *end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out->append(digits, static_cast<size_t>(end - digits));
}

namespace {

// "00" to "99": two digits at a time.
constexpr auto kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

}  // namespace

char *write_digits(char *end, unsigned long long value, int width) {
    for (; width >= 2; width -= 2) {
        end -= 2;
        std::memcpy(end, &kDigitPairs[2 * (value % 100)], 2);
        value /= 100;
    }
    if (width == 1) {
        *--end = static_cast<char>('0' + value % 10);
    }
    return end;
}

char *write_fixed_point(char *end, unsigned long long value, int decimals) {
    unsigned long long whole = value;
    for (int i = 0; i < decimals; ++i) {
        whole /= 10;
    }
    char *at = write_digits(end, value, decimals);
    *--at = '.';
    do {
        *--at = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    return at;
}

}  // namespace common
