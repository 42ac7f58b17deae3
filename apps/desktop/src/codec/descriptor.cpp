#include "codec/descriptor.h"

#include <fmt/format.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <algorithm>

namespace talvenor::codec::descriptor {

static_assert(static_cast<int>(DecoderId::H264) == AV_CODEC_ID_H264);
static_assert(static_cast<int>(DecoderId::Hevc) == AV_CODEC_ID_HEVC);
static_assert(static_cast<int>(DecoderId::Mjpeg) == AV_CODEC_ID_MJPEG);

std::uint32_t clamped_pixel_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t low,
                                    std::uint32_t high) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // 3 * pixels can exceed 64 bits; split the division so it cannot.
  const std::uint64_t p = pixels / 1000 * 3 + pixels % 1000 * 3 / 1000;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(p, low, high));
}

std::vector<std::string> sdp_attribute_lines(const CodecDescriptor& descriptor, std::uint8_t payload_type) {
  std::vector<std::string> lines;
  const auto mime = descriptor.rtp_mime();
  if (!mime) return lines;
  const auto slash = mime->find('/');
  const std::string_view encoding = slash == std::string_view::npos ? *mime : mime->substr(slash + 1);
  // Video RTP clocks run at 90 kHz.
  lines.push_back(fmt::format("a=rtpmap:{} {}/90000", payload_type, encoding));
  if (const auto fmtp = descriptor.sdp_fmtp(); !fmtp.empty()) {
    lines.push_back(fmt::format("a=fmtp:{} {}", payload_type, fmtp));
  }
  for (const auto& fb : descriptor.rtcp_feedback()) {
    lines.push_back(fb.parameter.empty() ? fmt::format("a=rtcp-fb:{} {}", payload_type, fb.type)
                                         : fmt::format("a=rtcp-fb:{} {} {}", payload_type, fb.type, fb.parameter));
  }
  return lines;
}

}  // namespace talvenor::codec::descriptor
