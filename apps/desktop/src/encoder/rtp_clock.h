// The 90 kHz timestamp clock that every video encoder keeps: frames advance by
// one frame duration while the encoder keeps pace, and are pulled back to the
// wall clock when they come more than two frame durations early or late.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace talvenor::encoder::rtp_clock {

using Instant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<Instant()>;

class RtpClock {
 public:
  // fps 0 and 1 both mean one frame per second.
  explicit RtpClock(std::uint8_t fps, MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });

  // Called once per successfully encoded frame; the frame's timestamp is the
  // low 32 bits of the result.
  std::uint64_t stamp();

  std::uint64_t ticks_per_frame() const { return ticks_per_frame_; }

 private:
  MonotonicClock clock_;
  Instant start_;
  std::uint64_t ticks_per_frame_;
  std::uint64_t next_ = 0;
};

}  // namespace talvenor::encoder::rtp_clock
