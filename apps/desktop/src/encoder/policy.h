// What an H.264 encoder is opened with, for desktop or mobile viewers.
#pragma once

#include "encoder/adaptive.h"

#include <cstdint>
#include <optional>
#include <string>

namespace talvenor::encoder::policy {

enum class EncoderFlavor : std::uint8_t { Platform = 0 };

struct PeakLimit {
  std::uint32_t peak_bps = 0;
  std::uint32_t buffer_bits = 0;
  bool operator==(const PeakLimit&) const = default;
};

struct EncodePolicy {
  std::optional<std::int32_t> qmin;
  std::optional<std::int32_t> qmax;
  double bitrate_scale = 1.0;
  std::optional<std::string> rate_control;
  adaptive::ModeTable modes;
  std::uint32_t rate_mode = 2;  // 1 peak and buffer capped, 2 no peak limit
  std::uint32_t buffer_ceiling = 1000000;
  std::uint32_t peak_numerator = 0;
  std::uint32_t peak_denominator = 0;
  std::uint32_t buffer_ms = 0;
  bool mobile = false;
  bool low_delay = false;
  EncoderFlavor flavor = EncoderFlavor::Platform;

  static EncodePolicy resolve(bool mobile, EncoderFlavor flavor, std::uint8_t quality, bool low_delay);
  std::optional<PeakLimit> peak_limit(std::uint32_t bitrate_bps) const;
  // What the FFmpeg encoders apply: the policy's limit, else the target
  // with a one-second buffer (libx264 without one overshoots at every cut).
  PeakLimit encoder_cap(std::uint32_t bitrate_bps) const;
  // `encoder_caps`: the line is for an encoder that applies encoder_cap.
  std::string summary(std::uint32_t kbps, bool encoder_caps = false) const;
};

// The lowest quantiser for a picture quality in percent; none from 90 up.
std::optional<std::int32_t> min_qp_for_quality(std::uint8_t quality);

}  // namespace talvenor::encoder::policy
