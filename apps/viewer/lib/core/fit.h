// The window content size that fits the remote picture on the screen.
#pragma once

#include <optional>
#include <string>

namespace talvenor::viewer {

struct FitTarget {
  int width = 0, height = 0;
  bool operator==(const FitTarget&) const = default;
  std::string text() const { return std::to_string(width) + "x" + std::to_string(height); }
};

std::optional<FitTarget> fit_target(double source_w, double source_h, double screen_w, double screen_h, double extra_h);

}  // namespace talvenor::viewer
