/*
 * Checks the SCTP packet checksum against usrsctp's CRC32c and a known vector, then that a filled
 * packet verifies and a changed or too short one does not.
 */
#include <gtest/gtest.h>

#include <usrsctp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "crc32c.h"

namespace {

using namespace talvenor::webrtc::detail;

TEST(Crc32c, MatchesUsrsctpOnPacketsOfEveryAlignment) {
  ASSERT_TRUE(crc32c_hardware()) << "this machine has no SSE4.2; usrsctp keeps its own checksum";
  std::mt19937 random(7);
  for (std::size_t size : {12u, 13u, 15u, 16u, 17u, 20u, 64u, 1199u, 1200u, 16384u}) {
    std::vector<std::uint8_t> packet(size);
    for (auto& b : packet) b = static_cast<std::uint8_t>(random());
    // usrsctp_crc32c gets the plain bytes, so the checksum field, bytes 8 to 11, must be zero for
    // the two results to agree.
    std::fill_n(packet.begin() + 8, 4, 0);
    EXPECT_EQ(sctp_checksum(packet), usrsctp_crc32c(packet.data(), packet.size())) << size << " bytes";
  }
}

TEST(Crc32c, KnownVectorAndFieldIgnored) {
  // RFC 3720 B.4: 32 zero bytes give 0x8a9136aa.
  std::vector<std::uint8_t> zeros(32, 0);
  EXPECT_EQ(sctp_checksum(zeros), 0x8a9136aau);
  // Whatever the checksum field holds, it is summed as zero.
  zeros[9] = 0x5a;
  EXPECT_EQ(sctp_checksum(zeros), 0x8a9136aau);
}

TEST(Crc32c, FilledPacketVerifiesAndAnyFlippedBitFails) {
  std::vector<std::uint8_t> packet(100);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 31);
  ASSERT_TRUE(sctp_fill_checksum(packet));
  EXPECT_TRUE(sctp_checksum_valid(packet));
  // Bytes 8 and 11 are the ends of the checksum field itself, 12 is the first byte after the
  // common header and 99 the last of the packet.
  for (std::size_t at : {0u, 8u, 11u, 12u, 99u}) {
    auto bad = packet;
    bad[at] ^= 0x10;
    EXPECT_FALSE(sctp_checksum_valid(bad)) << "flipped byte " << at;
  }
}

TEST(Crc32c, ShorterThanTheCommonHeaderIsRefused) {
  std::vector<std::uint8_t> packet(11, 0);
  EXPECT_FALSE(sctp_fill_checksum(packet));
  EXPECT_FALSE(sctp_checksum_valid(packet));
}

}  // namespace
