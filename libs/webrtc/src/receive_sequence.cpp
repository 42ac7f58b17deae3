/*
 * Classifies each arrival by its distance ahead of the highest sequence number, modulo 65536; late
 * and duplicate packets leave the state untouched.
 */
#include "receive_sequence.h"

namespace talvenor::webrtc::detail {

ReceiveSequence::Arrival ReceiveSequence::on_packet(std::uint32_t ssrc, std::uint16_t sequence) {
  using Kind = Arrival::Kind;
  if (!highest_ || ssrc_ != ssrc) {
    highest_ = sequence;
    ssrc_ = ssrc;
    base_ = sequence;
    cycles_ = 0;
    return {Kind::first};
  }
  const auto ahead = static_cast<std::uint16_t>(sequence - *highest_);
  if (ahead == 0) return {Kind::duplicate};
  if (ahead >= 0x8000) return {Kind::late};
  Arrival arrival{ahead == 1 ? Kind::next : Kind::gap};
  if (ahead > kMaxGap) {
    arrival.kind = Kind::jump;
  } else if (ahead > 1) {
    arrival.first_missing = static_cast<std::uint16_t>(*highest_ + 1);
    arrival.missing = static_cast<std::uint16_t>(ahead - 1);
  }
  // A smaller number that is still ahead has wrapped: 65534 to 1 is 3 ahead, with 65535 and 0
  // missing.
  if (sequence < *highest_) cycles_ += 0x10000;
  highest_ = sequence;
  return arrival;
}

}  // namespace talvenor::webrtc::detail
