#include "network/ice_filter.h"

#include <set>
#include <string>
#include <utility>

namespace talvenor::network::net_iface {

webrtc::AddressFilter address_filter(const std::vector<Exclusion>& exclusions) {
  std::set<std::string, std::less<>> excluded;
  for (const auto& e : exclusions) excluded.insert(to_text(e.address));
  return [excluded = std::move(excluded)](const webrtc::LocalAddress& address) {
    if (address.ipv6) return true;
    return !excluded.contains(address.address);
  };
}

webrtc::GatheringFilter gathering_filter(bool prefer_wired, const KindProbe& kind) {
  webrtc::GatheringFilter out;
  if (auto exclusions = exclusions_for_new_connection(prefer_wired, kind)) {
    out.filter = address_filter(*exclusions);
    out.on_failed = [] { note_pc_failed(); };
  }
  return out;
}

void install_ice_filter(std::function<bool()> prefer_wired) {
  webrtc::set_default_gathering_filter([prefer_wired = std::move(prefer_wired)] {
    return gathering_filter(!prefer_wired || prefer_wired());
  });
}

}  // namespace talvenor::network::net_iface
