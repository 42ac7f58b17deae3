// The bitrate ramp inside every video encoder, the frame-rate and quality
// ramp of the JPEG encoder, and the share of the target new encoders start at.
#pragma once

#include "codec/types.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace talvenor::encoder::adaptive {

using codec::QualityMode;
using Instant = std::chrono::steady_clock::time_point;

struct ModeEntry {
  double scale = 1.0;      // multiplier of the base bitrate
  double min_ratio = 0.3;  // lowest share of the target the ramp may fall to
  std::uint32_t idr_interval = 120;
  bool operator==(const ModeEntry&) const = default;
};

// Entries in the order MaxQuality, Balanced, MinLatency.
struct ModeTable {
  std::array<ModeEntry, 3> entries{};
  const ModeEntry& of(QualityMode mode) const;
  bool operator==(const ModeTable&) const = default;
};

// Halves-ish on losses at most once a second, grows 5 % per clean second.
struct AdaptiveBitrateController {
  std::optional<Instant> last_tick;
  std::optional<Instant> last_decrease;
  ModeTable modes;
  std::uint32_t cap_bps = 0;
  std::uint32_t floor_bps = 0;
  std::uint32_t base_bps = 0;
  std::uint32_t target_bps = 0;
  std::uint32_t minimum_bps = 0;
  std::uint32_t current_bps = 0;
  std::uint32_t idr_interval = 120;
  QualityMode mode = QualityMode::Balanced;

  std::optional<std::uint32_t> on_frame_encoded_at(std::uint32_t drops, Instant now);
  // current / target; 1.0 when target is 0.
  double learned_ratio() const;
  // A new base (size) or mode: target from the mode's scale limited by the cap,
  // minimum from its ratio, current at the target, both instants cleared.
  void retarget(std::uint32_t base, QualityMode new_mode);
};

struct JpegStep {
  bool changed = false;
  std::uint8_t fps = 0;
  std::uint8_t quality = 0;
};

struct JpegAdaptiveController {
  static constexpr std::uint64_t kCongestedBacklog = 262143;  // bytes; above is congestion

  std::uint32_t clean_frames = 0;
  std::uint32_t clean_needed = 1;
  std::uint32_t cooldown = 0;
  std::uint8_t fps_max = 0, fps_min = 0, quality_max = 0, quality_min = 0;
  std::uint8_t fps = 0, quality = 0;

  JpegStep on_frame_sent(std::uint64_t backlog, std::uint32_t drops);

 private:
  JpegStep lower();
  JpegStep clean();
};

inline constexpr const char* kStartupRatioVariable = "TALVENOR_STARTUP_RATIO";

// The value of the knob's text: 0.1 ... 1.0 after trimming, else none.
std::optional<double> parse_startup_ratio(std::optional<std::string_view> text);
// Read once per process; 1.0 unless the knob holds an accepted value.
double startup_ratio_default();

// Bitrate helpers shared by the encoders: x rounded half away from zero and
// limited to 0 ... 4294967295.
std::uint32_t saturate_bps(double x);

}  // namespace talvenor::encoder::adaptive
