/*
 * Turns the growth of the byte, packet and loss counters between calls into a bitrate, and carries
 * the estimate from one call to the next.
 */
#include "remb.h"

#include <algorithm>

namespace talvenor::webrtc::detail {

std::optional<std::uint64_t> RembEstimator::estimate(const TrackStats& stats,
                                                     std::chrono::steady_clock::time_point now) {
  const auto take = [&] {
    since_ = now;
    bytes_prior_ = stats.bytes_received;
    packets_prior_ = stats.packets_received;
    lost_prior_ = stats.packets_lost;
  };
  if (!since_) {
    take();
    return std::nullopt;
  }
  const double seconds = std::chrono::duration<double>(now - *since_).count();
  // Returning before take() leaves these counts to the next period and avoids dividing by zero.
  if (seconds <= 0) return std::nullopt;
  const double rate = static_cast<double>(stats.bytes_received - bytes_prior_) * 8 / seconds;
  const double received = static_cast<double>(stats.packets_received - packets_prior_);
  const double missing = static_cast<double>(stats.packets_lost - lost_prior_);
  const double loss = received + missing > 0 ? missing / (received + missing) : 0;
  take();
  // Room to grow while the path is clean, a cut in proportion to heavy
  // loss, the estimate held in between.
  double estimate = estimate_ > 0 ? estimate_ : rate * 1.5;
  // With 1 Mbit/s received, 20% loss gives 900 kbit/s; a clean period after an estimate of 1
  // Mbit/s gives max(1.08, 1.5) = 1.5 Mbit/s.
  if (loss < 0.02) {
    estimate = std::max(estimate * 1.08, rate * 1.5);
  } else if (loss > 0.10) {
    estimate = rate * (1 - 0.5 * loss);
  }
  estimate_ = std::max(estimate, kMinimum);
  return static_cast<std::uint64_t>(estimate_);
}

}  // namespace talvenor::webrtc::detail
