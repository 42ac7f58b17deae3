// What the host's listening surfaces ask of a peer's address before they do
// any work for it: which group its limits are counted in, and whether it is
// on the host's own network at all.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace talvenor::network::peer_address {

// An IPv4 peer (also one written as v4-mapped IPv6) counts alone; an IPv6
// peer counts with its whole /64, which one host can fill at will.
std::string group_key(const boost::asio::ip::address& address);

// The same address with a v4-mapped IPv6 address written as IPv4.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

// The subnets of the host's interfaces that are up (loopback included).
struct Subnets {
  std::vector<boost::asio::ip::network_v4> v4;
  std::vector<boost::asio::ip::network_v6> v6;
  bool contains(const boost::asio::ip::address& address) const;
};
Subnets host_subnets();

// Loopback, the private IPv4 ranges, shared address space, IPv4 and IPv6
// link-local, and IPv6 unique-local.
bool is_private_or_link_local(const boost::asio::ip::address& address);

// Whether pairing may answer `address`: private or link-local, or on one of
// the host's own subnets.
bool may_pair(const boost::asio::ip::address& address, const Subnets& subnets);

}  // namespace talvenor::network::peer_address
