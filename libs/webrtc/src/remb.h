// The receiver's bandwidth estimate for REMB: loss-based, from the counters
// of the remote stream between two reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "talvenor/webrtc/media.h"

namespace talvenor::webrtc::detail {

class RembEstimator {
 public:
  // Floor of every estimate, in bits per second.
  static constexpr double kMinimum = 30'000;

  // The estimate for the period since the last call, in bits per second;
  // none on the first call, which only takes the counters.
  std::optional<std::uint64_t> estimate(const TrackStats& stats, std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> since_;
  std::uint64_t bytes_prior_ = 0;
  std::uint64_t packets_prior_ = 0;
  std::uint64_t lost_prior_ = 0;
  double estimate_ = 0;
};

}  // namespace talvenor::webrtc::detail
