// One viewer's screen request, and how the host's limits and the display's
// refresh rate cut it down.
#pragma once

#include "codec/types.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

namespace talvenor::screen_engine::clamp {

using codec::ClientCapabilities;
using codec::CodecFamily;
using codec::QualityMode;

struct ScreenConfig {
  ClientCapabilities caps{};
  std::uint32_t viewport_width = 0;  // pixels
  std::uint32_t viewport_height = 0;
  bool high_res = false;
  bool low_latency = false;
  QualityMode quality_mode = QualityMode::Balanced;
  std::uint8_t quality = 100;
  std::uint8_t fps = 30;
  bool operator==(const ScreenConfig&) const = default;
};

enum class ClampReason : std::uint8_t { None = 0, Host = 1 };

// "none", "host".
constexpr std::string_view wire_name(ClampReason reason) { return reason == ClampReason::Host ? "host" : "none"; }

struct ClampDetails {
  std::uint8_t quality = 0;
  std::uint8_t fps = 0;
  ClampReason quality_reason = ClampReason::None;
  ClampReason fps_reason = ClampReason::None;
  bool operator==(const ClampDetails&) const = default;
};

// {"fps":..,"fpsReason":..,"quality":..,"qualityReason":..}
nlohmann::json to_json(const ClampDetails& details);

// The host settings defaultQuality and defaultFps.
struct HostLimits {
  std::uint8_t default_quality = 100;
  std::uint8_t default_fps = 120;
};

// display_hz: the refresh rate rounded, capped at 255, 0 when unknown. The
// family is only named in the log line.
ClampDetails compute_clamp_details(const ScreenConfig& config, CodecFamily family, std::uint8_t display_hz,
                                   const HostLimits& limits);

// Also caps the viewport's longer side at 5120 (then made even).
ScreenConfig clamp_config(const ScreenConfig& config, CodecFamily family, std::uint8_t display_hz,
                          const HostLimits& limits);

}  // namespace talvenor::screen_engine::clamp
