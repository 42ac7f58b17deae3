// The host's usable local network interfaces, and the Wi-Fi addresses that
// ICE leaves out when a wired interface reaches the same subnet, so that
// media takes the wired path.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::network::net_iface {

using Ipv4 = std::array<std::uint8_t, 4>;

// One usable IPv4 address of one interface.
struct IfaceInfo {
  std::string name;
  Ipv4 address{};
  Ipv4 netmask{255, 255, 255, 0};
  bool wifi = false;
  bool operator==(const IfaceInfo&) const = default;
};

struct Exclusion {
  std::string name;
  Ipv4 address{};
  bool operator==(const Exclusion&) const = default;
};

std::string to_text(const Ipv4& address);
std::uint8_t prefix_length(const Ipv4& netmask);
bool is_private(const Ipv4& address);

// The kind of an interface: false wired, true Wi-Fi, none for every other
// kind (loopback, tunnels, ...). `hardware_type` is its ARPHRD_* value.
using KindProbe = std::function<std::optional<bool>(std::string_view name, std::uint16_t hardware_type)>;
// Ethernet framing is wired unless the wireless extensions answer for the
// interface or sysfs shows it as a wlan device.
KindProbe system_kind_probe();

// The up and running wired and Wi-Fi interfaces with private IPv4
// addresses, one entry per address, in the system's order.
std::vector<IfaceInfo> enumerate(const KindProbe& kind = system_kind_probe());

// The Wi-Fi addresses in a subnet that a wired entry also reaches (the wired
// netmask decides); none when nothing is to be left out.
std::optional<std::vector<Exclusion>> decide_exclusions(const std::vector<IfaceInfo>& interfaces);

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The filter memory of the network::net_iface::State in use (see
// network/net_iface_state.h): a failure soon after a filter was built turns
// filtering off for a while. The clock is the steady one unless a test
// installs another.
void install_clock(Clock clock);
std::optional<std::vector<Exclusion>> wifi_exclusions(const KindProbe& kind = system_kind_probe());
// Records that a non-empty exclusion list was made just now.
void note_filter_built();
void note_pc_failed();
bool recent_filtered_failure();

// What a connection set-up gathers on: nothing to leave out when wired
// preference is off or a filtered connection failed lately; otherwise the
// exclusions of now.
std::optional<std::vector<Exclusion>> exclusions_for_new_connection(bool prefer_wired,
                                                                    const KindProbe& kind = system_kind_probe());

}  // namespace talvenor::network::net_iface
