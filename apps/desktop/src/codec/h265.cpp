#include "codec/h265.h"

#include "codec/annexb.h"
#include "rtp/h265.h"

namespace talvenor::codec::h265 {

using descriptor::CodecFamily;
using descriptor::Mode;

CodecFamily H265::family() const { return CodecFamily::H265; }
std::string_view H265::wire_name() const { return "h265"; }

bool H265::rejected_by_viewer(const descriptor::ClientCapabilities& caps) const {
  return caps.preferred_codec && *caps.preferred_codec != CodecFamily::H265;
}

std::uint8_t H265::fitness(const descriptor::FitnessInput& input) const {
  if (input.force_jpeg) return 0;
  if (input.width > 7680 || input.height > 4320) return 0;
  return input.mode == Mode::Mobile ? 2 : 3;
}

std::uint8_t H265::merge_rank(Mode mode) const { return mode == Mode::Mobile ? 2 : 3; }

std::span<const descriptor::Transport> H265::transports() const {
  static constexpr descriptor::Transport kTransports[] = {descriptor::Transport::VideoTrack,
                                                          descriptor::Transport::DataChannel};
  return kTransports;
}

std::optional<std::string_view> H265::rtp_mime() const { return "video/H265"; }

std::vector<descriptor::RtcpFeedback> H265::rtcp_feedback() const {
  return {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}};
}

bool H265::accepts_output_from(CodecFamily family) const {
  return family == CodecFamily::H264 || family == CodecFamily::H265;
}

std::unique_ptr<rtp::reassembler::NalReassembler> H265::reassembler() const {
  return std::make_unique<rtp::h265::H265Reassembler>();
}

// Its streams carry no periodic keyframes, so a dropped frame is only repaired
// by asking for one.
bool H265::keyframe_after_drop() const { return true; }
descriptor::DecoderId H265::decoder_id() const { return descriptor::DecoderId::Hevc; }

bool H265::sniff(std::span<const std::uint8_t> frame) const {
  return annexb::family_of(frame) == CodecFamily::H265;
}

bool H265::is_keyframe(std::span<const std::uint8_t> frame) const { return annexb::h265_has_irap(frame); }
descriptor::Resolution H265::max_resolution() const { return {7680, 4320}; }
std::string_view H265::decoder_codec_string() const { return "hev1.1.6.L186.B0"; }

std::uint32_t H265::bitrate_kbps(std::uint32_t width, std::uint32_t height, std::uint8_t) const {
  return descriptor::clamped_pixel_bitrate(width, height, 4000, 30000);
}

std::uint32_t H265::gop(std::uint8_t) const { return 2147483647; }

}  // namespace talvenor::codec::h265
