// The host's wake-on-network description, as the signaling service hears of
// it in host-state messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvenor::desktop::power::wake {

// One network adapter that could receive a wake packet.
struct Adapter {
  std::optional<std::string> mac;
  std::array<std::uint8_t, 4> ipv4{};
  std::optional<bool> wake;  // none: follows the system setting
  std::uint8_t prefix = 0;
};

struct WakeInfo {
  std::vector<Adapter> adapters;
  bool wol = false;  // the system's Wake-on-LAN setting when read
  bool unknown = false;
  bool auto_packet = true;
  bool power_on = false;

  bool adapter_ready(const Adapter& a) const { return a.wake.value_or(wol); }
  bool ready() const;
  // {"autoPacket","macs","nets":[{"ip","prefix"}],"powerOn","ready"}
  nlohmann::json wire_json() const;
  // The pages' form, in this order: {"powerOn","ready","reason"}; the reason
  // is null when ready, else why not.
  nlohmann::ordered_json capability_json() const;
};

// The current description: the measured adapters (none is measured in this
// program yet) with the live Wake-on-LAN setting.
WakeInfo current();

}  // namespace talvenor::desktop::power::wake
