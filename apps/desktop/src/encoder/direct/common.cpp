#include "encoder/direct/common.h"

#include <algorithm>

namespace talvenor::encoder::direct {

bool KeyframeSchedule::request(std::uint64_t frame_count, std::uint32_t interval, bool periodic_allowed,
                               bool first_allowed) const {
  if (forced) return true;
  if (!first_allowed) return false;
  if (frame_count == 0) return true;
  if (!periodic_allowed || cadence != IdrCadence::Periodic) return false;
  return frame_count % std::max<std::uint32_t>(interval, 1) == 0;
}

std::uint32_t size_default_bps(std::uint32_t width, std::uint32_t height, double per_pixel, std::uint32_t lo_kbps,
                               std::uint32_t hi_kbps) {
  const double kbps = static_cast<double>(width) * static_cast<double>(height) * per_pixel;
  const double limited = std::clamp(kbps, static_cast<double>(lo_kbps), static_cast<double>(hi_kbps));
  return static_cast<std::uint32_t>(limited) * 1000;
}

}  // namespace talvenor::encoder::direct
