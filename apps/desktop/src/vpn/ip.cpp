#include "vpn/ip.h"

#include <fmt/format.h>

#include <charconv>

namespace talvenor::vpn::ip {
namespace {

std::uint32_t sum_words(std::span<const std::uint8_t> data, std::uint32_t sum) {
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i] << 8);
  return sum;
}

std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::expected<void, IpError> rewrite(std::span<std::uint8_t> packet, const Addr& addr, std::size_t at) {
  auto hl = check_header(packet);
  if (!hl) return std::unexpected(hl.error());
  std::copy(addr.begin(), addr.end(), packet.begin() + static_cast<std::ptrdiff_t>(at));
  packet[10] = packet[11] = 0;
  put16(packet.data() + 10, checksum(packet.first(*hl)));
  return {};
}

}  // namespace

std::string IpError::to_string() const {
  switch (kind) {
    case Kind::TooShort: return "paket cok kisa";
    case Kind::NotIpv4: return fmt::format("IPv4 degil (surum {})", value);
    case Kind::BadHeaderLen: return fmt::format("gecersiz baslik uzunlugu: {}", value);
    case Kind::TruncatedBody: return fmt::format("paket kirpik: baslik {} diyor, elimizde {}", value, actual);
  }
  return {};
}

std::string IpError::debug() const {
  switch (kind) {
    case Kind::TooShort: return "TooShort";
    case Kind::NotIpv4: return fmt::format("NotIpv4({})", value);
    case Kind::BadHeaderLen: return fmt::format("BadHeaderLen({})", value);
    case Kind::TruncatedBody: return fmt::format("TruncatedBody {{ declared: {}, actual: {} }}", value, actual);
  }
  return {};
}

std::uint32_t to_u32(const Addr& a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

Addr from_u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

std::string to_text(const Addr& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::optional<Addr> parse_addr(std::string_view text) {
  Addr out{};
  std::size_t part = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (part < 4) {
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    const char* start = p;
    unsigned v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc() || v > 255 || next - start > 3 || (next - start > 1 && *start == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(v);
    p = next;
    if (part < 4) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return out;
}

std::uint16_t checksum(std::span<const std::uint8_t> data) { return static_cast<std::uint16_t>(~fold(sum_words(data, 0))); }

std::expected<std::size_t, IpError> check_header(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20) return std::unexpected(IpError{IpError::Kind::TooShort});
  if ((packet[0] >> 4) != 4) return std::unexpected(IpError{IpError::Kind::NotIpv4, static_cast<std::size_t>(packet[0] >> 4)});
  const std::size_t hl = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  if (hl < 20 || hl > packet.size()) return std::unexpected(IpError{IpError::Kind::BadHeaderLen, hl});
  return hl;
}

std::expected<std::pair<std::size_t, std::size_t>, IpError> check_total(std::span<const std::uint8_t> packet) {
  auto hl = check_header(packet);
  if (!hl) return std::unexpected(hl.error());
  const std::size_t total = get16(packet.data() + 2);
  if (total < *hl) return std::unexpected(IpError{IpError::Kind::BadHeaderLen, total});
  if (packet.size() < total) return std::unexpected(IpError{IpError::Kind::TruncatedBody, total, packet.size()});
  return std::pair{*hl, total};
}

std::vector<std::uint8_t> build_ipv4(const Addr& src, const Addr& dst, std::uint8_t proto,
                                     std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(20 + payload.size());
  out[0] = 0x45;
  put16(out.data() + 2, static_cast<std::uint16_t>(out.size()));
  out[6] = 0x40;
  out[8] = 64;
  out[9] = proto;
  std::copy(src.begin(), src.end(), out.begin() + 12);
  std::copy(dst.begin(), dst.end(), out.begin() + 16);
  put16(out.data() + 10, checksum(std::span(out).first(20)));
  std::copy(payload.begin(), payload.end(), out.begin() + 20);
  return out;
}

std::vector<std::uint8_t> build_icmp_echo(std::uint8_t type, std::uint16_t id, std::uint16_t seq,
                                          std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(8 + payload.size());
  out[0] = type;
  put16(out.data() + 4, id);
  put16(out.data() + 6, seq);
  std::copy(payload.begin(), payload.end(), out.begin() + 8);
  put16(out.data() + 2, checksum(out));
  return out;
}

std::expected<std::optional<std::pair<std::uint16_t, std::uint16_t>>, IpError> transport_ports(
    std::span<const std::uint8_t> packet) {
  auto t = check_total(packet);
  if (!t) return std::unexpected(t.error());
  const auto [hl, total] = *t;
  if (packet[9] != 6 && packet[9] != 17) return std::optional<std::pair<std::uint16_t, std::uint16_t>>{};
  if (total - hl < 4) return std::unexpected(IpError{IpError::Kind::TooShort});
  return std::optional(std::pair{get16(packet.data() + hl), get16(packet.data() + hl + 2)});
}

std::expected<void, IpError> rewrite_dst(std::span<std::uint8_t> packet, const Addr& addr) {
  return rewrite(packet, addr, 16);
}

std::expected<void, IpError> rewrite_src(std::span<std::uint8_t> packet, const Addr& addr) {
  return rewrite(packet, addr, 12);
}

std::uint16_t transport_checksum(const Addr& src, const Addr& dst, std::uint8_t proto,
                                 std::span<const std::uint8_t> segment) {
  std::uint8_t pseudo[12];
  std::copy(src.begin(), src.end(), pseudo);
  std::copy(dst.begin(), dst.end(), pseudo + 4);
  pseudo[8] = 0;
  pseudo[9] = proto;
  put16(pseudo + 10, static_cast<std::uint16_t>(segment.size()));
  return static_cast<std::uint16_t>(~fold(sum_words(segment, sum_words(pseudo, 0))));
}

std::expected<void, IpError> rewrite_icmp_checksum(std::span<std::uint8_t> message) {
  if (message.size() < 8) return std::unexpected(IpError{IpError::Kind::TooShort});
  message[2] = message[3] = 0;
  put16(message.data() + 2, checksum(message));
  return {};
}

std::expected<bool, IpError> adjust_transport_checksum(std::span<std::uint8_t> packet, const Addr& old_addr,
                                                       const Addr& new_addr) {
  if (old_addr == new_addr) return false;
  auto t = check_total(packet);
  if (!t) return std::unexpected(t.error());
  const auto [hl, total] = *t;
  std::size_t offset = 0, minimum = 0;
  if (packet[9] == 6) {
    offset = 16;
    minimum = 20;
  } else if (packet[9] == 17) {
    offset = 6;
    minimum = 8;
  } else {
    return false;
  }
  if (total - hl < minimum) return std::unexpected(IpError{IpError::Kind::TooShort});
  auto* field = packet.data() + hl + offset;
  const std::uint16_t old_sum = get16(field);
  if (packet[9] == 17 && old_sum == 0) return false;
  std::uint32_t sum = static_cast<std::uint16_t>(~old_sum);
  sum += static_cast<std::uint16_t>(~get16(old_addr.data()));
  sum += static_cast<std::uint16_t>(~get16(old_addr.data() + 2));
  sum += get16(new_addr.data());
  sum += get16(new_addr.data() + 2);
  std::uint16_t result = static_cast<std::uint16_t>(~fold(sum));
  if (packet[9] == 17 && result == 0) result = 0xFFFF;
  put16(field, result);
  return true;
}

}  // namespace talvenor::vpn::ip
