#include "power/wake.h"

#include "power/power.h"

#include <algorithm>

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

nlohmann::ordered_json WakeInfo::capability_json() const {
  nlohmann::ordered_json out;
  out["powerOn"] = power_on;
  const bool is_ready = ready();
  out["ready"] = is_ready;
  if (is_ready) {
    out["reason"] = nullptr;
  } else if (adapters.empty()) {
    out["reason"] = "no_adapter";
  } else if (unknown) {
    out["reason"] = "unknown";
  } else if (std::any_of(adapters.begin(), adapters.end(), [](const Adapter& a) { return a.wake.has_value(); })) {
    out["reason"] = "device_wake_disabled";
  } else {
    out["reason"] = "womp_off";
  }
  return out;
}

WakeInfo current() {
  WakeInfo info;
  info.wol = reachable_while_asleep();
  return info;
}

}  // namespace talvenor::desktop::power::wake
