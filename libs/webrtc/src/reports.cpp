/*
 * Builds a transceiver's RTCP report from running totals, keeping the totals of the previous
 * report so that each one can also describe its own interval. on_sent and on_sender_report only
 * store the latest values, which the next build puts into the packet. round_trip_ms serves the
 * opposite direction and uses no stored state.
 */
#include "reports.h"

#include <algorithm>

namespace talvenor::webrtc::detail {

// The expected count is measured from the stream's base and begins again at 0, while
// packets_received runs on, so its present value marks the start of the interval.
void ReportScheduler::restart(std::uint64_t packets_received) {
  expected_prior_ = 0;
  received_prior_ = packets_received;
}

void ReportScheduler::on_sent(std::uint32_t ssrc, std::uint32_t rtp_timestamp) {
  sent_ssrc_ = ssrc;
  last_sent_timestamp_ = rtp_timestamp;
}

void ReportScheduler::on_sender_report(std::uint64_t ntp_time, std::chrono::steady_clock::time_point arrival) {
  last_sr_middle_ = ntp_middle(ntp_time);
  last_sr_arrival_ = arrival;
}

rtcp::ReportBlock ReportScheduler::block_for(const ReceiveSequence& received, const TrackStats& stats,
                                             std::chrono::steady_clock::time_point now) {
  rtcp::ReportBlock b;
  b.ssrc = received.ssrc();
  const std::uint32_t extended = received.extended_highest();
  b.highest_sequence = extended;
  // Both ends count: base 100 and highest 109 make 10 expected packets.
  const std::uint64_t expected = std::uint64_t{extended} - received.base() + 1;
  const std::uint64_t count = stats.packets_received;
  const std::int64_t lost = static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(count);
  // More packets counted than expected makes this negative; the clamp keeps it within the field's
  // signed 24 bits.
  b.cumulative_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7fffff));
  const std::uint64_t expected_interval = expected - expected_prior_;
  const std::uint64_t received_interval = count - received_prior_;
  expected_prior_ = expected;
  received_prior_ = count;
  // The intervals are unsigned, so they are compared before subtracting. The fraction is in 1/256:
  // 10 expected and 8 received give 512 / 10 = 51.
  if (expected_interval > received_interval && expected_interval > 0) {
    b.fraction_lost = static_cast<std::uint8_t>(((expected_interval - received_interval) << 8) / expected_interval);
  }
  // Zero means no sender report has arrived, and both fields stay 0. The delay is in 1/65536 s, so
  // 500 ms becomes 32768.
  if (last_sr_middle_ != 0) {
    b.last_sr = last_sr_middle_;
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(now - last_sr_arrival_).count();
    b.delay_since_last_sr = static_cast<std::uint32_t>((static_cast<std::uint64_t>(waited) << 16) / 1'000'000);
  }
  return b;
}

std::vector<std::uint8_t> ReportScheduler::build(std::uint32_t local_ssrc, const ReceiveSequence& received,
                                                 const TrackStats& stats, std::uint64_t ntp_now,
                                                 std::chrono::steady_clock::time_point now) {
  std::vector<rtcp::ReportBlock> blocks;
  if (received.receiving()) blocks.push_back(block_for(received, stats, now));
  if (stats.packets_sent > 0) {
    return rtcp::build_sender_report(sent_ssrc_ != 0 ? sent_ssrc_ : local_ssrc, ntp_now, last_sent_timestamp_,
                                     static_cast<std::uint32_t>(stats.packets_sent),
                                     static_cast<std::uint32_t>(stats.bytes_sent), blocks);
  }
  if (!blocks.empty()) return rtcp::build_receiver_report(local_ssrc, blocks);
  return {};
}

// All three times are in 1/65536 s: now 0x20000, last_sr 0x10000 and a delay of 0x8000 leave
// 0x8000, or 500 ms. The unsigned subtraction survives a wrap of the middle bits, and the signed
// cast exposes a delay longer than the time elapsed.
std::optional<double> ReportScheduler::round_trip_ms(const rtcp::ReportBlock& block, std::uint32_t now_middle) {
  if (block.last_sr == 0) return std::nullopt;
  const auto rtt = static_cast<std::int32_t>(now_middle - block.last_sr - block.delay_since_last_sr);
  if (rtt < 0) return std::nullopt;
  return rtt * 1000.0 / 65536.0;
}

}  // namespace talvenor::webrtc::detail
