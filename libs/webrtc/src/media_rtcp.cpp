// Received RTCP: each packet of a compound datagram goes to the handler of
// its type, and what it says about our outgoing streams reaches the track's
// reader.
#include "media_transport.h"

#include <algorithm>

#include "peer_connection_impl.h"
#include "rtcp.h"
#include "talvenor/log/log.h"

namespace talvenor::webrtc::detail {
namespace {
TLOG_TARGET(talvenor::log::kSrtpTarget);

// Posts `feedback` to the track's RTCP reader, looked up when it runs.
void deliver(const std::shared_ptr<Transceiver::State>& state, RtcpFeedback feedback) {
  std::shared_ptr<EventQueue> events;
  {
    std::lock_guard lock(state->mu);
    events = state->events;
  }
  if (!events) return;
  // The task shares ownership of the track's state, so that state lives at least until the task
  // has run. The handler is copied out and called after `mu` is released, so it can call track
  // methods that take the same mutex, `stats()` for one.
  events->post([state, feedback = std::move(feedback)]() mutable {
    std::function<void(RtcpFeedback)> handler;
    {
      std::lock_guard lock(state->mu);
      handler = state->on_rtcp;
    }
    if (handler) handler(std::move(feedback));
  });
}

}  // namespace

void MediaTransport::handle_rtcp(std::span<const std::uint8_t> plain) {
  auto packets = rtcp::parse(plain);
  // A parse failure discards the whole datagram and counts as one drop, however many packets it
  // carried.
  if (!packets) {
    std::lock_guard lock(mu_);
    ++dropped_;
    LOG_DEBUG("[SRTP] dropped RTCP: {}", packets.error().message);
    return;
  }
  using Type = rtcp::Parsed::Type;
  for (auto& p : *packets) {
    switch (p.type) {
      case Type::sender_report:
        // A sender report can also carry report blocks about our own streams, so it goes through
        // both handlers.
        on_sender_report(p);
        on_report_blocks(p);
        break;
      case Type::receiver_report:
        on_report_blocks(p);
        break;
      case Type::remb:
        on_remb(p);
        break;
      case Type::transport_feedback:
        on_transport_feedback(p);
        break;
      case Type::nack:
        on_nack(p);
        break;
      case Type::pli:
      case Type::fir:
        on_keyframe_request(p);
        break;
      case Type::other:
        break;
    }
  }
}

void MediaTransport::on_sender_report(const rtcp::Parsed& report) {
  // RTCP gives no RTP payload type to route by, so 0xff stands in its place and the SSRC is what
  // identifies the stream.
  auto receiving = route_(report.sender_ssrc, 0xff);
  if (!receiving) return;
  std::lock_guard lock(receiving->mu);
  receiving->reports.on_sender_report(report.ntp_time, clock_.now());
}

void MediaTransport::on_report_blocks(const rtcp::Parsed& report) {
  // Taken once, so that each block of the report is measured against the same moment.
  const std::uint32_t now_middle = ntp_middle(ntp_now(clock_));
  for (const auto& block : report.reports) {
    auto state = route_local_(block.ssrc);
    if (!state) continue;
    const auto rtt_ms = ReportScheduler::round_trip_ms(block, now_middle);
    {
      std::lock_guard lock(state->mu);
      state->stats.remote_fraction_lost = block.fraction_lost;
      state->stats.remote_packets_lost = block.cumulative_lost;
      // A block that yields no round trip leaves the previous value standing instead of clearing
      // it.
      if (rtt_ms) state->stats.round_trip_time_ms = rtt_ms;
    }
    if (rtt_ms) {
      // `state->mu` is already released here, so the two mutexes are not nested. With several
      // blocks, the last one that yields a round trip sets the connection's value.
      std::lock_guard lock(mu_);
      round_trip_time_ms_ = rtt_ms;
    }
    RtcpFeedback f;
    f.kind = RtcpFeedback::Kind::receiver_report;
    f.fraction_lost = block.fraction_lost;
    f.cumulative_lost = block.cumulative_lost;
    deliver(state, std::move(f));
  }
}

void MediaTransport::on_remb(const rtcp::Parsed& remb) {
  // Each listed track of ours hears the full bitrate; it is not divided among them.
  for (auto ssrc : remb.remb_ssrcs) {
    auto state = route_local_(ssrc);
    if (!state) continue;
    RtcpFeedback f;
    f.kind = RtcpFeedback::Kind::remb;
    f.bitrate = remb.remb_bitrate;
    deliver(state, std::move(f));
  }
}

void MediaTransport::on_transport_feedback(const rtcp::Parsed& feedback) {
  auto state = route_local_(feedback.media_ssrc);
  if (!state) return;
  RtcpFeedback f;
  f.kind = RtcpFeedback::Kind::transport_cc;
  // The reference time counts steps of 64 ms: 10 becomes 640'000 us. Widening comes before the
  // multiplication because 100'000 steps already make 6'400'000'000 us, too much for 32 bits.
  f.reference_time_us = std::int64_t{feedback.transport.reference_time} * 64'000;
  const auto& t = feedback.transport;
  for (std::size_t i = 0; i < t.arrivals.size(); ++i) {
    // The cast wraps the numbering: with base 65534, the entry at index 3 is packet 1.
    f.transport.push_back({static_cast<std::uint16_t>(t.base_sequence + i), t.arrivals[i]});
  }
  deliver(state, std::move(f));
}

void MediaTransport::on_nack(rtcp::Parsed& nack) {
  auto state = route_local_(nack.media_ssrc);
  if (!state) return;
  // Resend the original packets, before the reader hears of the NACK; the
  // receiver's replay window takes a sequence number it never got.
  std::vector<std::vector<std::uint8_t>> resend;
  if (options_.nack_responder) {
    std::lock_guard lock(state->mu);
    // Only the lookup runs under the lock; the sending below does not hold it. It must also come
    // before `nack.lost` is moved into the feedback.
    resend = state->nack_responder.answer(nack.lost);
  }
  std::uint64_t resent = 0;
  // These go straight to `send_rtp`, past the pacer, and only the ones it accepts are counted.
  for (const auto& packet : resend) resent += send_rtp(packet).has_value() ? 1 : 0;
  {
    std::lock_guard lock(state->mu);
    state->stats.packets_resent += resent;
  }
  RtcpFeedback f;
  f.kind = RtcpFeedback::Kind::nack;
  f.lost = std::move(nack.lost);
  deliver(state, std::move(f));
}

void MediaTransport::on_keyframe_request(const rtcp::Parsed& request) {
  auto state = route_local_(request.media_ssrc);
  if (!state) return;
  {
    std::lock_guard lock(state->mu);
    ++state->stats.keyframe_requests_received;
  }
  RtcpFeedback f;
  f.kind = request.type == rtcp::Parsed::Type::pli ? RtcpFeedback::Kind::pli : RtcpFeedback::Kind::fir;
  deliver(state, std::move(f));
}

}  // namespace talvenor::webrtc::detail
