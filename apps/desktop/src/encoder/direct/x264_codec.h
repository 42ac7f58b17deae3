// H.264 through the x264 library itself: one synchronous Annex-B access unit
// per frame, one slice per picture, SPS and PPS before every IDR.
#pragma once

#include "encoder/adaptive.h"
#include "encoder/direct/common.h"
#include "encoder/policy.h"
#include "encoder/processors/i420.h"
#include "encoder/rtp_clock.h"
#include "screen_engine/codec.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace talvenor::encoder::direct::x264_codec {

using screen_engine::codec::CodecFamily;
using screen_engine::codec::EncodeResult;
using screen_engine::codec::EncoderParams;
using screen_engine::codec::IdrCadence;
using screen_engine::codec::QualityMode;

class X264Session;

class H264Codec final : public screen_engine::codec::FrameCodec {
 public:
  static std::expected<std::unique_ptr<H264Codec>, std::string> try_new(
      const EncoderParams& params, rtp_clock::MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });
  ~H264Codec() override;

  EncodeResult encode(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                      std::uint8_t quality) override;
  EncodeResult encode_bgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                           std::uint32_t stride, std::uint8_t quality) override;
  EncodeResult encode_bgra_repeat(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t stride, std::uint8_t quality) override;
  CodecFamily family() const override { return CodecFamily::H264; }
  bool is_hardware_encoder() const override { return false; }
  std::string_view name() const override { return "h264"; }
  void set_force_keyframe() override { schedule_.forced = true; }
  void set_idr_cadence(IdrCadence cadence) override { schedule_.cadence = cadence; }
  bool can_reconfigure() const override { return true; }
  std::expected<void, std::string> reconfigure(std::uint32_t width, std::uint32_t height) override;
  void adjust_bitrate(std::uint32_t drops, std::uint64_t dc_buffered_bytes) override;
  void set_quality_mode(QualityMode mode) override;
  std::optional<double> learned_bitrate_ratio() const override { return controller_.learned_ratio(); }

  const adaptive::AdaptiveBitrateController& controller() const { return controller_; }
  // The bitrate the library currently runs at, in bit/s.
  std::uint32_t session_bitrate() const;

  // Drives the controller at a given instant (adjust_bitrate uses the clock).
  void adjust_bitrate_at(std::uint32_t drops, adaptive::Instant now);

 private:
  H264Codec(const EncoderParams& params, rtp_clock::MonotonicClock clock);
  EncodeResult encode_planes(bool keyframe);
  void update_size_if_needed(std::uint32_t width, std::uint32_t height);
  void apply_bitrate(std::uint32_t bps);

  policy::EncodePolicy policy_;
  std::unique_ptr<X264Session> session_;
  processors::i420::I420Converter converter_;
  rtp_clock::MonotonicClock now_;
  rtp_clock::RtpClock clock_;
  adaptive::AdaptiveBitrateController controller_;
  std::uint64_t frame_count_ = 0;
  KeyframeSchedule schedule_;
  std::uint8_t fps_ = 0;
};

}  // namespace talvenor::encoder::direct::x264_codec
