#include "encoder/priority.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace talvenor::encoder::priority {

std::optional<CostCurve> CostCurve::from_points(std::span<const CostPoint> points) {
  if (points.empty()) return std::nullopt;
  CostCurve curve;
  for (const CostPoint& p : points) {
    curve.points_.emplace_back(static_cast<double>(p.width) * static_cast<double>(p.height),
                               static_cast<double>(p.ms_per_frame));
  }
  std::stable_sort(curve.points_.begin(), curve.points_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last = std::unique(curve.points_.begin(), curve.points_.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; });
  curve.points_.erase(last, curve.points_.end());
  return curve;
}

float CostCurve::estimate_ms(std::uint32_t width, std::uint32_t height) const {
  const double p = static_cast<double>(width) * static_cast<double>(height);
  const auto& first = points_.front();
  const auto& last = points_.back();
  if (p <= first.first) return static_cast<float>(first.second);
  if (p >= last.first) return static_cast<float>(p * last.second / last.first);
  std::size_t n = 1;
  while (points_[n].first < p) ++n;
  const auto& a = points_[n - 1];
  const auto& b = points_[n];
  return static_cast<float>(a.second + (p - a.first) * (b.second - a.second) / (b.first - a.first));
}

std::string Decision::summary(std::uint32_t width, std::uint32_t height, std::uint8_t fps) const {
  const std::string measured =
      measured_ms ? fmt::format("kalite oncelikli tahmin {:.1f} ms", *measured_ms) : std::string("olcum yok");
  return fmt::format("{}x{} @{}fps oncelik={} ({}, sinir {:.1f} ms)", width, height, fps,
                     quality_first ? "kalite" : "hiz", measured, budget_ms);
}

std::uint8_t parse_priority_knob(std::optional<std::string_view> knob) {
  if (!knob) return 2;
  std::string_view t = *knob;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::string lower(t);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "quality") return 1;
  if (lower == "speed") return 0;
  return 2;
}

float budget_ms(std::uint8_t fps) {
  const float f = fps == 0 ? 1.0f : static_cast<float>(fps);
  return 1000.0f / f * 2.0f / 3.0f;
}

std::pair<Decision, bool> decide(const PrioritySource& source, std::uint32_t width, std::uint32_t height,
                                 std::uint8_t fps) {
  Decision decision;
  decision.budget_ms = budget_ms(fps);
  if (const auto* fixed = std::get_if<Fixed>(&source)) {
    decision.quality_first = fixed->quality_first;
    return {decision, false};
  }
  const auto& measured = std::get<Measured>(source);
  if (measured.curve) {
    decision.measured_ms = measured.curve->estimate_ms(width, height);
    decision.quality_first = decision.budget_ms >= *decision.measured_ms;
  }
  return {decision, true};
}

}  // namespace talvenor::encoder::priority
