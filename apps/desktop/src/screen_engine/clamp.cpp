#include "screen_engine/clamp.h"

#include "talvenor/log/log.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

TLOG_TARGET("talvenor_desktop::screen_engine::clamp");

namespace talvenor::screen_engine::clamp {

namespace {

constexpr std::uint32_t kMaxViewportSide = 5120;

std::uint32_t scaled_even(std::uint32_t side, std::uint32_t larger) {
  // Multiplying before dividing keeps the longer side at exactly 5120; the
  // scale factor first would round some sides down to 5119.
  const double scaled = static_cast<double>(side) * kMaxViewportSide / static_cast<double>(larger);
  const double bounded = std::clamp(scaled, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  return static_cast<std::uint32_t>(bounded) & ~std::uint32_t{1};
}

}  // namespace

nlohmann::json to_json(const ClampDetails& details) {
  nlohmann::json out = nlohmann::json::object();
  out["quality"] = details.quality;
  out["fps"] = details.fps;
  out["qualityReason"] = wire_name(details.quality_reason);
  out["fpsReason"] = wire_name(details.fps_reason);
  return out;
}

ClampDetails compute_clamp_details(const ScreenConfig& config, CodecFamily, std::uint8_t display_hz,
                                   const HostLimits& limits) {
  ClampDetails out;
  out.quality = std::min(config.quality, limits.default_quality);
  out.fps = std::min(config.fps, limits.default_fps);
  if (display_hz != 0 && display_hz < out.fps) out.fps = display_hz;
  // A cut by the display alone is not the host's doing.
  out.quality_reason = limits.default_quality < config.quality ? ClampReason::Host : ClampReason::None;
  out.fps_reason = limits.default_fps < config.fps ? ClampReason::Host : ClampReason::None;
  return out;
}

ScreenConfig clamp_config(const ScreenConfig& config, CodecFamily family, std::uint8_t display_hz,
                          const HostLimits& limits) {
  const ClampDetails details = compute_clamp_details(config, family, display_hz, limits);
  ScreenConfig out = config;
  const std::uint32_t larger = std::max(config.viewport_width, config.viewport_height);
  if (larger > kMaxViewportSide) {
    out.viewport_width = scaled_even(config.viewport_width, larger);
    out.viewport_height = scaled_even(config.viewport_height, larger);
  }
  out.quality = details.quality;
  out.fps = details.fps;
  LOG_INFO("screen share clamp: mobil q={} fps={} | desktop q={} fps={} | ekran {}Hz | sonuc q={} fps={} vp={}x{} | {}",
           config.quality, config.fps, limits.default_quality, limits.default_fps, display_hz, out.quality, out.fps,
           out.viewport_width, out.viewport_height, codec::wire_name(family));
  return out;
}

}  // namespace talvenor::screen_engine::clamp
