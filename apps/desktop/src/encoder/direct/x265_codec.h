// H.265 through the x265 library itself: one synchronous Annex-B access unit
// per frame, every keyframe a real IDR with VPS, SPS and PPS in front.
#pragma once

#include "encoder/adaptive.h"
#include "encoder/direct/common.h"
#include "encoder/priority.h"
#include "encoder/processors/i420.h"
#include "encoder/rtp_clock.h"
#include "screen_engine/codec.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace talvenor::encoder::direct::x265_codec {

using screen_engine::codec::CodecFamily;
using screen_engine::codec::EncodeResult;
using screen_engine::codec::EncoderParams;
using screen_engine::codec::IdrCadence;
using screen_engine::codec::QualityMode;

class X265Session;

// Relabels temporal sub-layer pictures as TRAIL_R and IDR_N_LP as IDR_W_RADL;
// CRA and BLA are left alone because their slice headers differ from an IDR's.
std::uint8_t rewritten_nal_type(std::uint8_t type);

// The mode entries of the H.265 encoders (MaxQuality, Balanced, MinLatency).
adaptive::ModeTable h265_modes();

class H265Codec final : public screen_engine::codec::FrameCodec {
 public:
  static std::expected<std::unique_ptr<H265Codec>, std::string> try_new_with_quality(
      const EncoderParams& params, bool rewrite, priority::PrioritySource source,
      rtp_clock::MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });
  ~H265Codec() override;

  EncodeResult encode(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                      std::uint8_t quality) override;
  EncodeResult encode_bgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                           std::uint32_t stride, std::uint8_t quality) override;
  EncodeResult encode_bgra_repeat(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t stride, std::uint8_t quality) override;
  EncodeResult encode_nv12(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv, std::uint32_t y_stride,
                           std::uint32_t uv_stride, std::uint32_t width, std::uint32_t height,
                           std::uint8_t quality) override;
  CodecFamily family() const override { return CodecFamily::H265; }
  bool is_hardware_encoder() const override { return false; }
  std::string_view name() const override { return "h265"; }
  void set_force_keyframe() override { schedule_.forced = true; }
  void set_idr_cadence(IdrCadence cadence) override { schedule_.cadence = cadence; }
  bool can_reconfigure() const override { return true; }
  std::expected<void, std::string> reconfigure(std::uint32_t width, std::uint32_t height) override;
  void adjust_bitrate(std::uint32_t drops, std::uint64_t dc_buffered_bytes) override;
  void set_quality_mode(QualityMode mode) override;
  std::optional<double> learned_bitrate_ratio() const override { return controller_.learned_ratio(); }

  bool decide_priority(std::uint32_t width, std::uint32_t height) const;
  const adaptive::AdaptiveBitrateController& controller() const { return controller_; }
  std::optional<std::int32_t> min_qp() const { return min_qp_; }
  bool quality_first() const { return quality_first_; }
  std::uint32_t session_bitrate() const;
  std::optional<std::uint32_t> pending_bitrate() const { return pending_bps_; }
  void adjust_bitrate_at(std::uint32_t drops, adaptive::Instant now);

 private:
  H265Codec(const EncoderParams& params, priority::PrioritySource source, rtp_clock::MonotonicClock clock);
  EncodeResult encode_planes(bool keyframe);
  void resize_if_needed(std::uint32_t width, std::uint32_t height, std::string_view label);
  void request_bitrate(std::uint32_t bps);
  void apply_pending_rate();

  priority::PrioritySource priority_source_;
  std::unique_ptr<X265Session> session_;
  processors::i420::I420Converter converter_;
  rtp_clock::MonotonicClock now_;
  rtp_clock::RtpClock clock_;
  adaptive::AdaptiveBitrateController controller_;
  std::uint64_t frame_count_ = 0;
  KeyframeSchedule schedule_;
  bool quality_first_ = false;
  bool rewrite_ = true;
  std::uint8_t fps_ = 0;
  std::uint32_t max_keyframe_interval_ = 0;
  std::optional<std::int32_t> min_qp_;
  // A rate the library has not been reopened at yet.
  std::optional<std::uint32_t> pending_bps_;
};

}  // namespace talvenor::encoder::direct::x265_codec
