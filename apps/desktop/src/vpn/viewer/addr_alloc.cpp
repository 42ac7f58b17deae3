#include "vpn/viewer/addr_alloc.h"

#include <algorithm>
#include <array>

namespace talvenor::vpn {

namespace net_info {

bool overlaps(const Net& a, const Net& b) {
  const std::uint8_t p = std::min(a.len, b.len);
  const Net shorter{0, p};
  return (a.addr & shorter.mask()) == (b.addr & shorter.mask());
}

RouteDecision usable_routes(std::span<const Net> announced, std::span<const Net> local) {
  RouteDecision d;
  for (const auto& n : announced) {
    const bool clash = std::any_of(local.begin(), local.end(), [&](const Net& l) { return overlaps(n, l); });
    (clash ? d.conflicting : d.usable).push_back(n);
  }
  return d;
}

}  // namespace net_info

namespace viewer::addr_alloc {

namespace {

constexpr std::array<Net, 4> kPools = {Net{0x64400000, 10}, Net{0xAC100000, 12}, Net{0x0A000000, 8},
                                       Net{0xC0A80000, 16}};

bool free_of(const Net& candidate, std::span<const Net> taken) {
  return std::none_of(taken.begin(), taken.end(), [&](const Net& t) { return net_info::overlaps(candidate, t); });
}

// Tries block starts in [from, to) of one pool; 64-bit so the last block of 0/0 cannot wrap.
std::optional<Net> scan(std::uint64_t from, std::uint64_t to, std::uint64_t size, std::uint8_t prefix,
                        std::span<const Net> taken) {
  for (std::uint64_t a = from; a < to; a += size) {
    const Net c{static_cast<std::uint32_t>(a), prefix};
    if (free_of(c, taken)) return c;
  }
  return std::nullopt;
}

}  // namespace

const char* code(HostCheck c) {
  switch (c) {
    case HostCheck::OutOfRange: return "address_out_of_range";
    case HostCheck::Reserved: return "address_reserved";
    case HostCheck::Taken: return "address_taken";
    case HostCheck::Ok: return "";
  }
  return "";
}

std::optional<Net> pick_block(std::uint32_t hint, std::uint8_t prefix, std::span<const Net> taken) {
  if (prefix < 8 || prefix > 30) return std::nullopt;
  const std::uint64_t size = std::uint64_t{1} << (32 - prefix);
  for (const auto& pool : kPools) {
    if (pool.len > prefix || !pool.contains(hint)) continue;
    const std::uint64_t start = pool.addr, end = start + (std::uint64_t{1} << (32 - pool.len));
    const std::uint64_t after = ((std::uint64_t{hint} + size + size - 1) / size) * size;
    if (auto c = scan(after, end, size, prefix, taken)) return c;
    if (auto c = scan(start, hint, size, prefix, taken)) return c;
    break;
  }
  for (const auto& pool : kPools) {
    if (pool.len > prefix) continue;
    const std::uint64_t start = pool.addr, end = start + (std::uint64_t{1} << (32 - pool.len));
    if (auto c = scan(start, end, size, prefix, taken)) return c;
  }
  return std::nullopt;
}

std::expected<RoutePlan, PlanError> plan(std::span<const Net> announced, std::span<const Net> local,
                                         std::span<const Pair> stored) {
  RoutePlan out;
  std::vector<Net> taken(local.begin(), local.end());
  taken.insert(taken.end(), announced.begin(), announced.end());
  Net tunnel = kTunnelBlock;
  if (!free_of(tunnel, taken)) {
    auto t = pick_block(kTunnelBlock.addr, 24, taken);
    if (!t) return std::unexpected(PlanError{PlanError::Kind::NoTunnelBlock, {}});
    tunnel = *t;
  }
  const auto split = net_info::usable_routes(announced, local);
  taken.assign(local.begin(), local.end());
  taken.push_back(tunnel);
  taken.insert(taken.end(), split.usable.begin(), split.usable.end());
  for (const auto& r : split.conflicting) {
    std::optional<Net> block;
    auto s = std::find_if(stored.begin(), stored.end(), [&](const Pair& p) { return p.remote == r; });
    if (s != stored.end() && s->local.len == r.len && free_of(s->local, taken)) block = s->local;
    if (!block) {
      // Blocks already given out in this pass are in `taken`, so two networks never share one.
      block = pick_block(r.addr, r.len, taken);
      if (!block) return std::unexpected(PlanError{PlanError::Kind::NoFreeBlock, r});
      if (s != stored.end()) out.moved.push_back({r, s->local, *block});
    }
    taken.push_back(*block);
    out.rules.emplace_back(addr_map::Block{*block, r});
    out.blocks.push_back({r, *block});
  }
  for (const auto& n : announced) {
    auto b = std::find_if(out.blocks.begin(), out.blocks.end(), [&](const Pair& p) { return p.remote == n; });
    out.routes.push_back(b != out.blocks.end() ? b->local : n);
  }
  out.tunnel = tunnel;
  out.local = tunnel.addr + 2;
  out.peer = tunnel.addr + 1;
  return out;
}

HostCheck validate_host_address(std::uint32_t a, const Net& block, std::span<const std::uint32_t> in_use) {
  if (!block.contains(a)) return HostCheck::OutOfRange;
  if (a == block.addr || a == block.broadcast()) return HostCheck::Reserved;
  if (std::find(in_use.begin(), in_use.end(), a) != in_use.end()) return HostCheck::Taken;
  return HostCheck::Ok;
}

std::vector<std::uint32_t> suggest_host_addresses(const Net& block, std::span<const std::uint32_t> in_use,
                                                  std::size_t count) {
  std::vector<std::uint32_t> out;
  if (block.len >= 31) return out;
  for (std::uint64_t a = std::uint64_t{block.addr} + 2; a < block.broadcast() && out.size() < count; ++a) {
    const auto v = static_cast<std::uint32_t>(a);
    if (std::find(in_use.begin(), in_use.end(), v) == in_use.end()) out.push_back(v);
  }
  return out;
}

}  // namespace viewer::addr_alloc
}  // namespace talvenor::vpn
