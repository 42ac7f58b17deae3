// What the rooms of the stack share: the header fields' byte order, the
// sequence-space comparisons, the checksum and a parsed segment.
#pragma once

#include "talvenor/usertcp/stack.h"

#include <array>
#include <bit>
#include <cstring>

namespace talvenor::usertcp {
namespace detail {

inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

// Sequence numbers compare modulo 2^32.
inline bool lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
inline bool gt(std::uint32_t a, std::uint32_t b) { return lt(b, a); }
inline bool ge(std::uint32_t a, std::uint32_t b) { return le(b, a); }
inline std::uint32_t smax(std::uint32_t a, std::uint32_t b) { return lt(a, b) ? b : a; }

inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// The data is summed eight bytes at a time in the machine's byte order; the
// ones' complement sum comes out byte-swapped on a little-endian machine,
// and is swapped back once at the end.
inline std::uint64_t sum16(std::span<const std::uint8_t> d, std::uint64_t acc = 0) {
  const std::uint8_t* p = d.data();
  std::size_t n = d.size();
  std::uint64_t s = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    s += (w & 0xFFFFFFFFu) + (w >> 32);
  }
  for (; n >= 2; p += 2, n -= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    s += w;
  }
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  if constexpr (std::endian::native == std::endian::little) s = ((s & 0xFF) << 8) | (s >> 8);
  acc += s;
  if (n) acc += static_cast<std::uint64_t>(p[0] << 8);
  return acc;
}
inline std::uint16_t fold(std::uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc & 0xFFFF);
}
inline std::uint64_t pseudo(std::uint32_t src, std::uint32_t dst, std::size_t tcp_len) {
  return (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + 6 + tcp_len;
}

}  // namespace detail

struct Socket::Segment {
  Endpoint src, dst;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::span<const std::uint8_t> payload;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> wscale;
  bool sack_permitted = false;
  std::array<Range, 4> sacks{};
  std::size_t sack_count = 0;

  bool has(std::uint8_t f) const { return (flags & f) != 0; }
  std::uint32_t len() const {
    return static_cast<std::uint32_t>(payload.size()) + (has(detail::kSyn) ? 1 : 0) + (has(detail::kFin) ? 1 : 0);
  }
};

}  // namespace talvenor::usertcp
