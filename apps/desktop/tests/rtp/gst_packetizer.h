// Packetizes a real stream with GStreamer's rtph264pay / rtph265pay, run
// in-process between an appsrc and an appsink.
#pragma once

#include "media_fixture.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace talvenor::test_media {

struct RtpPacketCopy {
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  bool marker = false;
  std::vector<std::uint8_t> payload;
};

struct PacketizeOptions {
  unsigned mtu = 800;
  unsigned seqnum_offset = 65400;  // crosses the 16-bit wrap in a short stream
};

std::expected<std::vector<RtpPacketCopy>, std::string> packetize(CodecFamily family, const EncodedStream& stream,
                                                                 const PacketizeOptions& options = {});

}  // namespace talvenor::test_media
