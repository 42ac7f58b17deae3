// The receiving side's view of a remote stream's sequence numbers: the
// highest one seen, its wraps, and what each arrival means for repair and
// reports.
#pragma once

#include <cstdint>
#include <optional>

namespace talvenor::webrtc::detail {

class ReceiveSequence {
 public:
  // A gap wider than this is a restart of the stream, not loss to repair.
  static constexpr std::uint16_t kMaxGap = 512;

  struct Arrival {
    enum class Kind {
      first,      // the first packet, or the remote switched to another SSRC
      duplicate,  // the highest sequence number again
      late,       // older than the highest: a resend or a reordered packet
      next,       // the highest plus one
      gap,        // ahead, with `missing` sequence numbers skipped before it
      jump,       // too far ahead to repair
    };
    Kind kind = Kind::first;
    std::uint16_t first_missing = 0;  // gap
    std::uint16_t missing = 0;        // gap
  };

  Arrival on_packet(std::uint32_t ssrc, std::uint16_t sequence);

  bool receiving() const { return highest_.has_value(); }
  std::uint32_t ssrc() const { return ssrc_; }
  std::uint16_t highest() const { return highest_.value_or(0); }
  // The highest sequence number with its wrap count in the upper 16 bits.
  std::uint32_t extended_highest() const { return cycles_ + highest(); }
  std::uint16_t base() const { return base_; }

 private:
  std::optional<std::uint16_t> highest_;
  std::uint32_t ssrc_ = 0;
  std::uint16_t base_ = 0;
  std::uint32_t cycles_ = 0;
};

}  // namespace talvenor::webrtc::detail
