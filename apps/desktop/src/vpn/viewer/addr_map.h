// The viewer's local view of the host's networks: colliding networks and
// mapped devices carry local numbers, translated in place on every packet
// that crosses the card, quoted headers of ICMP errors included.
#pragma once

#include "vpn/ip.h"
#include "vpn/net_info.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace talvenor::vpn::viewer::addr_map {

struct Block {
  net_info::Net local, remote;
  bool operator==(const Block&) const = default;
};
struct Host {
  std::uint32_t local = 0, remote = 0;  // host order
  bool operator==(const Host&) const = default;
};
struct Reserved {
  std::uint32_t local = 0;
  bool operator==(const Reserved&) const = default;
};
using Rule = std::variant<Block, Host, Reserved>;

struct Outbound {
  enum class Kind : std::uint8_t { Unchanged, Rewritten, Vacated };
  Kind kind = Kind::Unchanged;
  std::uint32_t vacated = 0;  // the destination, for Vacated
  bool operator==(const Outbound&) const = default;
};

class AddressTable {
 public:
  AddressTable() = default;
  explicit AddressTable(std::vector<Rule> rules) : rules_(std::move(rules)) {}

  const std::vector<Rule>& rules() const { return rules_; }
  bool empty() const { return rules_.empty(); }

  std::optional<std::uint32_t> to_remote(std::uint32_t local) const;
  // The local view of a remote address, if it has one.
  std::optional<std::uint32_t> to_local(std::uint32_t remote) const;
  std::expected<Outbound, ip::IpError> apply_outbound(std::span<std::uint8_t> packet) const;
  std::expected<bool, ip::IpError> apply_inbound(std::span<std::uint8_t> packet) const;
  std::expected<bool, ip::IpError> translate_embedded(std::span<std::uint8_t> packet, bool outbound) const;

 private:
  std::vector<Rule> rules_;
};

}  // namespace talvenor::vpn::viewer::addr_map
