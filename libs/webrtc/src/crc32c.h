// CRC-32C of SCTP packets with the CPU's crc32 instruction. usrsctp's own
// table-driven checksum is a large share of the per-packet cost, so when the
// instruction is there usrsctp is told the checksum is offloaded and this
// computes and verifies it on the AF_CONN boundary instead.
#pragma once

#include <cstdint>
#include <span>

namespace talvenor::webrtc::detail {

// True when the crc32 instruction (SSE4.2) is available.
bool crc32c_hardware();

// The checksum as the SCTP common header stores it (RFC 9260 appendix A),
// computed as if its four bytes were zero. Needs crc32c_hardware().
std::uint32_t sctp_checksum(std::span<const std::uint8_t> packet);

// Fills in the checksum of an outgoing packet; false when the packet is too
// short to hold an SCTP common header.
bool sctp_fill_checksum(std::span<std::uint8_t> packet);

// False when the packet is too short or its stored checksum is wrong.
bool sctp_checksum_valid(std::span<const std::uint8_t> packet);

}  // namespace talvenor::webrtc::detail
