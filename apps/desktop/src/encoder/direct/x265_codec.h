// H.265 through the x265 library itself: one synchronous Annex-B access unit
// per frame, every keyframe a real IDR with VPS, SPS and PPS in front.
#pragma once

#include "encoder/direct/session_codec.h"
#include "encoder/priority.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace talvenor::encoder::direct::x265_codec {

using codec::CodecFamily;
using codec::QualityMode;

// Defined in the source file, which keeps the x265 header out of the includers. The codec's
// destructor must be defined there too.
class X265Session;

// The mode entries of the H.265 encoders (MaxQuality, Balanced, MinLatency).
adaptive::ModeTable h265_modes();

// Holds at most one open encoder. After a failed resize there is none, and encoding returns an
// error until an opening succeeds.
class H265Codec final : public PlanarSessionCodec {
 public:
  // Returns an error instead of a codec when the first encoder cannot be opened. The clock is a
  // parameter so that callers can supply their own time source.
  static std::expected<std::unique_ptr<H265Codec>, std::string> try_new_with_quality(
      const EncoderParams& params, bool rewrite, priority::PrioritySource source,
      rtp_clock::MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });
  ~H265Codec() override;

  EncodeResult encode(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                      std::uint8_t quality) override;
  EncodeResult encode_nv12(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv, std::uint32_t y_stride,
                           std::uint32_t uv_stride, std::uint32_t width, std::uint32_t height,
                           std::uint8_t quality) override;
  CodecFamily family() const override { return CodecFamily::H265; }
  std::string_view name() const override { return "h265"; }
  std::expected<void, std::string> reconfigure(std::uint32_t width, std::uint32_t height) override;
  void set_quality_mode(QualityMode mode) override;
  void adjust_bitrate_at(std::uint32_t drops, adaptive::Instant now) override;

  // Gives the decision for a size without storing it.
  bool decide_priority(std::uint32_t width, std::uint32_t height) const;
  std::optional<std::int32_t> min_qp() const { return min_qp_; }
  bool quality_first() const { return quality_first_; }
  // The rate in bit/s the open encoder was started with, or 0 without one. It differs from the
  // controller's target while a change is waiting.
  std::uint32_t session_bitrate() const;
  std::optional<std::uint32_t> pending_bitrate() const { return pending_bps_; }

 private:
  H265Codec(const EncoderParams& params, priority::PrioritySource source, rtp_clock::MonotonicClock clock);
  void fit_session(std::uint32_t width, std::uint32_t height, processors::i420::Source source) override;
  EncodeResult encode_planes(bool keyframe) override;
  void resize_if_needed(std::uint32_t width, std::uint32_t height, std::string_view label);
  // Records a rate for apply_pending_rate, which later reopens the encoder with it.
  void request_bitrate(std::uint32_t bps);
  void apply_pending_rate();

  priority::PrioritySource priority_source_;
  std::unique_ptr<X265Session> session_;
  // The decision the current session was opened with; a reopening for a new rate uses it again.
  bool quality_first_ = false;
  bool rewrite_ = true;
  // 0 means no limit on the distance between keyframes.
  std::uint32_t max_keyframe_interval_ = 0;
  // Empty leaves the lower QP limit at the library's value.
  std::optional<std::int32_t> min_qp_;
  // A rate the library has not been reopened at yet.
  std::optional<std::uint32_t> pending_bps_;
};

}  // namespace talvenor::encoder::direct::x265_codec
