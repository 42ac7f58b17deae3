/*
 * Steps the bitrate, or the JPEG frame rate and quality, down under loss and back up when frames
 * flow, and reads the start ratio from the environment. The bitrate controller is timed by the
 * instants passed in, while the JPEG one counts calls; both report a change only when a value
 * moved. retarget sets the range that on_frame_encoded_at moves in. Neither controller locks, so
 * calls on one object must not overlap.
 */
#include "encoder/adaptive.h"

#include "talvenor/log/log.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

TLOG_TARGET("talvenor_desktop::encoder::adaptive");

namespace talvenor::encoder::adaptive {

namespace {

// `since` must hold a value. The cast drops fractions, so 0.999 s has not passed and 1.9 s counts
// as one second.
bool second_passed(std::optional<Instant> since, Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - *since).count() >= 1;
}

std::uint32_t truncate_bps(double x) {
  // Written as a negation so that NaN gives 0 as well; the upper limit is tested before the cast
  // because converting an out-of-range double is undefined.
  if (!(x > 0)) return 0;
  if (x >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(x);
}

}  // namespace

const ModeEntry& ModeTable::of(QualityMode mode) const {
  switch (mode) {
    case QualityMode::MaxQuality: return entries[0];
    case QualityMode::Balanced: return entries[1];
    case QualityMode::MinLatency: break;
  }
  return entries[2];
}

std::optional<std::uint32_t> AdaptiveBitrateController::on_frame_encoded_at(std::uint32_t drops, Instant now) {
  if (drops > 0) {
    // Drops restart the clean second even when no decrease follows, so growth needs a full second
    // without them.
    last_tick = now;
    if (last_decrease && !second_passed(last_decrease, now)) return std::nullopt;
    // The product is taken in 64 bits because 60 times a rate above about 71.5 Mbit/s overflows
    // 32. A rate of 10000000 falls to 6000000.
    const auto lowered = static_cast<std::uint32_t>(static_cast<std::uint64_t>(current_bps) * 60 / 100);
    const std::uint32_t next = std::max(lowered, minimum_bps);
    if (next == current_bps) return std::nullopt;
    last_decrease = now;
    current_bps = next;
    return next;
  }
  if (!last_tick) {
    last_tick = now;
    return std::nullopt;
  }
  if (!second_passed(last_tick, now)) return std::nullopt;
  last_tick = now;
  if (current_bps >= target_bps) return std::nullopt;
  // Integer division can swallow the 5 %: 19 * 105 / 100 is 19 again, which the next line treats
  // as no change. Near the top the target limits the step.
  const auto raised = static_cast<std::uint64_t>(current_bps) * 105 / 100;
  if (raised == current_bps) return std::nullopt;
  current_bps = static_cast<std::uint32_t>(std::min<std::uint64_t>(raised, target_bps));
  return current_bps;
}

double AdaptiveBitrateController::learned_ratio() const {
  return target_bps == 0 ? 1.0 : static_cast<double>(current_bps) / static_cast<double>(target_bps);
}

void AdaptiveBitrateController::retarget(std::uint32_t base, QualityMode new_mode) {
  const ModeEntry& entry = modes.of(new_mode);
  base_bps = base;
  mode = new_mode;
  // The target comes first because the minimum is a share of it. With base 8000000, scale 1.0,
  // min_ratio 0.3 and cap 6000000, the target is 6000000 and the minimum 1800000, or floor_bps if
  // that is higher.
  target_bps = std::min(cap_bps, truncate_bps(static_cast<double>(base) * entry.scale));
  minimum_bps = std::max(truncate_bps(static_cast<double>(target_bps) * entry.min_ratio), floor_bps);
  // This discards what the ramp had learned; a caller that wants to carry it over must read
  // learned_ratio before this call.
  current_bps = target_bps;
  idr_interval = entry.idr_interval;
  last_tick.reset();
  last_decrease.reset();
}

JpegStep JpegAdaptiveController::on_frame_sent(std::uint64_t backlog, std::uint32_t drops) {
  const bool congested = backlog > kCongestedBacklog;
  if (drops > 0) {
    // After a lowering, five calls must pass before the next one. Drops in that time only count
    // the cooldown down, while uncongested calls without drops already count towards recovery.
    if (cooldown > 0) {
      --cooldown;
      return {};
    }
    return lower();
  }
  if (cooldown > 0) {
    --cooldown;
    return congested ? JpegStep{} : clean();
  }
  return congested ? lower() : clean();
}

JpegStep JpegAdaptiveController::lower() {
  // Frame rate gives way first, by 2, and quality only once fps is at its minimum, by 5. The last
  // step is cut short: fps 16 with a minimum of 15 goes to 15. With both at their minimum no
  // cooldown starts.
  if (fps > fps_min) {
    fps = std::max<std::uint8_t>(fps >= 2 ? fps - 2 : 0, fps_min);
  } else if (quality > quality_min) {
    quality = std::max<std::uint8_t>(quality >= 5 ? quality - 5 : 0, quality_min);
  } else {
    return {};
  }
  cooldown = 5;
  clean_frames = 0;
  return {true, fps, quality};
}

JpegStep JpegAdaptiveController::clean() {
  ++clean_frames;
  if (clean_frames < clean_needed) return {};
  clean_frames = 0;
  // Recovery runs the other way round: quality climbs by 3 to its maximum before fps gains 1 at a
  // time, and each step needs a new run of clean_needed calls.
  if (quality < quality_max) {
    quality = static_cast<std::uint8_t>(std::min<int>(quality + 3, quality_max));
    return {true, fps, quality};
  }
  if (fps < fps_max) {
    ++fps;
    return {true, fps, quality};
  }
  return {};
}

std::optional<double> parse_startup_ratio(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The whole text must be the number: "0.5x" stops at the x and gives none.
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  // from_chars accepts "nan", which would slip through both range comparisons, hence the isfinite
  // test.
  if (!std::isfinite(value) || value < 0.1 || value > 1.0) return std::nullopt;
  return value;
}

double startup_ratio_default() {
  static const double ratio = [] {
    const char* raw = std::getenv(kStartupRatioVariable);
    const auto parsed = parse_startup_ratio(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    if (!parsed) return 1.0;
    LOG_INFO("[Rampa] olcum anahtari: baslangic orani {:.2} (urun {:.2})", *parsed, 1.0);
    return *parsed;
  }();
  return ratio;
}

std::uint32_t saturate_bps(double x) {
  const double rounded = std::round(x);
  if (!(rounded > 0)) return 0;
  if (rounded >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace talvenor::encoder::adaptive
