// IPv4 networks and the announcement with which a host tells a viewer what it shares.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvenor::vpn::net_info {

struct Net {
  std::uint32_t addr = 0;  // host order, host bits clear
  std::uint8_t len = 0;
  std::uint32_t mask() const { return len == 0 ? 0 : ~std::uint32_t{0} << (32 - len); }
  bool contains(std::uint32_t a) const { return (a & mask()) == addr; }
  std::uint32_t broadcast() const { return addr | ~mask(); }
  std::string to_string() const;
  bool operator==(const Net&) const = default;
};

enum class IfaceKind : std::uint8_t { Ethernet, Wifi };
struct IfaceIdent {
  std::string name;
  IfaceKind kind = IfaceKind::Ethernet;
  bool operator==(const IfaceIdent&) const = default;
};
struct SharedNet {
  Net net;
  std::optional<IfaceIdent> iface;
  bool operator==(const SharedNet&) const = default;
};

struct Announcement {
  std::vector<SharedNet> nets;
  bool internet = false;
  std::optional<bool> upstream;
  std::uint8_t protocol = 0;
};

struct DecodeError {
  enum class Kind : std::uint8_t { BadPrefixLen, Unroutable, Malformed, TooMany };
  Kind kind = Kind::Malformed;
  std::uint32_t value = 0;
  std::string debug() const;
  bool operator==(const DecodeError&) const = default;
};

inline constexpr std::size_t kMaxNets = 16;

std::vector<std::uint8_t> encode(std::span<const SharedNet> nets, bool internet, bool upstream);
std::expected<Announcement, DecodeError> decode(std::span<const std::uint8_t> body);
std::expected<Net, DecodeError> from_cidr(std::string_view text);
// Addresses that never name a network of a peer.
bool unroutable(std::uint32_t addr);
// Interface names of the helper's form: a letter first, then letters, digits,
// ".", "_" or "-" (Linux names carry dashes), 1 to 15 bytes.
bool is_valid_iface(std::string_view name);

struct LocalIface {
  std::string name;
  std::uint32_t addr = 0;
  std::uint32_t netmask = 0;
  bool wifi = false;
};
// This machine's own IPv4 networks from an interface list.
std::vector<SharedNet> local_networks(std::span<const LocalIface> ifaces);

}  // namespace talvenor::vpn::net_info
