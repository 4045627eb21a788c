// Bytes as hex digits, for people and for the simulator's store file.
#ifndef ENROLINK_TOOLS_HEX_H
#define ENROLINK_TOOLS_HEX_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tools {

// Two lower-case digits per byte, nothing between them: "ef00aa".
std::string hex(std::span<const uint8_t> bytes);

// Two digits per byte, a space between bytes, and " ..." after the first
// `limit` bytes when there are more: "ef 00 aa ...".
std::string spaced_hex(std::span<const uint8_t> bytes, size_t limit);

// Reads exactly out.size() bytes written as by hex(); false, with `out` in
// an unspecified state, when `digits` is anything else.
bool parse_hex(const std::string &digits, std::span<uint8_t> out);

}  // namespace tools

#endif
