// The computer's name as this device shows it to others.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvenor::base {

inline constexpr std::string_view kFallbackHostName = "Talvenor Desktop";

// The host name (invalid UTF-8 replaced) with a trailing ".local" removed;
// `fallback` when the host name cannot be read or is empty.
std::string get_hostname(std::string_view fallback = kFallbackHostName);

// The rule above applied to a given raw host name (nullopt: unreadable).
std::string display_name_from(const std::optional<std::string>& raw, std::string_view fallback = kFallbackHostName);

}  // namespace talvenor::base
