// Where the system would send a packet: an "ip route get"-style lookup over
// rtnetlink. No packet is sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace talvenor::vpn::route_query {

struct RoutePath {
  std::optional<std::string> interface;
  bool is_default = false;
  std::optional<std::uint32_t> gateway;  // host order; IPv4 next hops only
};

using Ipv6 = std::array<std::uint8_t, 16>;

// None: no route (or the lookup failed).
std::optional<RoutePath> route_iface(std::uint32_t destination);
std::optional<RoutePath> route_iface6(const Ipv6& destination);

}  // namespace talvenor::vpn::route_query
