// H.264 through the x264 library itself: one synchronous Annex-B access unit
// per frame, one slice per picture, SPS and PPS before every IDR.
#pragma once

#include "encoder/direct/session_codec.h"
#include "encoder/policy.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace talvenor::encoder::direct::x264_codec {

using codec::CodecFamily;
using codec::QualityMode;

class X264Session;

class H264Codec final : public PlanarSessionCodec {
 public:
  static std::expected<std::unique_ptr<H264Codec>, std::string> try_new(
      const EncoderParams& params, rtp_clock::MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });
  ~H264Codec() override;

  EncodeResult encode(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                      std::uint8_t quality) override;
  CodecFamily family() const override { return CodecFamily::H264; }
  std::string_view name() const override { return "h264"; }
  std::expected<void, std::string> reconfigure(std::uint32_t width, std::uint32_t height) override;
  void set_quality_mode(QualityMode mode) override;
  void adjust_bitrate_at(std::uint32_t drops, adaptive::Instant now) override;

  // The bitrate the library currently runs at, in bit/s.
  std::uint32_t session_bitrate() const;

 private:
  H264Codec(const EncoderParams& params, rtp_clock::MonotonicClock clock);
  void fit_session(std::uint32_t width, std::uint32_t height, processors::i420::Source source) override;
  EncodeResult encode_planes(bool keyframe) override;
  void apply_bitrate(std::uint32_t bps);

  policy::EncodePolicy policy_;
  std::unique_ptr<X264Session> session_;
};

}  // namespace talvenor::encoder::direct::x264_codec
