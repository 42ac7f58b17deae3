/*
 * Tracks lost packets on the receiving side and resends cached ones on the sending side. Arrivals
 * edit the list of missing sequence numbers, and due() turns that list into the next request,
 * recording each ask in the entry itself. A call to due() therefore uses up an attempt even if its
 * result is not sent. The responder shares no state with the generator.
 */
#include "nack.h"

#include <algorithm>

namespace talvenor::webrtc::detail {

void NackGenerator::on_arrival(const ReceiveSequence::Arrival& arrival, std::uint16_t sequence,
                               std::chrono::steady_clock::time_point now) {
  using Kind = ReceiveSequence::Arrival::Kind;
  switch (arrival.kind) {
    case Kind::first:
    case Kind::jump:  // repairing a jump would flood the sender
      missing_.clear();
      break;
    case Kind::late:
      std::erase_if(missing_, [&](const Missing& m) { return m.sequence == sequence; });
      break;
    case Kind::gap:
      for (std::uint16_t i = 0; i < arrival.missing; ++i) {
        // The cast wraps the number: first_missing 65535 with two missing gives 65535 and 0.
        missing_.push_back({static_cast<std::uint16_t>(arrival.first_missing + i), now, 0});
      }
      break;
    case Kind::duplicate:
    case Kind::next:
      break;
  }
}

std::vector<std::uint16_t> NackGenerator::due(std::chrono::steady_clock::time_point now,
                                              const NackGeneratorOptions& options, std::uint16_t newest) {
  std::vector<std::uint16_t> ask;
  // The newest skip_last_n entries wait: with 5 missing and 2 skipped, only the first 3 can be
  // asked for.
  const std::size_t eligible = missing_.size() > options.skip_last_n ? missing_.size() - options.skip_last_n : 0;
  for (std::size_t i = 0; i < eligible; ++i) {
    auto& m = missing_[i];
    // A resend can be lost as well: ask again after the interval.
    if (m.nacks == 0 || (now - m.last_nack >= options.interval && m.nacks < kMaxNacksPerPacket)) {
      m.last_nack = now;
      ++m.nacks;
      ask.push_back(m.sequence);
    }
  }
  std::erase_if(missing_, [&](const Missing& m) {
    return m.nacks >= kMaxNacksPerPacket && now - m.last_nack >= options.interval;
  });
  if (missing_.size() > ReceiveSequence::kMaxGap) missing_.erase(missing_.begin(), missing_.end() - ReceiveSequence::kMaxGap);
  // The distance modulo 65536 survives wraparound: with newest 10, 65530 gives 65520 and 5 gives
  // 65531, so 65530 comes first.
  std::sort(ask.begin(), ask.end(), [&](std::uint16_t a, std::uint16_t b) {
    return static_cast<std::uint16_t>(a - newest) < static_cast<std::uint16_t>(b - newest);
  });
  return ask;
}

void NackResponder::remember(std::uint16_t sequence, std::span<const std::uint8_t> packet) {
  if (cache_.empty()) cache_.resize(kCacheSize);
  cache_[sequence % kCacheSize].assign(packet.begin(), packet.end());
}

std::vector<std::vector<std::uint8_t>> NackResponder::answer(std::span<const std::uint16_t> lost) const {
  std::vector<std::vector<std::uint8_t>> resend;
  if (cache_.empty()) return resend;
  for (auto sequence : lost) {
    const auto& cached = cache_[sequence % kCacheSize];
    // Slots are shared, 2952 and 5000 both map to 904, so the number in the RTP header decides.
    if (cached.size() >= 12 && (cached[2] << 8 | cached[3]) == sequence) resend.push_back(cached);
  }
  return resend;
}

}  // namespace talvenor::webrtc::detail
