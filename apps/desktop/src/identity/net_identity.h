// This computer's hardware and network addresses as the device reports them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvenor::identity::net_identity {

// The hardware address of the interface that carries the IPv4 default route
// (the first interface with a hardware address when there is no such route),
// as the system prints it. None when nothing has one.
std::optional<std::string> get_mac_address();

// The hardware address of one interface ("eth0"); none for an unknown name
// or an interface without one (a tunnel, the loopback).
std::optional<std::string> hardware_mac_for(std::string_view interface_name);

// The default-route interface named by a /proc/net/route text.
std::optional<std::string> default_route_interface(std::string_view route_table);

// The dotted IPv4 address this host would use to reach `probe` (no packet
// is sent); none without a route.
std::optional<std::string> local_address(std::string_view probe = "8.8.8.8");

}  // namespace talvenor::identity::net_identity
