#include "codec/h264.h"

#include "codec/annexb.h"
#include "rtp/h264.h"

namespace talvenor::codec::h264 {

using descriptor::CodecFamily;
using descriptor::Mode;

CodecFamily H264::family() const { return CodecFamily::H264; }
std::string_view H264::wire_name() const { return "h264"; }

bool H264::rejected_by_viewer(const descriptor::ClientCapabilities& caps) const {
  return caps.preferred_codec && *caps.preferred_codec != CodecFamily::H264;
}

std::uint8_t H264::fitness(const descriptor::FitnessInput& input) const {
  if (input.force_jpeg) return 0;
  if (input.width > 4096 || input.height > 2304) return 0;
  return input.mode == Mode::Mobile ? 3 : 2;
}

std::uint8_t H264::merge_rank(Mode mode) const { return mode == Mode::Mobile ? 3 : 2; }

std::span<const descriptor::Transport> H264::transports() const {
  static constexpr descriptor::Transport kTransports[] = {descriptor::Transport::VideoTrack,
                                                          descriptor::Transport::DataChannel};
  return kTransports;
}

std::optional<std::string_view> H264::rtp_mime() const { return "video/H264"; }

std::string_view H264::sdp_fmtp() const {
  return "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640033";
}

std::vector<descriptor::RtcpFeedback> H264::rtcp_feedback() const {
  return {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}};
}

bool H264::accepts_output_from(CodecFamily family) const {
  return family == CodecFamily::Jpeg || family == CodecFamily::H264;
}

std::unique_ptr<rtp::reassembler::NalReassembler> H264::reassembler() const {
  return std::make_unique<rtp::h264::H264Reassembler>();
}

bool H264::keyframe_after_drop() const { return false; }
descriptor::DecoderId H264::decoder_id() const { return descriptor::DecoderId::H264; }

bool H264::sniff(std::span<const std::uint8_t> frame) const {
  return annexb::family_of(frame) == CodecFamily::H264;
}

bool H264::is_keyframe(std::span<const std::uint8_t> frame) const { return annexb::h264_has_idr(frame); }
descriptor::Resolution H264::max_resolution() const { return {4096, 2304}; }
std::string_view H264::decoder_codec_string() const { return "avc1.640033"; }

std::uint32_t H264::bitrate_kbps(std::uint32_t width, std::uint32_t height, std::uint8_t) const {
  return descriptor::clamped_pixel_bitrate(width, height, 1500, 4000);
}

std::uint32_t H264::desktop_bitrate_kbps(std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                                         bool hardware) const {
  if (hardware) return descriptor::clamped_pixel_bitrate(width, height, 4000, 30000);
  return bitrate_kbps(width, height, fps);
}

std::uint32_t H264::gop(std::uint8_t) const { return 120; }

}  // namespace talvenor::codec::h264
