// Bytes as hexadecimal text and back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvenor::base {

// Two lowercase digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// The bytes of an even number of digits in either case; none for an odd
// length or any other character.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace talvenor::base
