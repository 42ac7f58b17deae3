// The JPEG codec descriptor: pictures over the data channel only.
#pragma once

#include "codec/descriptor.h"

namespace talvenor::codec::jpeg {

// The floor the adaptive JPEG encoder may lower frame rate and quality to
// under congestion (never above the starting values).
inline constexpr std::uint8_t kFpsMin = 10;
inline constexpr std::uint8_t kQualityMin = 40;

class Jpeg final : public descriptor::CodecDescriptor {
 public:
  constexpr Jpeg() = default;

  descriptor::CodecFamily family() const override;
  std::string_view wire_name() const override;
  bool rejected_by_viewer(const descriptor::ClientCapabilities& caps) const override;
  std::uint8_t fitness(const descriptor::FitnessInput& input) const override;
  std::uint8_t merge_rank(descriptor::Mode mode) const override;
  std::span<const descriptor::Transport> transports() const override;
  std::optional<std::string_view> rtp_mime() const override;
  bool accepts_output_from(descriptor::CodecFamily family) const override;
  bool keyframe_after_drop() const override;
  std::size_t dc_queue_chunks() const override;
  descriptor::DecoderId decoder_id() const override;
  bool hardware_decode() const override;
  bool sniff(std::span<const std::uint8_t> frame) const override;
  bool is_keyframe(std::span<const std::uint8_t> frame) const override;
  descriptor::Resolution max_resolution() const override;
  std::string_view decoder_codec_string() const override;
  std::uint32_t bitrate_kbps(std::uint32_t width, std::uint32_t height, std::uint8_t fps) const override;
  std::uint32_t desktop_bitrate_kbps(std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                                     bool hardware) const override;
  std::uint32_t gop(std::uint8_t fps) const override;
};

}  // namespace talvenor::codec::jpeg
