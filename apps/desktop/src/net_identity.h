// The computer's name as this device shows it to others.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvenor::net_identity {

inline constexpr std::string_view kFallbackName = "Talvenor Desktop";

// The host name with a trailing ".local" removed; `fallback` when the host
// name cannot be read or is empty.
std::string get_hostname(std::string_view fallback = kFallbackName);

// The rule above applied to a given raw host name (nullopt: unreadable).
std::string display_name_from(const std::optional<std::string>& raw, std::string_view fallback = kFallbackName);

}  // namespace talvenor::net_identity
