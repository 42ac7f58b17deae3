// Byte-exact IPv4 helpers shared by the host bridge and its forwarders.
// Addresses are 4-byte arrays in packet order.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::vpn::ip {

using Addr = std::array<std::uint8_t, 4>;

struct IpError {
  enum class Kind : std::uint8_t { TooShort, NotIpv4, BadHeaderLen, TruncatedBody };
  Kind kind = Kind::TooShort;
  std::size_t value = 0;   // version or length
  std::size_t actual = 0;  // TruncatedBody only
  std::string to_string() const;
  std::string debug() const;
  bool operator==(const IpError&) const = default;
};

std::uint32_t to_u32(const Addr& a);
Addr from_u32(std::uint32_t v);
std::string to_text(const Addr& a);
std::optional<Addr> parse_addr(std::string_view text);

// RFC 1071 checksum of `data` (already complemented).
std::uint16_t checksum(std::span<const std::uint8_t> data);

std::vector<std::uint8_t> build_ipv4(const Addr& src, const Addr& dst, std::uint8_t proto,
                                     std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> build_icmp_echo(std::uint8_t type, std::uint16_t id, std::uint16_t seq,
                                          std::span<const std::uint8_t> payload);
// None for a protocol without ports.
std::expected<std::optional<std::pair<std::uint16_t, std::uint16_t>>, IpError> transport_ports(
    std::span<const std::uint8_t> packet);
std::expected<void, IpError> rewrite_dst(std::span<std::uint8_t> packet, const Addr& addr);
std::expected<void, IpError> rewrite_src(std::span<std::uint8_t> packet, const Addr& addr);
std::uint16_t transport_checksum(const Addr& src, const Addr& dst, std::uint8_t proto,
                                 std::span<const std::uint8_t> segment);
std::expected<void, IpError> rewrite_icmp_checksum(std::span<std::uint8_t> message);
std::expected<bool, IpError> adjust_transport_checksum(std::span<std::uint8_t> packet, const Addr& old_addr,
                                                       const Addr& new_addr);

// H1 and H2: the header length, or why the packet is unusable.
std::expected<std::size_t, IpError> check_header(std::span<const std::uint8_t> packet);
// H2: header length and total length.
std::expected<std::pair<std::size_t, std::size_t>, IpError> check_total(std::span<const std::uint8_t> packet);

}  // namespace talvenor::vpn::ip
