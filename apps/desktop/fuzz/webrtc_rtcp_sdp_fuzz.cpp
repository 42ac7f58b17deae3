// Peer-controlled input of the WebRTC stack: RTCP compound packets, RTP
// headers, session descriptions and trickled candidates. The first byte
// picks the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "rtcp.h"
#include "rtp_packet.h"
#include "sdp.h"
#include "talvenor/webrtc/types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto parsed = talvenor::webrtc::detail::rtcp::parse(input);
      if (parsed) {
        for (const auto& p : *parsed) {
          // Rebuilding what was read must not trip on any value that parsed.
          if (p.type == talvenor::webrtc::detail::rtcp::Parsed::Type::nack && !p.lost.empty()) {
            (void)talvenor::webrtc::detail::rtcp::build_nack(p.sender_ssrc, p.media_ssrc, p.lost);
          }
          if (!p.reports.empty() && p.reports.size() < 32) {
            (void)talvenor::webrtc::detail::rtcp::build_receiver_report(p.sender_ssrc, p.reports);
          }
        }
      }
      break;
    }
    case 1:
      (void)talvenor::webrtc::detail::parse_rtp_packet(input);
      break;
    case 3: {
      // A trickled candidate: what reads writes out as what reads the same.
      auto c = talvenor::webrtc::candidate_from_json(
          std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
      if (c && !(talvenor::webrtc::candidate_from_json(talvenor::webrtc::candidate_to_json(*c)).value() == *c)) {
        std::abort();
      }
      break;
    }
    default:
      (void)talvenor::webrtc::detail::sdp::parse(
          std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
      break;
  }
  return 0;
}
