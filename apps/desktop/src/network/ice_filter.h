// Wired preference for every ICE agent of the program: the Wi-Fi addresses
// that share a subnet with a wired one are left out of gathering.
#pragma once

#include <functional>
#include <vector>

#include "network/net_iface.h"
#include "talvenor/webrtc/gathering.h"

namespace talvenor::network::net_iface {

// Rejects exactly the excluded IPv4 addresses; IPv6 and the rest pass.
webrtc::AddressFilter address_filter(const std::vector<Exclusion>& exclusions);

// What an agent gathers with when it starts: `prefer_wired` is read then,
// so a settings change reaches the next connection.
webrtc::GatheringFilter gathering_filter(bool prefer_wired, const KindProbe& kind = system_kind_probe());

// Installs gathering_filter as the process's default for agents whose
// configuration has no filter of their own.
void install_ice_filter(std::function<bool()> prefer_wired);

}  // namespace talvenor::network::net_iface
