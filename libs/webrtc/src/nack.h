// Generic NACKs (RFC 4585) on both sides: the receiver's generator that asks
// for missing packets, and the sender's responder that answers from a cache
// of what it sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "receive_sequence.h"
#include "talvenor/webrtc/types.h"

namespace talvenor::webrtc::detail {

class NackGenerator {
 public:
  static constexpr int kMaxNacksPerPacket = 10;

  // Follows the receive sequence: a gap adds its sequence numbers, a late
  // packet fills its own, a restart or a jump forgets them all.
  void on_arrival(const ReceiveSequence::Arrival& arrival, std::uint16_t sequence,
                  std::chrono::steady_clock::time_point now);
  // The sequence numbers to ask for now, oldest first from `newest`'s view:
  // new ones at once, those asked before once the interval has passed, each
  // at most kMaxNacksPerPacket times.
  std::vector<std::uint16_t> due(std::chrono::steady_clock::time_point now, const NackGeneratorOptions& options,
                                 std::uint16_t newest);
  bool empty() const { return missing_.empty(); }
  void clear() { missing_.clear(); }

 private:
  struct Missing {
    std::uint16_t sequence = 0;
    std::chrono::steady_clock::time_point last_nack;
    int nacks = 0;
  };
  std::vector<Missing> missing_;  // asked for and not yet arrived, oldest first
};

class NackResponder {
 public:
  // Sent packets kept for NACKs: about a second of 1080p video.
  static constexpr std::size_t kCacheSize = 2048;

  void remember(std::uint16_t sequence, std::span<const std::uint8_t> packet);
  // The cached packets among `lost`, in the order asked; sequence numbers
  // whose slot holds another packet by now are skipped.
  std::vector<std::vector<std::uint8_t>> answer(std::span<const std::uint16_t> lost) const;

 private:
  std::vector<std::vector<std::uint8_t>> cache_;  // slot = sequence % size
};

}  // namespace talvenor::webrtc::detail
