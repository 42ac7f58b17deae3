// Transport-wide congestion feedback (draft-holmer-rmcat-transport-wide-cc-
// extensions-01): the RTCP message, and the receiving side's record of
// arrivals that it is built from.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "talvenor/webrtc/error.h"
#include "talvenor/webrtc/media.h"

namespace talvenor::webrtc::detail::rtcp {

struct TransportFeedback {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence = 0;
  std::int32_t reference_time = 0;  // 24-bit signed, in units of 64 ms
  std::uint8_t feedback_count = 0;
  // One entry per sequence number from base_sequence on; the arrival in
  // microseconds after reference_time, as carried (a multiple of 250 us).
  std::vector<std::optional<std::int64_t>> arrivals;
};

std::vector<std::uint8_t> build_transport_feedback(const TransportFeedback& feedback);
// The FCI of a transport-wide feedback message, after the two SSRCs.
std::expected<TransportFeedback, Error> parse_transport_feedback(std::span<const std::uint8_t> fci);

}  // namespace talvenor::webrtc::detail::rtcp

namespace talvenor::webrtc::detail {

// Arrival times of received packets by transport-wide sequence number, until
// they are reported.
class ArrivalRecord {
 public:
  void record(std::uint16_t sequence, std::chrono::steady_clock::time_point arrival);
  // Feedback messages for everything recorded since the last call; empty
  // when nothing arrived. Sequence numbers lower than already reported ones
  // are forgotten.
  std::vector<rtcp::TransportFeedback> take(std::uint32_t sender_ssrc, std::uint32_t media_ssrc);

 private:
  std::map<std::int64_t, std::int64_t> arrivals_;  // extended sequence -> microseconds since epoch of the clock
  std::optional<std::int64_t> highest_;
  std::optional<std::int64_t> next_base_;
  std::uint8_t feedback_count_ = 0;
};

// The receiving side of transport-wide feedback: every packet that carries
// the transport-wide sequence number, reported as about the first stream
// that carried one (the sequence spans the whole transport).
class TransportFeedbackGenerator {
 public:
  void on_packet(std::uint32_t media_ssrc, std::uint16_t transport_sequence,
                 std::chrono::steady_clock::time_point arrival) {
    if (media_ssrc_ == 0) media_ssrc_ = media_ssrc;
    arrivals_.record(transport_sequence, arrival);
  }
  std::vector<rtcp::TransportFeedback> take(std::uint32_t sender_ssrc) { return arrivals_.take(sender_ssrc, media_ssrc_); }

 private:
  ArrivalRecord arrivals_;
  std::uint32_t media_ssrc_ = 0;
};

}  // namespace talvenor::webrtc::detail
