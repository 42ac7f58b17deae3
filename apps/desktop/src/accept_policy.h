// Whether a remote device may use this host's tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace talvenor::accept_policy {

enum class KindPermission : std::uint8_t { Ask, Allow, Deny };

// "ask", "allow", "deny".
constexpr std::string_view wire_name(KindPermission kind) {
  switch (kind) {
    case KindPermission::Allow: return "allow";
    case KindPermission::Deny: return "deny";
    case KindPermission::Ask: break;
  }
  return "ask";
}

// Exactly one of the three names (case-sensitive); anything else is none.
constexpr std::optional<KindPermission> kind_permission_from_wire(std::string_view word) {
  if (word == "ask") return KindPermission::Ask;
  if (word == "allow") return KindPermission::Allow;
  if (word == "deny") return KindPermission::Deny;
  return std::nullopt;
}

}  // namespace talvenor::accept_policy
