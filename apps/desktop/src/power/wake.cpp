#include "power/wake.h"

#include "power/power.h"

#include <fmt/format.h>

namespace talvenor::desktop::power::wake {

bool WakeInfo::ready() const {
  for (const auto& a : adapters) {
    if (adapter_ready(a)) return true;
  }
  return false;
}

nlohmann::json WakeInfo::wire_json() const {
  nlohmann::json macs = nlohmann::json::array();
  nlohmann::json nets = nlohmann::json::array();
  for (const auto& a : adapters) {
    if (adapter_ready(a) && a.mac) macs.push_back(*a.mac);
    nlohmann::json net;
    net["ip"] = fmt::format("{}.{}.{}.{}", a.ipv4[0], a.ipv4[1], a.ipv4[2], a.ipv4[3]);
    net["prefix"] = a.prefix;
    nets.push_back(std::move(net));
  }
  nlohmann::json out;
  out["autoPacket"] = auto_packet;
  out["macs"] = std::move(macs);
  out["nets"] = std::move(nets);
  out["powerOn"] = power_on;
  out["ready"] = ready();
  return out;
}

WakeInfo current() {
  WakeInfo info;
  info.wol = reachable_while_asleep();
  return info;
}

}  // namespace talvenor::desktop::power::wake
