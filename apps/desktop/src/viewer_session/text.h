// Bytes from a peer as UTF-8 text, invalid sequences replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace talvenor::viewer_session {

std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace talvenor::viewer_session
