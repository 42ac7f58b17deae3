#include "rtp/loss_detector.h"

#include <algorithm>

namespace talvenor::rtp::loss_detector {

PushResult LossDetector::push(std::uint16_t seq, Instant now) {
  PushResult result;
  const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - last_));
  const auto hit = std::find_if(pending_.begin(), pending_.end(), [seq](const Pending& p) { return p.seq == seq; });
  if (hit != pending_.end()) {
    // A late packet fills its hole; the order of the rest does not matter here.
    *hit = pending_.back();
    pending_.pop_back();
  } else if (has_last_ && d >= 2) {
    const auto gap = static_cast<std::uint32_t>(d - 1);
    if (gap > kMaxTrackedGap || pending_.size() + gap > kMaxPending) {
      lost_ = true;
      result.large_gap = gap;
    } else {
      for (std::uint32_t k = 1; k <= gap; ++k) pending_.push_back({static_cast<std::uint16_t>(last_ + k), now});
    }
  }
  if (!has_last_ || d >= 0) {
    has_last_ = true;
    last_ = seq;
  }
  const auto before = pending_.size();
  std::erase_if(pending_, [now](const Pending& p) { return now > p.noted_at && now - p.noted_at >= kReorderWindow; });
  result.expired = static_cast<std::uint32_t>(before - pending_.size());
  if (result.expired > 0) lost_ = true;
  return result;
}

}  // namespace talvenor::rtp::loss_detector
