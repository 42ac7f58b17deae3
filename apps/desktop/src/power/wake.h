// The host's readiness to be woken by a Wake-on-LAN packet: the measured
// adapters, kept from the last measurement, with the live system setting.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvenor::network::net_iface {
struct IfaceInfo;
}

namespace talvenor::power::wake {

// One network adapter that could receive a wake packet.
struct Adapter {
  std::optional<std::string> mac;
  std::array<std::uint8_t, 4> ipv4{};
  std::optional<bool> wake;  // none: follows the system setting
  std::uint8_t prefix = 0;
  bool operator==(const Adapter&) const = default;
};

struct Measured {
  std::vector<Adapter> adapters;
  bool unknown = false;  // the adapters' wake settings could not be read
};

struct WakeInfo {
  std::vector<Adapter> adapters;
  bool wol = false;  // the system's Wake-on-LAN setting when read
  bool unknown = false;
  bool auto_packet = true;
  bool power_on = false;

  bool adapter_ready(const Adapter& a) const { return a.wake.value_or(wol); }
  bool ready() const;
  // {"powerOn","ready","reason"}
  nlohmann::json capability_json() const;
  // {"autoPacket","macs","nets":[{"ip","prefix"}],"powerOn","ready"}
  nlohmann::json wire_json() const;
};

// What the system says of one adapter's wake options: the ethtool option
// bits, or the errno of a refused or unsupported query.
class WolQuery {
 public:
  virtual ~WolQuery() = default;
  virtual std::expected<std::uint32_t, int> options(std::string_view interface_name) = 0;
  virtual std::optional<std::string> mac(std::string_view interface_name) = 0;
};

// The ethtool query and the interface's hardware address, kept by the
// power::State in use; tests install their own. Returns the previous one.
std::shared_ptr<WolQuery> install_query(std::shared_ptr<WolQuery> query);

// One measurement of `interfaces`: an adapter whose options read says
// whether it wakes on a magic packet; a driver without wake support says
// no; a refused query leaves the adapter following the system setting, and
// when no adapter could be read at all the measurement is unknown.
Measured measure(const std::vector<network::net_iface::IfaceInfo>& interfaces, WolQuery& query);

// Measures and stores when `awake` (the host's power state says so); a host
// going to sleep or away keeps its last measurement. Blocks: run it off the
// runtime's workers.
void refresh(bool awake);
WakeInfo current();

}  // namespace talvenor::power::wake
