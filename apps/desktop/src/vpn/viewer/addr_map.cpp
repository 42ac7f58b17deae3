/*
 * Translates IPv4 addresses in place between the viewer's local numbers and the host's own, by
 * searching one rule list. An outbound packet has its destination mapped, an inbound one its
 * source; both then pass through translate_embedded, which maps the opposite field in the header
 * an ICMP error quotes. Lengths are checked before an address is read. An error can come after the
 * outer header has changed, so a failed packet may be partly rewritten.
 */
#include "vpn/viewer/addr_map.h"

namespace talvenor::vpn::viewer::addr_map {

namespace {

std::uint32_t host_part(std::uint32_t a, const net_info::Net& n) { return a & ~n.mask(); }

// Offset 12 is the source in an IPv4 header, 16 the destination. Nothing is checked here: the span
// must reach at + 4.
std::uint32_t read_addr(std::span<const std::uint8_t> p, std::size_t at) {
  return ip::to_u32({p[at], p[at + 1], p[at + 2], p[at + 3]});
}

// Writes one outer address, the header checksum and the transport checksum.
std::expected<void, ip::IpError> rewrite_outer(std::span<std::uint8_t> p, std::size_t at, std::uint32_t from,
                                               std::uint32_t to) {
  auto r = at == 16 ? ip::rewrite_dst(p, ip::from_u32(to)) : ip::rewrite_src(p, ip::from_u32(to));
  if (!r) return r;
  // TCP and UDP checksums cover the addresses through the pseudo-header, so they have to follow
  // the change.
  auto adjusted = ip::adjust_transport_checksum(p, ip::from_u32(from), ip::from_u32(to));
  if (!adjusted) return std::unexpected(adjusted.error());
  return {};
}

}  // namespace

// One pass per kind makes Host win over Reserved and Reserved over Block, whatever their order in
// the list.
std::optional<std::uint32_t> AddressTable::to_remote(std::uint32_t a) const {
  for (const auto& r : rules_) {
    if (auto h = std::get_if<Host>(&r); h && h->local == a) return h->remote;
  }
  for (const auto& r : rules_) {
    if (auto v = std::get_if<Reserved>(&r); v && v->local == a) return std::nullopt;
  }
  for (const auto& r : rules_) {
    auto b = std::get_if<Block>(&r);
    if (!b || !b->local.contains(a)) continue;
    const std::uint32_t c = host_part(a, b->local) | b->remote.addr;
    // That remote device is shown under an address of its own.
    for (const auto& x : rules_) {
      if (auto h = std::get_if<Host>(&x); h && h->remote == c) return std::nullopt;
    }
    return c;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> AddressTable::to_local(std::uint32_t s) const {
  for (const auto& r : rules_) {
    if (auto h = std::get_if<Host>(&r); h && h->remote == s) return h->local;
  }
  for (const auto& r : rules_) {
    if (auto b = std::get_if<Block>(&r); b && b->remote.contains(s)) return host_part(s, b->remote) | b->local.addr;
  }
  return std::nullopt;
}

std::expected<Outbound, ip::IpError> AddressTable::apply_outbound(std::span<std::uint8_t> p) const {
  if (rules_.empty()) return Outbound{};
  if (auto t = ip::check_total(p); !t) return std::unexpected(t.error());
  bool rewritten = false;
  const std::uint32_t d = read_addr(p, 16);
  if (auto r = to_remote(d)) {
    if (*r != d) {
      if (auto w = rewrite_outer(p, 16, d, *r); !w) return std::unexpected(w.error());
      rewritten = true;
    }
  } else {
    // No remote address was found, yet the number belongs to the map: the packet is reported as
    // Vacated. A destination outside the map falls through and keeps its address.
    for (const auto& rule : rules_) {
      if (auto b = std::get_if<Block>(&rule); b && b->local.contains(d)) return Outbound{Outbound::Kind::Vacated, d};
    }
    for (const auto& rule : rules_) {
      if (auto v = std::get_if<Reserved>(&rule); v && v->local == d) return Outbound{Outbound::Kind::Vacated, d};
    }
  }
  auto e = translate_embedded(p, true);
  if (!e) return std::unexpected(e.error());
  return Outbound{rewritten || *e ? Outbound::Kind::Rewritten : Outbound::Kind::Unchanged, 0};
}

std::expected<bool, ip::IpError> AddressTable::apply_inbound(std::span<std::uint8_t> p) const {
  if (rules_.empty()) return false;
  if (auto t = ip::check_total(p); !t) return std::unexpected(t.error());
  bool rewritten = false;
  const std::uint32_t s = read_addr(p, 12);
  if (auto l = to_local(s); l && *l != s) {
    if (auto w = rewrite_outer(p, 12, s, *l); !w) return std::unexpected(w.error());
    rewritten = true;
  }
  auto e = translate_embedded(p, false);
  if (!e) return std::unexpected(e.error());
  return rewritten || *e;
}

std::expected<bool, ip::IpError> AddressTable::translate_embedded(std::span<std::uint8_t> p, bool outbound) const {
  auto t = ip::check_total(p);
  if (!t) return std::unexpected(t.error());
  const auto [hl, total] = *t;
  if (p[9] != 1 || total <= hl) return false;
  const std::size_t icmp_len = total - hl;
  // 8 bytes of ICMP header plus 20 of the shortest quoted IPv4 header.
  if (icmp_len < 28) return false;
  const std::uint8_t type = p[hl];
  // Destination unreachable, redirect, time exceeded and parameter problem quote the packet they
  // are about.
  if (type != 3 && type != 5 && type != 11 && type != 12) return false;
  auto icmp = p.subspan(hl, icmp_len);
  auto quoted = icmp.subspan(8);
  if ((quoted[0] >> 4) != 4) return std::unexpected(ip::IpError{ip::IpError::Kind::NotIpv4, static_cast<std::size_t>(quoted[0] >> 4)});
  const std::size_t qhl = static_cast<std::size_t>(quoted[0] & 0x0F) * 4;
  if (qhl < 20) return std::unexpected(ip::IpError{ip::IpError::Kind::BadHeaderLen, qhl});
  if (outbound) {
    // An error leaving here quotes a packet that came in, whose source was turned into a local
    // number; the host has to find its own number there.
    const std::uint32_t q = read_addr(quoted, 12);
    auto r = to_remote(q);
    if (!r || *r == q) return false;
    if (auto w = ip::rewrite_src(quoted, ip::from_u32(*r)); !w) return std::unexpected(w.error());
  } else {
    if (rules_.empty()) return false;
    // An error coming in quotes a packet sent from here under its remote destination; the local
    // sender knows it by the local number.
    const std::uint32_t q = read_addr(quoted, 16);
    auto l = to_local(q);
    if (!l || *l == q) return false;
    if (auto w = ip::rewrite_dst(quoted, ip::from_u32(*l)); !w) return std::unexpected(w.error());
  }
  if (auto c = ip::rewrite_icmp_checksum(icmp); !c) return std::unexpected(c.error());
  return true;
}

}  // namespace talvenor::vpn::viewer::addr_map
