// The H.264 codec descriptor.
#pragma once

#include "codec/descriptor.h"

namespace talvenor::codec::h264 {

class H264 final : public descriptor::CodecDescriptor {
 public:
  constexpr H264() = default;

  descriptor::CodecFamily family() const override;
  std::string_view wire_name() const override;
  bool rejected_by_viewer(const descriptor::ClientCapabilities& caps) const override;
  std::uint8_t fitness(const descriptor::FitnessInput& input) const override;
  std::uint8_t merge_rank(descriptor::Mode mode) const override;
  std::span<const descriptor::Transport> transports() const override;
  std::optional<std::string_view> rtp_mime() const override;
  std::string_view sdp_fmtp() const override;
  std::vector<descriptor::RtcpFeedback> rtcp_feedback() const override;
  bool accepts_output_from(descriptor::CodecFamily family) const override;
  std::unique_ptr<rtp::reassembler::NalReassembler> reassembler() const override;
  bool keyframe_after_drop() const override;
  descriptor::DecoderId decoder_id() const override;
  bool sniff(std::span<const std::uint8_t> frame) const override;
  bool is_keyframe(std::span<const std::uint8_t> frame) const override;
  descriptor::Resolution max_resolution() const override;
  std::string_view decoder_codec_string() const override;
  std::uint32_t bitrate_kbps(std::uint32_t width, std::uint32_t height, std::uint8_t fps) const override;
  std::uint32_t desktop_bitrate_kbps(std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                                     bool hardware) const override;
  std::uint32_t gop(std::uint8_t fps) const override;
};

}  // namespace talvenor::codec::h264
