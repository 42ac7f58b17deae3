// The interface every host-side video and picture encoder implements, the
// encoded-frame record it returns and the parameters it is created with.
#pragma once

#include "codec/types.h"
#include "encoder/idr_cadence.h"
#include "encoder/preferences.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::encoder {

using codec::CodecFamily;
using codec::QualityMode;
using idr_cadence::IdrCadence;
using preferences::EncoderBackend;

// One encoded picture. H.264/H.265: Annex-B with 4-byte start codes and the
// parameter sets first on keyframes; JPEG: one whole JPEG file.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  std::uint32_t timestamp = 0;  // 90 kHz ticks, low 32 bits; 0 for JPEG
  bool keyframe = false;
};

// Encoders report failures as text; the caller decides on recreation.
using EncodeResult = std::expected<EncodedFrame, std::string>;

// The frame rate and quality an adaptive encoder currently applies.
struct FrameParams {
  std::uint8_t fps = 0;
  std::uint8_t quality = 0;  // percent
  bool operator==(const FrameParams&) const = default;
};

// What the screen engine fills to open one encoder.
struct EncoderParams {
  double start_ratio = 1.0;  // share of the target bitrate the controller starts at
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t gop = 0;  // frames between keyframes
  std::uint8_t fps = 0;
  std::uint8_t quality = 0;  // percent
  EncoderBackend backend = EncoderBackend::Auto;
  CodecFamily family = CodecFamily::Jpeg;
  QualityMode quality_mode = QualityMode::Balanced;
  std::uint8_t priority = 2;  // 0 speed first, 1 quality first, 2 automatic
  bool mobile = false;
  IdrCadence idr_cadence = IdrCadence::Periodic;
  bool low_latency = false;
};

// The configuration handed whole to the encoder factory.
using EncoderConfig = EncoderParams;

inline constexpr std::string_view kNv12Unsupported = "NV12 encode desteklenmiyor";
inline constexpr std::string_view kReconfigureUnsupported = "reconfigure desteklenmiyor";

// Used by one thread at a time; movable between threads. The trailing quality
// argument of the encode operations is ignored by every encoder here.
class FrameCodec {
 public:
  virtual ~FrameCodec() = default;

  // Packed RGB, 3 bytes per pixel, rows without gaps.
  virtual EncodeResult encode(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                              std::uint8_t quality) = 0;
  // BGRA rows of `stride` bytes; holds at least (height - 1) * stride + width * 4 bytes.
  virtual EncodeResult encode_bgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t stride, std::uint8_t quality);
  // Re-encodes an unchanged screen.
  virtual EncodeResult encode_bgra_repeat(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t stride, std::uint8_t quality);
  virtual EncodeResult encode_nv12(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv,
                                   std::uint32_t y_stride, std::uint32_t uv_stride, std::uint32_t width,
                                   std::uint32_t height, std::uint8_t quality);
  virtual EncodeResult encode_nv12_repeat(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv,
                                          std::uint32_t y_stride, std::uint32_t uv_stride, std::uint32_t width,
                                          std::uint32_t height, std::uint8_t quality);
  // Whether the encoder keeps the last picture it encoded in a form of its
  // own (converted planes) that encode_own_picture_repeat encodes again, so
  // that no copy of the input needs to be kept for repeats.
  virtual bool repeats_own_picture() const { return false; }
  virtual EncodeResult encode_own_picture_repeat();
  virtual bool cpu_input() const { return false; }
  virtual std::optional<std::uint64_t> gpu_input_luid() const { return std::nullopt; }
  virtual CodecFamily family() const = 0;
  virtual bool is_hardware_encoder() const { return false; }
  virtual std::string_view name() const { return codec::wire_name(family()); }
  virtual void set_force_keyframe() {}
  // A frame the encoder still holds beyond the one the last encode returned.
  virtual std::optional<EncodedFrame> take_pending_frame() { return std::nullopt; }
  virtual void set_idr_cadence(IdrCadence) {}
  virtual void shutdown() {}
  virtual bool can_reconfigure() const { return false; }
  virtual std::expected<void, std::string> reconfigure(std::uint32_t width, std::uint32_t height);
  // drops: frames the client sinks dropped since the last call; dc_buffered_bytes:
  // the largest data-channel backlog among them.
  virtual void adjust_bitrate(std::uint32_t drops, std::uint64_t dc_buffered_bytes) = 0;
  virtual void set_quality_mode(QualityMode) {}
  virtual std::optional<double> learned_bitrate_ratio() const { return std::nullopt; }
  virtual std::optional<FrameParams> current_frame_params() const { return std::nullopt; }
};

// Drops alpha and the row padding: what the default encode_bgra feeds to encode.
std::vector<std::uint8_t> bgra_to_rgb(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t stride);

}  // namespace talvenor::encoder
