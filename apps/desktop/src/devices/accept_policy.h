// What this host does with an incoming connection: accept, ask the user, or
// refuse with a reason the requesting device is told. Pure: no files, no
// locks, callable from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::devices::accept_policy {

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

// Ordered: general before vpn.
enum class ConnectionKind : std::uint8_t { General, Vpn };

constexpr std::string_view wire_name(ConnectionKind kind) {
  return kind == ConnectionKind::Vpn ? "vpn" : "general";
}

enum class GeneralAcceptMode : std::uint8_t { SameAccount, Always, Never, Deny };

// "sameAccount", "always", "never", "deny".
std::string_view wire_name(GeneralAcceptMode mode);
std::optional<GeneralAcceptMode> general_mode_from_wire(std::string_view word);

// How the request arrived.
enum class AcceptChannel : std::uint8_t { Cloud, LanPin, LanToken };

struct Decision {
  enum class Kind : std::uint8_t { Accept, Prompt, Reject };
  Kind kind = Kind::Accept;
  std::string reason;  // Reject only

  static Decision accept() { return {Kind::Accept, {}}; }
  static Decision prompt() { return {Kind::Prompt, {}}; }
  static Decision reject(std::string reason) { return {Kind::Reject, std::move(reason)}; }
  bool is_accept() const { return kind == Kind::Accept; }

  // Accept, Prompt, Reject("rejected").
  std::string debug() const;

  friend bool operator==(const Decision&, const Decision&) = default;
};

struct AcceptContext {
  std::optional<std::string> vpn_unready_reason;
  GeneralAcceptMode general_mode = GeneralAcceptMode::SameAccount;
  AcceptChannel channel = AcceptChannel::Cloud;
  KindPermission vpn_permission = KindPermission::Ask;
  bool paired_active = false;
  bool same_account = false;
  bool allow_all = false;
};

// Known texts only, sorted and without repeats; nothing known gives [general].
std::vector<ConnectionKind> parse_kinds(const std::optional<std::vector<std::string>>& texts);

Decision decide(const std::vector<ConnectionKind>& kinds, const AcceptContext& context);

// The LAN paths: mode sameAccount, permission ask, paired_active only for a
// token reconnect, no account and no allow-all.
Decision decide_lan(AcceptChannel channel, const std::optional<std::vector<std::string>>& kinds,
                    const std::optional<std::string>& unready_reason);

}  // namespace talvenor::devices::accept_policy
