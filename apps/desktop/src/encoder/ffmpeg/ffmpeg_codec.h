// H.264 and H.265 through libavcodec's encoders (libx264, libx265): the same
// contract as the direct encoders, with BGRA converted in bands, a queue for
// packets beyond the first of a call, and re-creation of the library encoder
// for new sizes (and, for H.265, new bitrates, at most every 1.5 s).
#pragma once

#include "encoder/direct/session_codec.h"
#include "encoder/policy.h"
#include "encoder/priority.h"

#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace talvenor::encoder::ffmpeg {

using codec::CodecFamily;
using codec::QualityMode;

// True for the names of FFmpeg's hardware encoder families.
bool hardware_codec_name(std::string_view name);

class LibEncoder;

class FfmpegCodec final : public direct::SessionCodec {
 public:
  static constexpr auto kRecreateBrake = std::chrono::milliseconds(1500);

  // family H264 or H265; rewrite relabels H.265 NAL types as the direct encoder does.
  static std::expected<std::unique_ptr<FfmpegCodec>, std::string> try_new(
      CodecFamily family, const EncoderParams& params, bool rewrite, priority::PrioritySource source,
      rtp_clock::MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });
  ~FfmpegCodec() override;

  EncodeResult encode(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                      std::uint8_t quality) override;
  EncodeResult encode_bgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                           std::uint32_t stride, std::uint8_t quality) override;
  EncodeResult encode_bgra_repeat(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t stride, std::uint8_t quality) override;
  EncodeResult encode_nv12(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv, std::uint32_t y_stride,
                           std::uint32_t uv_stride, std::uint32_t width, std::uint32_t height,
                           std::uint8_t quality) override;
  EncodeResult encode_nv12_repeat(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv,
                                  std::uint32_t y_stride, std::uint32_t uv_stride, std::uint32_t width,
                                  std::uint32_t height, std::uint8_t quality) override;
  CodecFamily family() const override { return family_; }
  bool is_hardware_encoder() const override;
  std::string_view name() const override { return family_ == CodecFamily::H265 ? "h265" : "h264"; }
  std::expected<void, std::string> reconfigure(std::uint32_t width, std::uint32_t height) override;
  void set_quality_mode(QualityMode mode) override;
  void adjust_bitrate_at(std::uint32_t drops, adaptive::Instant now) override;
  // Queued packets are handed out by the encode calls themselves.
  std::optional<EncodedFrame> take_pending_frame() override { return std::nullopt; }

  std::uint32_t encoder_bitrate() const { return encoder_bitrate_; }
  std::optional<std::uint32_t> pending_mode_bitrate() const { return pending_mode_bitrate_; }
  // H.265: a ramp value waiting for the next keyframe.
  std::optional<std::uint32_t> ramp_bitrate() const { return ramp_bitrate_; }

 private:
  FfmpegCodec(CodecFamily family, const EncoderParams& params, priority::PrioritySource source,
              rtp_clock::MonotonicClock clock);
  std::expected<void, std::string> recreate(std::uint32_t width, std::uint32_t height, std::uint32_t bps);
  // The order matches the labels of the size-change log lines.
  enum class Path { Bgra, Nv12, BgraRepeat, Nv12Repeat };
  static constexpr std::uint32_t kUnlimitedGop = 2147483647;
  static constexpr std::uint32_t kSafetyKeyframeAfter = 1999;
  std::expected<void, std::string> prepare(std::uint32_t width, std::uint32_t height, Path path);
  bool brake_released() const;
  void reopen_at_mode_bitrate(std::uint32_t bps);
  void apply_ramp_at_keyframe();
  struct Input;
  EncodeResult run(Path path, std::uint32_t width, std::uint32_t height, const Input& input);
  void apply_bitrate(std::uint32_t bps);
  EncodeResult finish(std::expected<std::optional<EncodedFrame>, std::string> produced);

  CodecFamily family_;
  priority::PrioritySource priority_source_;
  policy::EncodePolicy policy_;
  std::unique_ptr<LibEncoder> encoder_;
  std::deque<EncodedFrame> pending_;
  std::uint32_t encoder_bitrate_ = 0;
  std::optional<std::uint32_t> pending_mode_bitrate_;
  std::optional<std::uint32_t> ramp_bitrate_;
  std::optional<adaptive::Instant> last_recreate_;
  bool rewrite_ = true;
  std::uint8_t quality_ = 0;
  bool low_latency_ = false;
  std::uint32_t frames_since_keyframe_ = 0;
};

}  // namespace talvenor::encoder::ffmpeg
