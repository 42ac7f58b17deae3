// H.265 RTP depacketizer (single NAL units, aggregation packets and
// fragmentation units, without decoding-order numbers).
#pragma once

#include "rtp/fu_assembler.h"
#include "rtp/loss_detector.h"
#include "rtp/reassembler.h"

#include <array>
#include <optional>
#include <vector>

namespace talvenor::rtp::h265 {

// Parameter sets beyond this are dropped as a loss.
inline constexpr std::size_t kMaxParameterSetBytes = 4096;

class H265Reassembler final : public reassembler::NalReassembler {
 public:
  explicit H265Reassembler(reassembler::MonotonicClock clock = reassembler::steady_now);

  std::vector<reassembler::EncodedFrame> push_packet(const reassembler::RtpPacket& packet) override;
  bool needs_keyframe() override;
  bool pli_was_loss() override;

 private:
  std::optional<reassembler::EncodedFrame> handle_nal(std::uint8_t type, std::span<const std::uint8_t> unit);
  void count_loss(std::uint32_t weight);
  void note_overflow(std::string_view what, std::size_t limit);

  reassembler::MonotonicClock clock_;
  std::vector<std::uint8_t> parameter_sets_;  // VPS, SPS, PPS since the last VPS, each behind a start code
  fu_assembler::FuAssembler fu_;
  loss_detector::LossDetector loss_;
  reassembler::Instant last_irap_;
  reassembler::Instant created_;
  std::uint64_t frames_emitted_ = 0;
  std::uint64_t packets_received_ = 0;
  std::uint32_t loss_count_ = 0;  // "fu_drop" in the log
  std::uint32_t dropped_while_waiting_ = 0;
  bool waiting_ = false;
  std::array<std::uint8_t, 2> fu_nal_header_{};
  bool overflow_logged_ = false;
};

}  // namespace talvenor::rtp::h265
