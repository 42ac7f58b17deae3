// Where the system would send a packet: an "ip route get"-style lookup over
// rtnetlink. No packet is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talvenor::vpn::route_query {

struct RoutePath {
  std::optional<std::string> interface;
  bool is_default = false;
  std::optional<std::uint32_t> gateway;  // host order
};

// None: no route (or the lookup failed).
std::optional<RoutePath> route_iface(std::uint32_t destination);

}  // namespace talvenor::vpn::route_query
