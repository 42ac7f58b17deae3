#include "encoder/rtp_clock.h"

#include <algorithm>

namespace talvenor::encoder::rtp_clock {

RtpClock::RtpClock(std::uint8_t fps, MonotonicClock clock)
    : clock_(std::move(clock)), start_(clock_()), ticks_per_frame_(90000 / std::max<std::uint64_t>(fps, 1)) {}

std::uint64_t RtpClock::stamp() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock_() - start_).count();
  const std::uint64_t now_ticks = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) * 9 / 100 : 0;
  const std::uint64_t slack = 2 * ticks_per_frame_;
  const std::uint64_t low = now_ticks > slack ? now_ticks - slack : 0;
  const std::uint64_t high = now_ticks + slack;
  const std::uint64_t timestamp = std::clamp(next_, low, high);
  next_ = timestamp + ticks_per_frame_;
  return timestamp;
}

}  // namespace talvenor::encoder::rtp_clock
