/*
 * Carries RTP and RTCP between the tracks and the datagram sender, encrypting on the way out and
 * decrypting on the way in. Nothing passes in either direction until `start` has supplied the SRTP
 * session. An incoming datagram is split into RTP or RTCP; RTP is routed to a track, decrypted,
 * fed to the loss and feedback bookkeeping and then posted to the track's event queue. Periodic
 * calls send reports, repeated NACKs and transport feedback. `mu_` guards the connection's own
 * state and each track's `mu` guards that track; both are released before anything is sent,
 * because sending takes `mu_` itself.
 */
#include "media_transport.h"

#include <algorithm>

#include "peer_connection_impl.h"
#include "rtcp.h"
#include "rtp_packet.h"
#include "talvenor/log/log.h"

namespace talvenor::webrtc::detail {
namespace {
TLOG_TARGET(talvenor::log::kSrtpTarget);

// An id of 0 means that the extension was not negotiated.
struct ExtensionIds {
  int orientation = 0;
  int transport = 0;
};

ExtensionIds extension_ids(Transceiver::State& state) {
  std::lock_guard lock(state.mu);
  ExtensionIds ids;
  for (const auto& e : state.negotiated_extensions) {
    if (e.uri == kVideoOrientationUri) ids.orientation = e.id;
    if (e.uri == kTransportWideCcUri) ids.transport = e.id;
  }
  return ids;
}

// The negotiated header extensions this side reads off a received packet.
void read_extensions(Transceiver::State& state, std::span<const std::uint8_t> plain, RtpPacket& packet) {
  const auto ids = extension_ids(state);
  // Spares a second header parse when no extension of interest was negotiated.
  if (ids.orientation == 0 && ids.transport == 0) return;
  auto header = parse_rtp(plain);
  if (!header) return;
  if (ids.orientation != 0) {
    auto v = find_extension(plain, *header, ids.orientation);
    // An element of the wrong size is ignored and the packet is still delivered; the same goes for
    // the transport number below.
    if (v && v->size() == 1) packet.orientation = (*v)[0];
  }
  if (ids.transport != 0) {
    auto v = find_extension(plain, *header, ids.transport);
    // Big-endian: bytes 1 and 44 give 300.
    if (v && v->size() == 2) packet.transport_sequence = static_cast<std::uint16_t>((*v)[0] << 8 | (*v)[1]);
  }
}

// One codec with this feedback is enough. The caller must hold `state.mu`, since the codec list is
// read here.
bool remb_negotiated(const Transceiver::State& state) {
  return std::any_of(state.negotiated_codecs.begin(), state.negotiated_codecs.end(), [](const RtpCodec& c) {
    return std::find(c.rtcp_feedback.begin(), c.rtcp_feedback.end(), "goog-remb") != c.rtcp_feedback.end();
  });
}

}  // namespace

std::uint64_t ntp_now(const rt::Clock& clock) {
  const auto since_epoch = clock.system_now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  // NTP counts seconds from 1900 and the system clock from 1970; the constant is the distance
  // between them.
  const std::uint64_t seconds = static_cast<std::uint64_t>(us / 1'000'000) + 2'208'988'800ull;
  // Scales microseconds to units of 1/2^32 second: 250'000 us becomes 0x40000000, a quarter. The
  // remainder is below 2^20, so the shift cannot overflow 64 bits.
  const std::uint64_t fraction = (static_cast<std::uint64_t>(us % 1'000'000) << 32) / 1'000'000;
  return seconds << 32 | fraction;
}

std::expected<void, Error> MediaTransport::start(std::unique_ptr<SrtpTransport> srtp) {
  std::lock_guard lock(mu_);
  // The session can be set only once; a second call leaves the first one in place.
  if (srtp_) return std::unexpected(Error{ErrorCode::invalid_state, "SRTP is already keyed"});
  srtp_ = std::move(srtp);
  return {};
}

bool MediaTransport::started() const { return srtp() != nullptr; }

// Returns a shared copy, so callers encrypt and send without holding `mu_` while the session stays
// alive.
std::shared_ptr<SrtpTransport> MediaTransport::srtp() const {
  std::lock_guard lock(mu_);
  return srtp_;
}

std::uint64_t MediaTransport::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void MediaTransport::add_stats(TransportStats& stats) const {
  {
    std::lock_guard lock(mu_);
    stats.media_packets_dropped = dropped_;
    stats.round_trip_time_ms = round_trip_time_ms_;
  }
  stats.rtp_packets_sent = rtp_sent_.load(std::memory_order_relaxed);
  stats.rtp_packets_received = rtp_received_.load(std::memory_order_relaxed);
  stats.rtcp_packets_sent = rtcp_sent_.load(std::memory_order_relaxed);
  stats.rtcp_packets_received = rtcp_received_.load(std::memory_order_relaxed);
}

std::expected<void, Error> MediaTransport::send_rtp(std::span<const std::uint8_t> packet) {
  auto s = srtp();
  if (!s) return std::unexpected(Error{ErrorCode::not_connected, "SRTP is not keyed yet"});
  // Data that does not parse as RTP is rejected before it reaches SRTP.
  auto header = parse_rtp(packet);
  if (!header) return std::unexpected(header.error());
  auto protected_packet = s->protect_rtp(packet);
  if (!protected_packet) return std::unexpected(protected_packet.error());
  auto sent = send_(*protected_packet);
  // Counts only what the sender accepted, so resent and paced packets are included.
  if (sent) rtp_sent_.fetch_add(1, std::memory_order_relaxed);
  return sent;
}

void MediaTransport::send_sample_packets(std::vector<std::vector<std::uint8_t>> packets) {
  if (pacer_) {
    pacer_->enqueue(std::move(packets));
    return;
  }
  // Without a pacer the packets leave at once on the caller's thread. A failure does not stop the
  // rest.
  for (const auto& p : packets) (void)send_rtp(p);
}

void MediaTransport::stop_pacing() {
  // The pacer's callback holds a raw pointer to this object, which is why the destructor also
  // comes through here. A transport without a pacer has nothing to stop.
  if (pacer_) pacer_->stop();
}

std::expected<void, Error> MediaTransport::send_rtcp(std::span<const std::uint8_t> packet) {
  auto s = srtp();
  if (!s) return std::unexpected(Error{ErrorCode::not_connected, "SRTP is not keyed yet"});
  auto protected_packet = s->protect_rtcp(packet);
  if (!protected_packet) return std::unexpected(protected_packet.error());
  auto sent = send_(*protected_packet);
  if (sent) rtcp_sent_.fetch_add(1, std::memory_order_relaxed);
  return sent;
}

void MediaTransport::remember(Transceiver::State& state, std::span<const std::uint8_t> packet) {
  auto header = parse_rtp(packet);
  if (!header) return;
  state.nack_responder.remember(header->sequence_number, packet);
  // Tells the report builder which SSRC and timestamp were sent last; the caller must hold
  // `state.mu` for this and for the cache.
  state.reports.on_sent(header->ssrc, header->timestamp);
}

void MediaTransport::drop(std::size_t size, std::string_view why) {
  {
    // Takes `mu_`, so it must not be called with that mutex held. Logging happens after the
    // release.
    std::lock_guard lock(mu_);
    ++dropped_;
  }
  LOG_DEBUG("[SRTP] dropped a datagram of {} bytes: {}", size, why);
}

void MediaTransport::handle_datagram(std::span<const std::uint8_t> datagram) {
  auto s = srtp();
  if (!s) return drop(datagram.size(), "SRTP is not keyed yet");
  if (!is_rtcp(datagram)) return handle_rtp(*s, datagram);
  auto plain = s->unprotect_rtcp(datagram);
  if (!plain) return drop(datagram.size(), plain.error().message);
  rtcp_received_.fetch_add(1, std::memory_order_relaxed);
  handle_rtcp(*plain);
}

void MediaTransport::handle_rtp(SrtpTransport& srtp, std::span<const std::uint8_t> datagram) {
  // Parse before unprotecting so that a packet can be charged to its track.
  auto header = parse_rtp(datagram);
  if (!header) return drop(datagram.size(), header.error().message);
  // SRTP leaves the RTP header readable, so SSRC and payload type are available before decryption.
  auto state = route_(header->ssrc, header->payload_type);
  if (!state) return drop(datagram.size(), "no transceiver receives it");
  // Failures from here on count twice, for the track and for the connection; those above had no
  // track to charge.
  auto reject = [&](std::string_view why) {
    {
      std::lock_guard lock(state->mu);
      ++state->stats.packets_rejected;
    }
    drop(datagram.size(), why);
  };
  auto plain = srtp.unprotect_rtp(datagram);
  if (!plain) return reject(plain.error().message);
  auto packet = parse_rtp_packet(*plain);
  if (!packet) return reject(packet.error().message);
  read_extensions(*state, *plain, *packet);
  // Reached only after decryption succeeded, so a datagram that fails authentication cannot affect
  // the feedback.
  if (options_.transport_cc_feedback && packet->transport_sequence) {
    std::lock_guard lock(mu_);
    transport_feedback_.on_packet(packet->ssrc, *packet->transport_sequence, clock_.now());
  }
  rtp_received_.fetch_add(1, std::memory_order_relaxed);
  // Must run before `packets_received` is raised below: on a first packet it restarts the report
  // counts from that total, which must not include this packet yet.
  on_rtp_received(state, *packet);
  std::shared_ptr<EventQueue> events;
  {
    std::lock_guard lock(state->mu);
    ++state->stats.packets_received;
    state->stats.bytes_received += packet->payload.size();
    events = state->events;
  }
  // A track without an event queue still has its packets counted, but they are not delivered.
  if (!events) return;
  // The packet is moved into the task, so its payload size had to be read before this.
  events->post([state, packet = std::move(*packet)]() mutable {
    std::function<void(RtpPacket)> handler;
    {
      std::lock_guard lock(state->mu);
      handler = state->on_rtp;
    }
    if (handler) handler(std::move(packet));
  });
}

void MediaTransport::on_rtp_received(const std::shared_ptr<Transceiver::State>& state, const RtpPacket& packet) {
  using Kind = ReceiveSequence::Arrival::Kind;
  std::vector<std::uint16_t> ask;
  std::uint32_t local_ssrc = 0;
  const auto now = clock_.now();
  {
    std::lock_guard lock(state->mu);
    local_ssrc = state->ssrc;
    const auto arrival = state->received.on_packet(packet.ssrc, packet.sequence_number);
    if (arrival.kind == Kind::first) state->reports.restart(state->stats.packets_received);
    state->stats.packets_lost += arrival.missing;
    // Loss is counted above even when NACKs are turned off.
    if (!options_.nack_generator) return;
    state->nack_generator.on_arrival(arrival, packet.sequence_number, now);
    // Only a packet ahead of the highest one makes requests due.
    if (arrival.kind == Kind::first || arrival.kind == Kind::duplicate || arrival.kind == Kind::late) return;
    ask = state->nack_generator.due(now, *options_.nack_generator, packet.sequence_number);
    // Counts the sequence numbers asked for, not messages: three missing packets add 3 but go out
    // in one NACK call.
    state->stats.nacks_sent += ask.size();
  }
  send_nacks(local_ssrc, packet.ssrc, std::move(ask));
}

void MediaTransport::send_nacks(std::uint32_t local_ssrc, std::uint32_t media_ssrc, std::vector<std::uint16_t> ask) {
  // Nothing due means no RTCP at all.
  if (ask.empty()) return;
  if (auto r = send_rtcp(rtcp::build_nack(local_ssrc, media_ssrc, ask)); !r) {
    LOG_DEBUG("[SRTP] NACK not sent: {}", r.error().message);
  }
}

void MediaTransport::repeat_nacks(const std::vector<std::shared_ptr<Transceiver::State>>& transceivers) {
  if (!options_.nack_generator || !started()) return;
  const auto now = clock_.now();
  for (const auto& t : transceivers) {
    std::vector<std::uint16_t> ask;
    std::uint32_t local_ssrc = 0;
    std::uint32_t media_ssrc = 0;
    {
      std::lock_guard lock(t->mu);
      // Skips tracks that are stopped, miss nothing or have not received a stream yet.
      if (t->stopped || t->nack_generator.empty() || !t->received.receiving()) continue;
      // No new packet prompted this call, so the highest sequence number so far serves as the
      // reference.
      ask = t->nack_generator.due(now, *options_.nack_generator, t->received.highest());
      t->stats.nacks_sent += ask.size();
      local_ssrc = t->ssrc;
      media_ssrc = t->received.ssrc();
    }
    send_nacks(local_ssrc, media_ssrc, std::move(ask));
  }
}

void MediaTransport::send_reports(const std::vector<std::shared_ptr<Transceiver::State>>& transceivers) {
  if (!started()) return;
  // Both clocks are read once, so the reports of one round share the same time.
  const std::uint64_t ntp = ntp_now(clock_);
  const auto now = clock_.now();
  for (const auto& t : transceivers) {
    std::vector<std::uint8_t> packet;
    {
      std::lock_guard lock(t->mu);
      if (t->stopped) continue;
      packet = t->reports.build(t->ssrc, t->received, t->stats, ntp, now);
      auto remb = remb_locked(*t, now);
      // The bitrate estimate is appended to the report, so both travel in one encrypted datagram.
      packet.insert(packet.end(), remb.begin(), remb.end());
    }
    if (packet.empty()) continue;
    if (auto r = send_rtcp(packet); !r) LOG_DEBUG("[SRTP] report not sent: {}", r.error().message);
  }
}

// The caller holds `t.mu`. An empty result means there is no stream, no negotiated support or no
// estimate yet, and the report then goes out without it.
std::vector<std::uint8_t> MediaTransport::remb_locked(Transceiver::State& t, std::chrono::steady_clock::time_point now) {
  if (!t.received.receiving() || !remb_negotiated(t)) return {};
  const auto estimate = t.remb.estimate(t.stats, now);
  if (!estimate) return {};
  t.stats.remb_sent = *estimate;
  const std::uint32_t media[1] = {t.received.ssrc()};
  return rtcp::build_remb(t.ssrc, *estimate, media);
}

void MediaTransport::send_transport_feedback(std::uint32_t sender_ssrc) {
  if (!started()) return;
  std::vector<rtcp::TransportFeedback> messages;
  {
    std::lock_guard lock(mu_);
    // The messages are taken out under the lock and sent after it: `send_rtcp` locks `mu_` again
    // through `srtp()`, and a `std::mutex` cannot be locked twice by one thread.
    messages = transport_feedback_.take(sender_ssrc);
  }
  for (const auto& m : messages) {
    // A failed message is logged and not tried again; the remaining ones are still sent.
    if (auto r = send_rtcp(rtcp::build_transport_feedback(m)); !r) {
      LOG_DEBUG("[SRTP] transport feedback not sent: {}", r.error().message);
    }
  }
}

}  // namespace talvenor::webrtc::detail
