// Which scaling filter the converter uses: two-pass Lanczos-3 while the
// render keeps within one frame's time, bilinear after the mean of a window
// exceeded it, back to Lanczos after a long run of cheap frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string_view>

namespace talvenor::viewer_engine::filter {

enum class Filter : std::uint8_t { Lanczos = 0, Bilinear = 1 };
std::string_view name(Filter f);  // "Lanczos", "Bilinear"

class FilterGovernor {
 public:
  using Duration = std::chrono::nanoseconds;
  explicit FilterGovernor(std::uint32_t fps);

  Filter record(Duration render_time);
  Filter filter() const { return filter_; }
  Duration budget() const { return budget_; }
  std::size_t window_length() const { return window_length_; }
  std::uint32_t recover_count() const { return recover_; }
  std::uint32_t min_gap() const { return min_gap_; }

 private:
  void switch_to(Filter f);

  std::deque<Duration> window_;
  Duration budget_;
  std::size_t window_length_;
  std::uint32_t recover_;
  std::uint32_t min_gap_;
  std::uint32_t under_budget_ = 0;
  std::uint32_t since_switch_ = 0;
  Filter filter_ = Filter::Lanczos;
};

}  // namespace talvenor::viewer_engine::filter
