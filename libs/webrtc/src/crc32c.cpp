/*
 * Computes CRC-32C over a packet as if its checksum field were zero, then stores the result in
 * that field or compares it with the value found there. Filling and checking share
 * sctp_checksum(), so they agree on coverage and byte order.
 */
#include "crc32c.h"

#include <nmmintrin.h>

#include <cstring>

namespace talvenor::webrtc::detail {

namespace {

constexpr std::size_t kHeader = 12;
constexpr std::size_t kChecksumAt = 8;

// Takes and returns the raw CRC state without the final inversion, so calls chain over split
// ranges. A 28-byte packet runs as 8 header bytes, 4 zero bytes and 16 remaining bytes.
__attribute__((target("sse4.2"))) std::uint32_t update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  std::uint64_t wide = crc;
  for (; n >= 8; p += 8, n -= 8) {
    // memcpy because p may not be aligned for a 64-bit read.
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    wide = _mm_crc32_u64(wide, word);
  }
  crc = static_cast<std::uint32_t>(wide);
  for (; n > 0; ++p, --n) crc = _mm_crc32_u8(crc, *p);
  return crc;
}

}  // namespace

bool crc32c_hardware() {
  static const bool available = __builtin_cpu_supports("sse4.2");
  return available;
}

std::uint32_t sctp_checksum(std::span<const std::uint8_t> packet) {
  static constexpr std::uint8_t kZero[4] = {};
  std::uint32_t crc = 0xffffffffu;
  if (packet.size() < kHeader) return ~update(crc, packet.data(), packet.size());
  crc = update(crc, packet.data(), kChecksumAt);
  crc = update(crc, kZero, sizeof kZero);
  crc = update(crc, packet.data() + kHeader, packet.size() - kHeader);
  // Reflected CRC: the little-endian bytes of the result are the wire order.
  return ~crc;
}

bool sctp_fill_checksum(std::span<std::uint8_t> packet) {
  if (packet.size() < kHeader) return false;
  std::uint32_t crc = sctp_checksum(packet);
  std::memcpy(packet.data() + kChecksumAt, &crc, sizeof crc);
  return true;
}

bool sctp_checksum_valid(std::span<const std::uint8_t> packet) {
  if (packet.size() < kHeader) return false;
  std::uint32_t stored;
  std::memcpy(&stored, packet.data() + kChecksumAt, sizeof stored);
  return stored == sctp_checksum(packet);
}

}  // namespace talvenor::webrtc::detail
