#include "core/fit.h"

#include <algorithm>
#include <cmath>

namespace talvenor::viewer {

std::optional<FitTarget> fit_target(double sw, double sh, double screen_w, double screen_h, double extra) {
  if (!(sw > 0) || !(sh > 0)) return std::nullopt;
  double w = sw, h = sh;
  if (screen_w > 0 && screen_h > 0 && (sw > screen_w || sh + extra > screen_h)) {
    // The toolbar keeps its height: only the picture is scaled.
    const double scale = std::min(screen_w / sw, (screen_h - extra) / sh);
    w = std::round(sw * scale);
    h = std::round(sh * scale);
  }
  return FitTarget{static_cast<int>(w), static_cast<int>(h + extra)};
}

}  // namespace talvenor::viewer
