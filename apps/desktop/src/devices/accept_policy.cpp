/*
 * Turns the kinds a request asks for and the host's settings into one decision. decide() judges
 * the general and the vpn part separately and lets the stricter answer win: a refusal beats a
 * question, and a question beats acceptance. decide_lan() fills a context with fixed values for
 * the local paths and goes through the same decide().
 */
#include "accept_policy.h"

#include <algorithm>

namespace talvenor::devices::accept_policy {

std::string_view wire_name(GeneralAcceptMode mode) {
  switch (mode) {
    case GeneralAcceptMode::Always: return "always";
    case GeneralAcceptMode::Never: return "never";
    case GeneralAcceptMode::Deny: return "deny";
    case GeneralAcceptMode::SameAccount: break;
  }
  return "sameAccount";
}

std::optional<GeneralAcceptMode> general_mode_from_wire(std::string_view word) {
  if (word == "sameAccount") return GeneralAcceptMode::SameAccount;
  if (word == "always") return GeneralAcceptMode::Always;
  if (word == "never") return GeneralAcceptMode::Never;
  if (word == "deny") return GeneralAcceptMode::Deny;
  return std::nullopt;
}

std::string Decision::debug() const {
  switch (kind) {
    case Kind::Prompt: return "Prompt";
    case Kind::Reject: return "Reject(\"" + reason + "\")";
    case Kind::Accept: break;
  }
  return "Accept";
}

std::vector<ConnectionKind> parse_kinds(const std::optional<std::vector<std::string>>& texts) {
  bool general = false;
  bool vpn = false;
  if (texts) {
    for (const auto& t : *texts) {
      if (t == "general") general = true;
      if (t == "vpn") vpn = true;
    }
  }
  std::vector<ConnectionKind> kinds;
  // General is the fallback whenever "vpn" is absent, so the result is never empty: no list or
  // ["foo"] gives [General], while ["vpn"] alone gives just [Vpn].
  if (general || !vpn) kinds.push_back(ConnectionKind::General);
  if (vpn) kinds.push_back(ConnectionKind::Vpn);
  return kinds;
}

namespace {

Decision general_part(const AcceptContext& c) {
  // Tested before the mode, so an active pairing or a LAN PIN is accepted even under Deny.
  if (c.allow_all || c.paired_active || c.channel == AcceptChannel::LanPin) return Decision::accept();
  switch (c.general_mode) {
    case GeneralAcceptMode::SameAccount: return c.same_account ? Decision::accept() : Decision::prompt();
    case GeneralAcceptMode::Always: return Decision::accept();
    // Never means never without asking: the user still gets the question, and only Deny refuses
    // outright.
    case GeneralAcceptMode::Never: return Decision::prompt();
    case GeneralAcceptMode::Deny: break;
  }
  return Decision::reject("rejected");
}

std::string unready_code(std::string_view reason) {
  if (reason == "vpn_helper_busy") return "vpn_peer_busy";
  if (reason == "vpn_helper_outdated" || reason == "vpn_helper_broken") return "vpn_peer_needs_repair";
  if (reason == "vpn_not_installed") return "vpn_peer_not_installed";
  return "vpn_not_ready";
}

Decision vpn_part(const AcceptContext& c) {
  // Readiness comes before allow_all, because permission cannot help while the VPN is unable to
  // run: the request is refused with a code for the peer.
  if (c.vpn_unready_reason) return Decision::reject(unready_code(*c.vpn_unready_reason));
  if (c.allow_all) return Decision::accept();
  switch (c.vpn_permission) {
    case KindPermission::Allow: return Decision::accept();
    case KindPermission::Ask: return Decision::prompt();
    case KindPermission::Deny: break;
  }
  return Decision::reject("vpn_denied");
}

}  // namespace

Decision decide(const std::vector<ConnectionKind>& kinds, const AcceptContext& context) {
  if (kinds.empty()) return Decision::accept();
  std::optional<Decision> general;
  std::optional<Decision> vpn;
  if (std::ranges::find(kinds, ConnectionKind::General) != kinds.end()) general = general_part(context);
  if (std::ranges::find(kinds, ConnectionKind::Vpn) != kinds.end()) vpn = vpn_part(context);
  using K = Decision::Kind;
  // When both parts refuse, the general reason is the one told: mode Deny with vpn permission Deny
  // gives "rejected", not "vpn_denied".
  if (general && general->kind == K::Reject) return *general;
  if (vpn && vpn->kind == K::Reject) return *vpn;
  if ((general && general->kind == K::Prompt) || (vpn && vpn->kind == K::Prompt)) return Decision::prompt();
  return Decision::accept();
}

Decision decide_lan(AcceptChannel channel, const std::optional<std::vector<std::string>>& kinds,
                    const std::optional<std::string>& unready_reason) {
  AcceptContext context;
  context.vpn_unready_reason = unready_reason;
  context.general_mode = GeneralAcceptMode::SameAccount;
  context.channel = channel;
  context.vpn_permission = KindPermission::Ask;
  // A token reconnect passes the general part as an active pairing and a PIN passes by its
  // channel. With permission Ask, a ready vpn part still prompts, so ["general","vpn"] ends as a
  // prompt on either path.
  context.paired_active = channel == AcceptChannel::LanToken;
  return decide(parse_kinds(kinds), context);
}

}  // namespace talvenor::devices::accept_policy
