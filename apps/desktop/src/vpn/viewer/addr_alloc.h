// Which of a host's networks the viewer routes under their own numbers, which
// get a free local block of the same size, and the tunnel's own small block.
// Pure computation: the same inputs give the same plan.
#pragma once

#include "vpn/net_info.h"
#include "vpn/viewer/addr_map.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace talvenor::vpn {

namespace net_info {
struct RouteDecision {
  std::vector<Net> usable, conflicting;
};
bool overlaps(const Net& a, const Net& b);
RouteDecision usable_routes(std::span<const Net> announced, std::span<const Net> local);
}  // namespace net_info

namespace viewer::addr_alloc {

using net_info::Net;

inline constexpr Net kTunnelBlock{0x0A070000, 24};  // 10.7.0.0/24

struct Pair {
  Net remote, local;
  bool operator==(const Pair&) const = default;
};
struct Moved {
  Net remote, before, after;
  bool operator==(const Moved&) const = default;
};

struct RoutePlan {
  std::vector<Net> routes;
  std::vector<addr_map::Rule> rules;
  std::vector<Pair> blocks;
  std::vector<Moved> moved;
  std::uint32_t local = 0, peer = 0;  // host order
  Net tunnel;
};

struct PlanError {
  enum class Kind : std::uint8_t { NoFreeBlock, NoTunnelBlock };
  Kind kind = Kind::NoFreeBlock;
  Net network;  // NoFreeBlock
  // "vpn_no_free_block" or "vpn_no_tunnel_block".
  const char* code() const { return kind == Kind::NoFreeBlock ? "vpn_no_free_block" : "vpn_no_tunnel_block"; }
};

enum class HostCheck : std::uint8_t { OutOfRange, Reserved, Taken, Ok };
// "address_out_of_range", "address_reserved", "address_taken", or empty for Ok.
const char* code(HostCheck c);

std::optional<Net> pick_block(std::uint32_t hint, std::uint8_t prefix, std::span<const Net> taken);
std::expected<RoutePlan, PlanError> plan(std::span<const Net> announced, std::span<const Net> local,
                                         std::span<const Pair> stored);
HostCheck validate_host_address(std::uint32_t address, const Net& block, std::span<const std::uint32_t> in_use);
std::vector<std::uint32_t> suggest_host_addresses(const Net& block, std::span<const std::uint32_t> in_use,
                                                  std::size_t count);

}  // namespace viewer::addr_alloc
}  // namespace talvenor::vpn
