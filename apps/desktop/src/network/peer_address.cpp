#include "network/peer_address.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace talvenor::network::peer_address {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string group_key(const ip::address& address) {
  const auto a = unmapped(address);
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

namespace {

unsigned prefix_of(const std::uint8_t* mask, std::size_t size) {
  unsigned n = 0;
  for (std::size_t i = 0; i < size; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((mask[i] >> bit & 1) == 0) return n;
      ++n;
    }
  }
  return n;
}

}  // namespace

Subnets host_subnets() {
  Subnets out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
      std::array<std::uint8_t, 4> a{}, m{};
      std::memcpy(a.data(), &addr->sin_addr, 4);
      std::memcpy(m.data(), &mask->sin_addr, 4);
      out.v4.emplace_back(ip::address_v4(a), prefix_of(m.data(), 4));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* addr = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(it->ifa_netmask);
      ip::address_v6::bytes_type a{}, m{};
      std::memcpy(a.data(), &addr->sin6_addr, 16);
      std::memcpy(m.data(), &mask->sin6_addr, 16);
      out.v6.emplace_back(ip::address_v6(a), prefix_of(m.data(), 16));
    }
  }
  freeifaddrs(list);
  return out;
}

bool Subnets::contains(const ip::address& address) const {
  const auto a = unmapped(address);
  if (a.is_v4()) {
    for (const auto& n : v4) {
      if (ip::network_v4(a.to_v4(), n.prefix_length()).network() == n.network()) return true;
    }
    return false;
  }
  for (const auto& n : v6) {
    if (ip::network_v6(a.to_v6(), n.prefix_length()).network() == n.network()) return true;
  }
  return false;
}

bool is_private_or_link_local(const ip::address& address) {
  const auto a = unmapped(address);
  if (a.is_loopback()) return true;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xC0) == 64);
  }
  const auto b = a.to_v6().to_bytes();
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

bool may_pair(const ip::address& address, const Subnets& subnets) {
  return is_private_or_link_local(address) || subnets.contains(address);
}

}  // namespace talvenor::network::peer_address
