#include "media_transport.h"

#include <algorithm>

#include "peer_connection_impl.h"
#include "rtcp.h"
#include "rtp_packet.h"
#include "talvenor/log/log.h"

namespace talvenor::webrtc::detail {
namespace {
TLOG_TARGET(talvenor::log::kSrtpTarget);

std::uint64_t ntp_now(const rt::Clock& clock) {
  const auto since_epoch = clock.system_now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  const std::uint64_t seconds = static_cast<std::uint64_t>(us / 1'000'000) + 2'208'988'800ull;
  const std::uint64_t fraction = (static_cast<std::uint64_t>(us % 1'000'000) << 32) / 1'000'000;
  return seconds << 32 | fraction;
}

std::uint32_t ntp_middle(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }
}

std::expected<void, Error> MediaTransport::start(std::unique_ptr<SrtpTransport> srtp) {
  std::lock_guard lock(mu_);
  if (srtp_) return std::unexpected(Error{ErrorCode::invalid_state, "SRTP is already keyed"});
  srtp_ = std::move(srtp);
  return {};
}

bool MediaTransport::started() const { return srtp() != nullptr; }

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
  auto header = parse_rtp(packet);
  if (!header) return std::unexpected(header.error());
  auto protected_packet = s->protect_rtp(packet);
  if (!protected_packet) return std::unexpected(protected_packet.error());
  auto sent = send_(*protected_packet);
  if (sent) rtp_sent_.fetch_add(1, std::memory_order_relaxed);
  return sent;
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

void MediaTransport::handle_datagram(std::span<const std::uint8_t> datagram) {
  auto s = srtp();
  auto drop = [&](std::string_view why) {
    {
      std::lock_guard lock(mu_);
      ++dropped_;
    }
    LOG_DEBUG("[SRTP] dropped a datagram of {} bytes: {}", datagram.size(), why);
  };
  if (!s) return drop("SRTP is not keyed yet");
  if (is_rtcp(datagram)) {
    auto plain = s->unprotect_rtcp(datagram);
    if (!plain) return drop(plain.error().message);
    rtcp_received_.fetch_add(1, std::memory_order_relaxed);
    return handle_rtcp(*plain);
  }
  // Parse before unprotecting so that a packet can be charged to its track.
  auto header = parse_rtp(datagram);
  if (!header) return drop(header.error().message);
  auto state = route_(header->ssrc, header->payload_type);
  if (!state) return drop("no transceiver receives it");
  auto plain = s->unprotect_rtp(datagram);
  if (!plain) {
    std::lock_guard lock(state->mu);
    ++state->stats.packets_rejected;
    return drop(plain.error().message);
  }
  auto packet = parse_rtp_packet(*plain);
  if (packet) {
    int orientation_id = 0;
    int transport_id = 0;
    {
      std::lock_guard lock(state->mu);
      for (const auto& e : state->negotiated_extensions) {
        if (e.uri == kVideoOrientationUri) orientation_id = e.id;
        if (e.uri == kTransportWideCcUri) transport_id = e.id;
      }
    }
    if (orientation_id != 0 || transport_id != 0) {
      auto plain_header = parse_rtp(*plain);
      if (plain_header && orientation_id != 0) {
        auto v = find_extension(*plain, *plain_header, orientation_id);
        if (v && v->size() == 1) packet->orientation = (*v)[0];
      }
      if (plain_header && transport_id != 0) {
        auto v = find_extension(*plain, *plain_header, transport_id);
        if (v && v->size() == 2) packet->transport_sequence = static_cast<std::uint16_t>((*v)[0] << 8 | (*v)[1]);
      }
    }
  }
  if (!packet) {
    std::lock_guard lock(state->mu);
    ++state->stats.packets_rejected;
    return drop(packet.error().message);
  }
  if (options_.transport_cc_feedback && packet->transport_sequence) {
    std::lock_guard lock(mu_);
    if (arrivals_media_ssrc_ == 0) arrivals_media_ssrc_ = packet->ssrc;
    arrivals_.record(*packet->transport_sequence, clock_.now());
  }
  rtp_received_.fetch_add(1, std::memory_order_relaxed);
  generate_nacks(state, *packet);
  std::shared_ptr<EventQueue> events;
  {
    std::lock_guard lock(state->mu);
    ++state->stats.packets_received;
    state->stats.bytes_received += packet->payload.size();
    events = state->events;
  }
  if (!events) return;
  events->post([state, packet = std::move(*packet)]() mutable {
    std::function<void(RtpPacket)> handler;
    {
      std::lock_guard lock(state->mu);
      handler = state->on_rtp;
    }
    if (handler) handler(std::move(packet));
  });
}

void MediaTransport::send_reports(const std::vector<std::shared_ptr<Transceiver::State>>& transceivers) {
  if (!started()) return;
  const std::uint64_t ntp = ntp_now(clock_);
  const auto now = clock_.now();
  for (const auto& t : transceivers) {
    std::vector<std::uint8_t> packet;
    {
      std::lock_guard lock(t->mu);
      if (t->stopped) continue;
      std::vector<rtcp::ReportBlock> blocks;
      if (t->highest_received) {
        rtcp::ReportBlock b;
        b.ssrc = t->remote_media_ssrc;
        const std::uint32_t extended = t->sequence_cycles + *t->highest_received;
        b.highest_sequence = extended;
        const std::uint64_t expected = std::uint64_t{extended} - t->base_sequence + 1;
        const std::uint64_t received = t->stats.packets_received;
        const std::int64_t lost = static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(received);
        b.cumulative_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7fffff));
        const std::uint64_t expected_interval = expected - t->report_expected_prior;
        const std::uint64_t received_interval = received - t->report_received_prior;
        t->report_expected_prior = expected;
        t->report_received_prior = received;
        if (expected_interval > received_interval && expected_interval > 0) {
          b.fraction_lost = static_cast<std::uint8_t>(((expected_interval - received_interval) << 8) / expected_interval);
        }
        if (t->last_sr_middle != 0) {
          b.last_sr = t->last_sr_middle;
          const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(now - t->last_sr_arrival).count();
          b.delay_since_last_sr = static_cast<std::uint32_t>((static_cast<std::uint64_t>(waited) << 16) / 1'000'000);
        }
        blocks.push_back(b);
      }
      if (t->stats.packets_sent > 0) {
        packet = rtcp::build_sender_report(t->sent_ssrc != 0 ? t->sent_ssrc : t->ssrc, ntp, t->last_sent_timestamp,
                                           static_cast<std::uint32_t>(t->stats.packets_sent),
                                           static_cast<std::uint32_t>(t->stats.bytes_sent), blocks);
      } else if (!blocks.empty()) {
        packet = rtcp::build_receiver_report(t->ssrc, blocks);
      }
    }
    if (auto remb = remb_for(*t, now); !remb.empty()) packet.insert(packet.end(), remb.begin(), remb.end());
    if (packet.empty()) continue;
    if (auto r = send_rtcp(packet); !r) LOG_DEBUG("[SRTP] report not sent: {}", r.error().message);
  }
}

std::vector<std::uint8_t> MediaTransport::remb_for(Transceiver::State& t, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(t.mu);
  if (!t.highest_received || t.stopped) return {};
  const bool negotiated = std::any_of(t.negotiated_codecs.begin(), t.negotiated_codecs.end(), [](const RtpCodec& c) {
    return std::find(c.rtcp_feedback.begin(), c.rtcp_feedback.end(), "goog-remb") != c.rtcp_feedback.end();
  });
  if (!negotiated) return {};
  const std::uint64_t bytes = t.stats.bytes_received;
  const std::uint64_t packets = t.stats.packets_received;
  const std::uint64_t lost = t.stats.packets_lost;
  if (!t.remb_since) {
    t.remb_since = now;
    t.remb_bytes_prior = bytes;
    t.remb_packets_prior = packets;
    t.remb_lost_prior = lost;
    return {};
  }
  const double seconds = std::chrono::duration<double>(now - *t.remb_since).count();
  if (seconds <= 0) return {};
  const double rate = static_cast<double>(bytes - t.remb_bytes_prior) * 8 / seconds;
  const double received = static_cast<double>(packets - t.remb_packets_prior);
  const double missing = static_cast<double>(lost - t.remb_lost_prior);
  const double loss = received + missing > 0 ? missing / (received + missing) : 0;
  t.remb_since = now;
  t.remb_bytes_prior = bytes;
  t.remb_packets_prior = packets;
  t.remb_lost_prior = lost;
  // Loss-based, as a receiver sees it: room to grow while the path is clean,
  // a cut in proportion to heavy loss, the estimate held in between.
  double estimate = t.remb_estimate > 0 ? t.remb_estimate : rate * 1.5;
  if (loss < 0.02) {
    estimate = std::max(estimate * 1.08, rate * 1.5);
  } else if (loss > 0.10) {
    estimate = rate * (1 - 0.5 * loss);
  }
  estimate = std::max(estimate, 30'000.0);
  t.remb_estimate = estimate;
  t.stats.remb_sent = static_cast<std::uint64_t>(estimate);
  const std::uint32_t media[1] = {t.remote_media_ssrc};
  return rtcp::build_remb(t.ssrc, static_cast<std::uint64_t>(estimate), media);
}

void MediaTransport::repeat_nacks(const std::vector<std::shared_ptr<Transceiver::State>>& transceivers) {
  if (!options_.nack_generator || !started()) return;
  const auto now = clock_.now();
  for (const auto& t : transceivers) {
    std::vector<std::uint16_t> ask;
    std::uint32_t local_ssrc = 0;
    std::uint32_t media_ssrc = 0;
    std::uint16_t newest = 0;
    {
      std::lock_guard lock(t->mu);
      if (t->stopped || t->missing.empty() || !t->highest_received) continue;
      collect_nacks_locked(*t, now, ask);
      local_ssrc = t->ssrc;
      media_ssrc = t->remote_media_ssrc;
      newest = *t->highest_received;
    }
    send_nacks(local_ssrc, media_ssrc, newest, std::move(ask));
  }
}

void MediaTransport::send_transport_feedback(std::uint32_t sender_ssrc) {
  if (!started()) return;
  std::vector<rtcp::TransportFeedback> messages;
  {
    std::lock_guard lock(mu_);
    messages = arrivals_.take(sender_ssrc, arrivals_media_ssrc_);
  }
  for (const auto& m : messages) {
    if (auto r = send_rtcp(rtcp::build_transport_feedback(m)); !r) {
      LOG_DEBUG("[SRTP] transport feedback not sent: {}", r.error().message);
    }
  }
}

void MediaTransport::remember(Transceiver::State& state, std::span<const std::uint8_t> packet) {
  auto header = parse_rtp(packet);
  if (!header) return;
  if (state.sent_cache.empty()) state.sent_cache.resize(kCacheSize);
  state.sent_cache[header->sequence_number % kCacheSize].assign(packet.begin(), packet.end());
  state.sent_ssrc = header->ssrc;
  state.last_sent_timestamp = header->timestamp;
}

void MediaTransport::generate_nacks(const std::shared_ptr<Transceiver::State>& state, const RtpPacket& packet) {
  std::vector<std::uint16_t> ask;
  std::uint32_t local_ssrc = 0;
  const auto now = clock_.now();
  {
    std::lock_guard lock(state->mu);
    local_ssrc = state->ssrc;
    auto& missing = state->missing;
    if (!state->highest_received || state->remote_media_ssrc != packet.ssrc) {
      state->highest_received = packet.sequence_number;
      state->remote_media_ssrc = packet.ssrc;
      state->base_sequence = packet.sequence_number;
      state->sequence_cycles = 0;
      state->report_expected_prior = 0;
      state->report_received_prior = state->stats.packets_received;
      missing.clear();
      return;
    }
    const auto ahead = static_cast<std::uint16_t>(packet.sequence_number - *state->highest_received);
    if (ahead == 0) return;
    if (ahead >= 0x8000) {
      // Late: a resend or a reordered packet filling a gap.
      std::erase_if(missing, [&](const auto& m) { return m.sequence == packet.sequence_number; });
      return;
    }
    if (ahead > kMaxNackGap) {
      missing.clear();  // the stream jumped; repairing it would flood the sender
    } else {
      for (std::uint16_t s = static_cast<std::uint16_t>(*state->highest_received + 1); s != packet.sequence_number;
           ++s) {
        missing.push_back({s, now, 0});
        ++state->stats.packets_lost;
      }
    }
    if (packet.sequence_number < *state->highest_received) state->sequence_cycles += 0x10000;
    state->highest_received = packet.sequence_number;
    if (!options_.nack_generator) {
      missing.clear();
      return;
    }
    collect_nacks_locked(*state, now, ask);
  }
  send_nacks(local_ssrc, packet.ssrc, packet.sequence_number, std::move(ask));
}

void MediaTransport::collect_nacks_locked(Transceiver::State& state, std::chrono::steady_clock::time_point now,
                                          std::vector<std::uint16_t>& ask) {
  auto& missing = state.missing;
  const auto interval = options_.nack_generator->interval;
  const std::size_t skip = options_.nack_generator->skip_last_n;
  const std::size_t eligible = missing.size() > skip ? missing.size() - skip : 0;
  for (std::size_t i = 0; i < eligible; ++i) {
    auto& m = missing[i];
    // A resend can be lost as well: ask again after the interval.
    if (m.nacks == 0 || (now - m.last_nack >= interval && m.nacks < kMaxNacksPerPacket)) {
      m.last_nack = now;
      ++m.nacks;
      ask.push_back(m.sequence);
    }
  }
  std::erase_if(missing, [&](const auto& m) { return m.nacks >= kMaxNacksPerPacket && now - m.last_nack >= interval; });
  if (missing.size() > kMaxNackGap) missing.erase(missing.begin(), missing.end() - kMaxNackGap);
  state.stats.nacks_sent += ask.size();
}

void MediaTransport::send_nacks(std::uint32_t local_ssrc, std::uint32_t media_ssrc, std::uint16_t newest,
                                std::vector<std::uint16_t> ask) {
  if (ask.empty()) return;
  std::sort(ask.begin(), ask.end(), [&](std::uint16_t a, std::uint16_t b) {
    return static_cast<std::uint16_t>(a - newest) < static_cast<std::uint16_t>(b - newest);
  });
  if (auto r = send_rtcp(rtcp::build_nack(local_ssrc, media_ssrc, ask)); !r) {
    LOG_DEBUG("[SRTP] NACK not sent: {}", r.error().message);
  }
}

void MediaTransport::handle_rtcp(std::span<const std::uint8_t> plain) {
  auto packets = rtcp::parse(plain);
  if (!packets) {
    std::lock_guard lock(mu_);
    ++dropped_;
    LOG_DEBUG("[SRTP] dropped RTCP: {}", packets.error().message);
    return;
  }
  auto deliver = [](const std::shared_ptr<Transceiver::State>& state, RtcpFeedback feedback) {
    std::shared_ptr<EventQueue> events;
    {
      std::lock_guard lock(state->mu);
      events = state->events;
    }
    if (!events) return;
    events->post([state, feedback = std::move(feedback)]() mutable {
      std::function<void(RtcpFeedback)> handler;
      {
        std::lock_guard lock(state->mu);
        handler = state->on_rtcp;
      }
      if (handler) handler(std::move(feedback));
    });
  };
  using Type = rtcp::Parsed::Type;
  for (auto& p : *packets) {
    if (p.type == Type::sender_report || p.type == Type::receiver_report) {
      if (p.type == Type::sender_report) {
        if (auto receiving = route_(p.sender_ssrc, 0xff)) {
          std::lock_guard lock(receiving->mu);
          receiving->last_sr_middle = ntp_middle(p.ntp_time);
          receiving->last_sr_arrival = clock_.now();
        }
      }
      const std::uint32_t now_middle = ntp_middle(ntp_now(clock_));
      for (const auto& block : p.reports) {
        auto state = route_local_(block.ssrc);
        if (!state) continue;
        std::optional<double> rtt_ms;
        if (block.last_sr != 0) {
          const auto rtt = static_cast<std::int32_t>(now_middle - block.last_sr - block.delay_since_last_sr);
          if (rtt >= 0) rtt_ms = rtt * 1000.0 / 65536.0;
        }
        {
          std::lock_guard lock(state->mu);
          state->stats.remote_fraction_lost = block.fraction_lost;
          state->stats.remote_packets_lost = block.cumulative_lost;
          if (rtt_ms) state->stats.round_trip_time_ms = rtt_ms;
        }
        if (rtt_ms) {
          std::lock_guard lock(mu_);
          round_trip_time_ms_ = rtt_ms;
        }
        RtcpFeedback f;
        f.kind = RtcpFeedback::Kind::receiver_report;
        f.fraction_lost = block.fraction_lost;
        f.cumulative_lost = block.cumulative_lost;
        deliver(state, std::move(f));
      }
      continue;
    }
    if (p.type == Type::remb) {
      for (auto ssrc : p.remb_ssrcs) {
        if (auto state = route_local_(ssrc)) {
          RtcpFeedback f;
          f.kind = RtcpFeedback::Kind::remb;
          f.bitrate = p.remb_bitrate;
          deliver(state, std::move(f));
        }
      }
      continue;
    }
    if (p.type == Type::transport_feedback) {
      auto state = route_local_(p.media_ssrc);
      if (!state) continue;
      RtcpFeedback f;
      f.kind = RtcpFeedback::Kind::transport_cc;
      f.reference_time_us = std::int64_t{p.transport.reference_time} * 64'000;
      for (std::size_t i = 0; i < p.transport.arrivals.size(); ++i) {
        f.transport.push_back({static_cast<std::uint16_t>(p.transport.base_sequence + i), p.transport.arrivals[i]});
      }
      deliver(state, std::move(f));
      continue;
    }
    if (p.type != Type::nack && p.type != Type::pli && p.type != Type::fir) continue;
    auto state = route_local_(p.media_ssrc);
    if (!state) continue;
    RtcpFeedback f;
    if (p.type == Type::nack) {
      f.kind = RtcpFeedback::Kind::nack;
      // Resend the original packets; the receiver's replay window takes a
      // sequence number it never got.
      std::vector<std::vector<std::uint8_t>> resend;
      if (options_.nack_responder) {
        std::lock_guard lock(state->mu);
        for (auto seq : p.lost) {
          if (state->sent_cache.empty()) break;
          const auto& cached = state->sent_cache[seq % kCacheSize];
          if (cached.size() >= 12 && (cached[2] << 8 | cached[3]) == seq) resend.push_back(cached);
        }
      }
      std::uint64_t resent = 0;
      for (const auto& packet : resend) resent += send_rtp(packet).has_value() ? 1 : 0;
      {
        std::lock_guard lock(state->mu);
        state->stats.packets_resent += resent;
      }
      f.lost = std::move(p.lost);
    } else {
      f.kind = p.type == Type::pli ? RtcpFeedback::Kind::pli : RtcpFeedback::Kind::fir;
      std::lock_guard lock(state->mu);
      ++state->stats.keyframe_requests_received;
    }
    deliver(state, std::move(f));
  }
}

}  // namespace talvenor::webrtc::detail
