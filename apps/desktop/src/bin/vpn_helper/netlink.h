// Addresses, links and routes through rtnetlink. Every call opens its own
// netlink socket and reports failure as the library's text.
#pragma once

#include "helper_proto/helper_proto.h"

#include <netinet/in.h>

#include <expected>
#include <optional>
#include <string>

namespace talvenor::vpn_helper::netlink {

// The routing protocol number on every route the helper adds, so that it
// only ever deletes host routes of its own.
inline constexpr unsigned char kRouteProtocol = 231;

struct Ip {
  int family = AF_INET;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};
  static Ip v4(helper_proto::Ipv4 address);
  static std::optional<Ip> parse(const std::string& text);
  std::string to_string() const;
};

// What the routing table would use for a destination: the whole matching
// entry, not a cached host route.
struct RoutePath {
  std::optional<std::string> interface;
  bool is_default = false;
  bool is_host = false;  // a route for this one address
  std::optional<helper_proto::Ipv4> gateway;
};

std::expected<void, std::string> link_up(const std::string& name, unsigned mtu);
std::expected<void, std::string> add_address(const std::string& name, const Ip& local, std::optional<Ip> peer,
                                             unsigned prefix);
// `gateway` none: through the interface alone.
std::expected<void, std::string> add_route(const Ip& destination, unsigned prefix, const std::string& interface,
                                           std::optional<Ip> gateway);
// Deletes only our own host route; a route that is not there is no error.
std::expected<void, std::string> delete_host_route(helper_proto::Ipv4 host);
std::expected<RoutePath, std::string> lookup(const Ip& destination);

}  // namespace talvenor::vpn_helper::netlink
