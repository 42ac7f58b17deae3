// H.264 RTP depacketizer (packetization mode 1: single NAL units, STAP-A and
// FU-A).
#pragma once

#include "rtp/fu_assembler.h"
#include "rtp/loss_detector.h"
#include "rtp/reassembler.h"

#include <optional>
#include <vector>

namespace talvenor::rtp::h264 {

class H264Reassembler final : public reassembler::NalReassembler {
 public:
  explicit H264Reassembler(reassembler::MonotonicClock clock = reassembler::steady_now);

  std::vector<reassembler::EncodedFrame> push_packet(const reassembler::RtpPacket& packet) override;
  bool needs_keyframe() override;
  bool pli_was_loss() override;

 private:
  std::optional<reassembler::EncodedFrame> handle_nal(std::uint8_t type, std::span<const std::uint8_t> unit);
  void count_loss(std::uint32_t weight);

  reassembler::MonotonicClock clock_;
  fu_assembler::FuAssembler fu_;
  loss_detector::LossDetector loss_;
  std::optional<std::vector<std::uint8_t>> sps_;
  std::optional<std::vector<std::uint8_t>> pps_;
  reassembler::Instant last_idr_;
  reassembler::Instant created_;
  std::uint64_t frames_emitted_ = 0;
  std::uint64_t packets_received_ = 0;
  std::uint32_t loss_count_ = 0;
  std::uint32_t dropped_while_waiting_ = 0;
  bool waiting_ = false;
  std::uint8_t fu_nal_header_ = 0;
  bool overflow_logged_ = false;
};

}  // namespace talvenor::rtp::h264
