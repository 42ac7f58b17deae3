#include "viewer_engine/filter.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace talvenor::viewer_engine::filter {

std::string_view name(Filter f) { return f == Filter::Bilinear ? "Bilinear" : "Lanczos"; }

FilterGovernor::FilterGovernor(std::uint32_t fps)
    : budget_(std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max<std::uint32_t>(fps, 1)),
      window_length_(std::max<std::size_t>(5ull * std::max<std::uint32_t>(fps, 1), 30)),
      recover_(std::max<std::uint32_t>(10 * std::max<std::uint32_t>(fps, 1), 60)),
      min_gap_(std::max<std::uint32_t>(10 * std::max<std::uint32_t>(fps, 1), 60)) {}

void FilterGovernor::switch_to(Filter f) {
  filter_ = f;
  under_budget_ = 0;
  since_switch_ = 0;
  window_.clear();
}

Filter FilterGovernor::record(Duration render_time) {
  if (window_.size() >= window_length_) window_.pop_front();
  window_.push_back(render_time);
  if (since_switch_ < std::numeric_limits<std::uint32_t>::max()) ++since_switch_;
  if (filter_ == Filter::Bilinear) {
    const Duration threshold = budget_ * 6 / 10;
    under_budget_ = render_time <= threshold ? under_budget_ + 1 : 0;
    if (under_budget_ >= recover_ && since_switch_ >= min_gap_) switch_to(Filter::Lanczos);
    return filter_;
  }
  if (window_.size() < window_length_ || since_switch_ < min_gap_) return filter_;
  const Duration sum = std::accumulate(window_.begin(), window_.end(), Duration::zero());
  const Duration mean = sum / static_cast<std::uint32_t>(window_.size());
  if (mean > budget_) switch_to(Filter::Bilinear);
  return filter_;
}

}  // namespace talvenor::viewer_engine::filter
