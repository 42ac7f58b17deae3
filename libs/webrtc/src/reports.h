// Sender and receiver reports (RFC 3550) for one transceiver: what it sent,
// the loss it saw on the remote stream since the last report, and the
// timing of the remote's last sender report for the round trip.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "receive_sequence.h"
#include "rtcp.h"
#include "talvenor/webrtc/media.h"

namespace talvenor::webrtc::detail {

// The middle 32 bits of an NTP time, as report blocks carry it.
inline std::uint32_t ntp_middle(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }

class ReportScheduler {
 public:
  // The remote stream started (again) after `packets_received` packets.
  void restart(std::uint64_t packets_received);
  void on_sent(std::uint32_t ssrc, std::uint32_t rtp_timestamp);
  void on_sender_report(std::uint64_t ntp_time, std::chrono::steady_clock::time_point arrival);
  // The SSRC of the packets sent lately; 0 before any. Raw packets bring their own.
  std::uint32_t sent_ssrc() const { return sent_ssrc_; }

  // This period's report: a sender report once anything was sent, else a
  // receiver report while receiving, else nothing. Starts the next interval.
  std::vector<std::uint8_t> build(std::uint32_t local_ssrc, const ReceiveSequence& received, const TrackStats& stats,
                                  std::uint64_t ntp_now, std::chrono::steady_clock::time_point now);

  // The round trip a report block about one of our sender reports gives,
  // at `now_middle`; none when it answers no report.
  static std::optional<double> round_trip_ms(const rtcp::ReportBlock& block, std::uint32_t now_middle);

 private:
  rtcp::ReportBlock block_for(const ReceiveSequence& received, const TrackStats& stats,
                              std::chrono::steady_clock::time_point now);

  std::uint64_t expected_prior_ = 0;
  std::uint64_t received_prior_ = 0;
  std::uint32_t last_sr_middle_ = 0;
  std::chrono::steady_clock::time_point last_sr_arrival_;
  std::uint32_t sent_ssrc_ = 0;
  std::uint32_t last_sent_timestamp_ = 0;
};

}  // namespace talvenor::webrtc::detail
