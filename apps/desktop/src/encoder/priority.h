// Whether an H.265 encoder favours picture quality or encoding speed at one
// frame size: a fixed answer, or a comparison of the measured cost per frame
// with the frame budget.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace talvenor::encoder::priority {

struct CostPoint {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float ms_per_frame = 0;
  bool operator==(const CostPoint&) const = default;
};

class CostCurve {
 public:
  // Sorted by pixel count; the first of equal sizes stays. None when empty.
  static std::optional<CostCurve> from_points(std::span<const CostPoint> points);
  float estimate_ms(std::uint32_t width, std::uint32_t height) const;
  const std::vector<std::pair<double, double>>& points() const { return points_; }

 private:
  std::vector<std::pair<double, double>> points_;  // (pixels, ms)
};

struct Fixed {
  bool quality_first = false;
};
struct Measured {
  std::optional<CostCurve> curve;
};
using PrioritySource = std::variant<Fixed, Measured>;

struct Decision {
  std::optional<float> measured_ms;
  float budget_ms = 0;
  bool quality_first = false;
  std::string summary(std::uint32_t width, std::uint32_t height, std::uint8_t fps) const;
};

inline constexpr const char* kPriorityVariable = "TALVENOR_ENCODE_PRIORITY";

// 0 speed first, 1 quality first, 2 automatic (also for no value).
std::uint8_t parse_priority_knob(std::optional<std::string_view> knob);

// Two thirds of a frame's duration, fps 0 counting as 1.
float budget_ms(std::uint8_t fps);

// The decision and whether it should be logged (measured sources only).
std::pair<Decision, bool> decide(const PrioritySource& source, std::uint32_t width, std::uint32_t height,
                                 std::uint8_t fps);

}  // namespace talvenor::encoder::priority
