// Notices lost packets from RTP sequence numbers: a skipped number stays
// pending for 100 ms in case it arrives late; a jump too large to track is
// reported at once.
#pragma once

#include "rtp/reassembler.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace talvenor::rtp::loss_detector {

using reassembler::Instant;

inline constexpr std::size_t kMaxPending = 128;
inline constexpr std::uint32_t kMaxTrackedGap = 50;
inline constexpr std::chrono::milliseconds kReorderWindow{100};

struct PushResult {
  std::uint32_t expired = 0;    // pending numbers given up in this call
  std::uint32_t large_gap = 0;  // numbers skipped by an untracked jump, else 0
  bool operator==(const PushResult&) const = default;
};

class LossDetector {
 public:
  LossDetector() { pending_.reserve(kMaxPending); }

  PushResult push(std::uint16_t seq, Instant now);
  // The lost flag, cleared by reading it.
  bool take_lost() { return std::exchange(lost_, false); }

  std::size_t pending() const { return pending_.size(); }

 private:
  struct Pending {
    std::uint16_t seq;
    Instant noted_at;
  };
  std::vector<Pending> pending_;
  bool has_last_ = false;
  std::uint16_t last_ = 0;
  bool lost_ = false;
};

}  // namespace talvenor::rtp::loss_detector
