#include "devices/accept_policy.h"

#include <gtest/gtest.h>

namespace talvenor::devices::accept_policy {
namespace {

using K = ConnectionKind;
using Mode = GeneralAcceptMode;

TEST(AcceptPolicy, ParseKindsSortsDropsUnknownAndDefaultsToGeneral) {
  using V = std::vector<std::string>;
  EXPECT_EQ(parse_kinds(V{"vpn", "general", "vpn", "screen"}), (std::vector<K>{K::General, K::Vpn}));
  EXPECT_EQ(parse_kinds(std::nullopt), std::vector<K>{K::General});
  EXPECT_EQ(parse_kinds(V{}), std::vector<K>{K::General});
  EXPECT_EQ(parse_kinds(V{"screen", "VPN"}), std::vector<K>{K::General});
  EXPECT_EQ(parse_kinds(V{"vpn"}), std::vector<K>{K::Vpn});
}

struct Case {
  const char* name;
  std::vector<K> kinds;
  AcceptContext context;
  Decision expected;
};

AcceptContext ctx(Mode mode, KindPermission vpn = KindPermission::Ask, bool paired = false, bool same = false,
                  bool all = false, AcceptChannel channel = AcceptChannel::Cloud,
                  std::optional<std::string> unready = std::nullopt) {
  return AcceptContext{std::move(unready), mode, channel, vpn, paired, same, all};
}

TEST(AcceptPolicy, DecisionTable) {
  const std::vector<Case> cases = {
      {"no kinds", {}, ctx(Mode::Deny), Decision::accept()},
      {"trusted by pairing beats deny", {K::General}, ctx(Mode::Deny, KindPermission::Ask, true), Decision::accept()},
      {"trusted by allow-all", {K::General}, ctx(Mode::Deny, KindPermission::Ask, false, false, true),
       Decision::accept()},
      {"trusted by LAN PIN", {K::General},
       ctx(Mode::Deny, KindPermission::Ask, false, false, false, AcceptChannel::LanPin), Decision::accept()},
      {"same account accepted", {K::General}, ctx(Mode::SameAccount, KindPermission::Ask, false, true),
       Decision::accept()},
      {"other account asks", {K::General}, ctx(Mode::SameAccount), Decision::prompt()},
      {"always", {K::General}, ctx(Mode::Always), Decision::accept()},
      {"never asks", {K::General}, ctx(Mode::Never), Decision::prompt()},
      {"deny rejects even when vpn prompts", {K::General, K::Vpn}, ctx(Mode::Deny), Decision::reject("rejected")},
      {"never + allow prompts", {K::General, K::Vpn}, ctx(Mode::Never, KindPermission::Allow), Decision::prompt()},
      {"always + deny rejects vpn", {K::General, K::Vpn}, ctx(Mode::Always, KindPermission::Deny),
       Decision::reject("vpn_denied")},
      {"vpn busy beats allow-all", {K::Vpn}, ctx(Mode::Always, KindPermission::Allow, false, false, true,
                                                 AcceptChannel::Cloud, "vpn_helper_busy"),
       Decision::reject("vpn_peer_busy")},
      {"vpn outdated", {K::Vpn}, ctx(Mode::Always, KindPermission::Allow, false, false, false, AcceptChannel::Cloud,
                                     "vpn_helper_outdated"),
       Decision::reject("vpn_peer_needs_repair")},
      {"vpn broken", {K::Vpn}, ctx(Mode::Always, KindPermission::Allow, false, false, false, AcceptChannel::Cloud,
                                   "vpn_helper_broken"),
       Decision::reject("vpn_peer_needs_repair")},
      {"vpn not installed", {K::Vpn}, ctx(Mode::Always, KindPermission::Allow, false, false, false,
                                          AcceptChannel::Cloud, "vpn_not_installed"),
       Decision::reject("vpn_peer_not_installed")},
      {"vpn unmeasured", {K::Vpn}, ctx(Mode::Always, KindPermission::Allow, false, false, false,
                                       AcceptChannel::Cloud, "vpn_unmeasured"),
       Decision::reject("vpn_not_ready")},
      {"vpn allow-all", {K::Vpn}, ctx(Mode::Deny, KindPermission::Deny, false, false, true), Decision::accept()},
      {"vpn allow", {K::Vpn}, ctx(Mode::Deny, KindPermission::Allow), Decision::accept()},
      {"vpn ask", {K::Vpn}, ctx(Mode::Deny, KindPermission::Ask), Decision::prompt()},
      {"vpn deny ignores pairing", {K::Vpn}, ctx(Mode::Always, KindPermission::Deny, true, true),
       Decision::reject("vpn_denied")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.kinds, c.context), c.expected) << c.name;
  }
}

TEST(AcceptPolicy, LanPathsNeverPromptNorRefuse) {
  EXPECT_EQ(decide_lan(AcceptChannel::LanToken, std::nullopt, std::string("vpn_unmeasured")), Decision::accept());
  AcceptContext pin;
  pin.vpn_unready_reason = "vpn_unmeasured";
  pin.channel = AcceptChannel::LanPin;
  EXPECT_EQ(decide({K::General}, pin), Decision::accept());
  // Only the token path counts as paired.
  EXPECT_EQ(decide_lan(AcceptChannel::Cloud, std::nullopt, std::nullopt), Decision::prompt());
}

TEST(AcceptPolicy, DebugFormsAndModeNames) {
  EXPECT_EQ(Decision::accept().debug(), "Accept");
  EXPECT_EQ(Decision::prompt().debug(), "Prompt");
  EXPECT_EQ(Decision::reject("rejected").debug(), "Reject(\"rejected\")");
  for (auto mode : {Mode::SameAccount, Mode::Always, Mode::Never, Mode::Deny}) {
    EXPECT_EQ(general_mode_from_wire(wire_name(mode)), mode);
  }
  EXPECT_EQ(general_mode_from_wire("SameAccount"), std::nullopt);
}

}  // namespace
}  // namespace talvenor::devices::accept_policy
