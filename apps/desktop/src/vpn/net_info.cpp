#include "vpn/net_info.h"

#include "vpn/ip.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>

namespace talvenor::vpn::net_info {

std::string Net::to_string() const { return fmt::format("{}/{}", ip::to_text(ip::from_u32(addr)), len); }

std::string DecodeError::debug() const {
  switch (kind) {
    case Kind::BadPrefixLen: return fmt::format("BadPrefixLen({})", value);
    case Kind::Unroutable: return fmt::format("Unroutable({})", ip::to_text(ip::from_u32(value)));
    case Kind::Malformed: return "Malformed";
    case Kind::TooMany: return fmt::format("TooMany({})", value);
  }
  return {};
}

bool unroutable(std::uint32_t a) {
  const auto first = a >> 24;
  return first == 127 || (first >= 224 && first <= 239) || (a >> 16) == 0xA9FE || a == 0 || a == 0xFFFFFFFFU;
}

bool is_valid_iface(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::vector<std::uint8_t> encode(std::span<const SharedNet> nets, bool internet, bool upstream) {
  const auto n = std::min(nets.size(), kMaxNets);
  std::vector<std::uint8_t> out;
  out.reserve(3 + 5 * n + 17 * n);
  out.push_back(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = ip::from_u32(nets[i].net.addr);
    out.insert(out.end(), a.begin(), a.end());
    out.push_back(nets[i].net.len);
  }
  out.push_back(static_cast<std::uint8_t>((internet ? 1 : 0) | (upstream ? 2 : 0)));
  out.push_back(2);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& iface = nets[i].iface;
    if (!iface || iface->name.empty() || iface->name.size() > 15) {
      out.push_back(0);
      out.push_back(0);
      continue;
    }
    out.push_back(iface->kind == IfaceKind::Wifi ? 2 : 1);
    out.push_back(static_cast<std::uint8_t>(iface->name.size()));
    out.insert(out.end(), iface->name.begin(), iface->name.end());
  }
  return out;
}

std::expected<Announcement, DecodeError> decode(std::span<const std::uint8_t> body) {
  using K = DecodeError::Kind;
  const auto b = body.size();
  if (b == 0) return std::unexpected(DecodeError{K::Malformed});
  const std::size_t n = body[0];
  if (n > kMaxNets) return std::unexpected(DecodeError{K::TooMany, static_cast<std::uint32_t>(n)});
  Announcement a;
  if (b < 5 * n + 1) return std::unexpected(DecodeError{K::Malformed});
  if (b >= 5 * n + 2) a.internet = (body[5 * n + 1] & 1) != 0;
  if (b >= 5 * n + 3) {
    a.protocol = body[5 * n + 2];
    if (a.protocol >= 2) a.upstream = (body[5 * n + 1] & 2) != 0;
  }
  a.nets.resize(n);
  if (a.protocol >= 2) {
    std::size_t at = 5 * n + 3;
    for (std::size_t i = 0; i < n && at + 2 <= b; ++i) {
      const std::uint8_t kind = body[at];
      const std::size_t len = body[at + 1];
      if (at + 2 + len > b) break;
      std::string name(reinterpret_cast<const char*>(body.data() + at + 2), len);
      at += 2 + len;
      // is_valid_iface admits ASCII only, which is valid UTF-8 by itself.
      if ((kind == 1 || kind == 2) && is_valid_iface(name)) {
        a.nets[i].iface = IfaceIdent{std::move(name), kind == 2 ? IfaceKind::Wifi : IfaceKind::Ethernet};
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto* p = body.data() + 1 + 5 * i;
    const std::uint32_t addr = ip::to_u32({p[0], p[1], p[2], p[3]});
    const std::uint8_t len = p[4];
    if (len < 8 || len > 30) return std::unexpected(DecodeError{K::BadPrefixLen, len});
    if (unroutable(addr)) return std::unexpected(DecodeError{K::Unroutable, addr});
    Net net{0, len};
    net.addr = addr & net.mask();
    // Clearing the host bits can land on an unroutable network (0.0.0.16/19 is
    // 0.0.0.0/19), which this side would then announce and the peer refuse.
    if (unroutable(net.addr)) return std::unexpected(DecodeError{K::Unroutable, net.addr});
    a.nets[i].net = net;
  }
  return a;
}

std::expected<Net, DecodeError> from_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected(DecodeError{DecodeError::Kind::Malformed});
  auto addr = ip::parse_addr(text.substr(0, slash));
  const auto rest = text.substr(slash + 1);
  unsigned len = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), len);
  if (!addr || rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || len < 8 || len > 30 ||
      unroutable(ip::to_u32(*addr))) {
    return std::unexpected(DecodeError{DecodeError::Kind::Malformed});
  }
  Net net{0, static_cast<std::uint8_t>(len)};
  net.addr = ip::to_u32(*addr) & net.mask();
  if (unroutable(net.addr)) return std::unexpected(DecodeError{DecodeError::Kind::Malformed});
  return net;
}

std::vector<SharedNet> local_networks(std::span<const LocalIface> ifaces) {
  std::vector<SharedNet> out;
  for (const auto& i : ifaces) {
    const auto m = i.netmask;
    const int ones = std::popcount(m);
    if (ones < 8 || ones > 30 || m != (~std::uint32_t{0} << (32 - ones))) continue;
    if (unroutable(i.addr)) continue;
    Net net{0, static_cast<std::uint8_t>(ones)};
    net.addr = i.addr & net.mask();
    out.push_back({net, IfaceIdent{i.name, i.wifi ? IfaceKind::Wifi : IfaceKind::Ethernet}});
  }
  return out;
}

}  // namespace talvenor::vpn::net_info
